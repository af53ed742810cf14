// Test-only stand-in for log4cxx (see tests/windows/README.md): never installed, never shipped.
#pragma once

#include <log4cxx/level.h>
#include <log4cxx/logstring.h>

#include <memory>

namespace log4cxx::spi {

// What one logging call carries to the appenders; immutable once made.
class LoggingEvent {
 public:
  LoggingEvent(LogString loggerName, LevelPtr level, LogString message);

  [[nodiscard]] const LevelPtr& getLevel() const { return mLevel; }
  [[nodiscard]] const LogString& getLoggerName() const { return mLoggerName; }
  [[nodiscard]] const LogString& getMessage() const { return mMessage; }
  [[nodiscard]] const LogString& getRenderedMessage() const { return mMessage; }

 private:
  LogString mLoggerName;
  LevelPtr mLevel;
  LogString mMessage;
};
using LoggingEventPtr = std::shared_ptr<LoggingEvent>;

}  // namespace log4cxx::spi
