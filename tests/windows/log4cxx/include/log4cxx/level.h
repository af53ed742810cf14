// Test-only stand-in for log4cxx (see tests/windows/README.md): never installed, never shipped.
#pragma once

#include <log4cxx/logstring.h>

#include <climits>
#include <memory>

namespace log4cxx {

class Level;
using LevelPtr = std::shared_ptr<Level>;

// The levels are shared constants: compare them by value (toInt) or with isGreaterOrEqual.
class Level {
 public:
  enum {
    OFF_INT = INT_MAX,
    FATAL_INT = 50000,
    ERROR_INT = 40000,
    WARN_INT = 30000,
    INFO_INT = 20000,
    DEBUG_INT = 10000,
    TRACE_INT = 5000,
    ALL_INT = INT_MIN
  };

  Level(int level, LogString name);

  static LevelPtr getAll();
  static LevelPtr getTrace();
  static LevelPtr getDebug();
  static LevelPtr getInfo();
  static LevelPtr getWarn();
  static LevelPtr getError();
  static LevelPtr getFatal();
  static LevelPtr getOff();

  // The level named `name` in any case ("debug", "WARN"), or `defaultLevel` for any other name.
  static LevelPtr toLevel(const LogString& name, const LevelPtr& defaultLevel);
  static LevelPtr toLevel(const LogString& name);  // default DEBUG

  [[nodiscard]] LogString toString() const { return mName; }
  [[nodiscard]] int toInt() const { return mLevel; }
  [[nodiscard]] bool equals(const LevelPtr& level) const;
  [[nodiscard]] bool isGreaterOrEqual(const LevelPtr& level) const;

 private:
  int mLevel;
  LogString mName;
};

}  // namespace log4cxx
