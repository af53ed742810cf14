// Test-only stand-in for log4cxx (see tests/windows/README.md): never installed, never shipped.
// Loggers live for the process in one hierarchy under the root logger: "a.b" is the child of
// "a" when "a" exists, and of the root otherwise. Every method may be called from any thread.
#pragma once

#include <log4cxx/appender.h>
#include <log4cxx/level.h>
#include <log4cxx/logstring.h>

#include <memory>
#include <string>

namespace log4cxx {

class Logger;
using LoggerPtr = std::shared_ptr<Logger>;

class Logger {
  struct Key {
    explicit Key() = default;
  };

 public:
  // Only the hierarchy makes loggers: call getLogger.
  Logger(Key key, LogString name);

  static LoggerPtr getLogger(const std::string& name);
  static LoggerPtr getLogger(const char* name);
  static LoggerPtr getLogger(const std::wstring& name);
  static LoggerPtr getLogger(const wchar_t* name);
  static LoggerPtr getRootLogger();

  [[nodiscard]] const LogString& getName() const { return mName; }
  // The nearest existing ancestor; null for the root logger.
  [[nodiscard]] LoggerPtr getParent() const;

  // This logger's own level: null when it inherits its parent's.
  [[nodiscard]] LevelPtr getLevel() const;
  // Null inherits the parent's level; the root logger ignores it and keeps its own.
  void setLevel(LevelPtr level);
  [[nodiscard]] LevelPtr getEffectiveLevel() const;

  // Additive (the default): an event goes to this logger's appenders and then to its parent's.
  [[nodiscard]] bool getAdditivity() const;
  void setAdditivity(bool additive);

  void addAppender(AppenderPtr appender);  // once: adding an attached appender again does nothing
  void removeAppender(const AppenderPtr& appender);
  void removeAppender(const LogString& name);
  void removeAllAppenders();
  [[nodiscard]] AppenderList getAllAppenders() const;
  [[nodiscard]] AppenderPtr getAppender(const LogString& name) const;

  [[nodiscard]] bool isEnabledFor(const LevelPtr& level) const;
  [[nodiscard]] bool isTraceEnabled() const;
  [[nodiscard]] bool isDebugEnabled() const;
  [[nodiscard]] bool isInfoEnabled() const;
  [[nodiscard]] bool isWarnEnabled() const;
  [[nodiscard]] bool isErrorEnabled() const;
  [[nodiscard]] bool isFatalEnabled() const;

  // Wide text is logged as UTF-8; an unpaired surrogate or a value beyond U+10FFFF becomes '?'.
  void log(const LevelPtr& level, const std::string& message) const;
  void log(const LevelPtr& level, const std::wstring& message) const;
  // Logs whatever the levels, to every appender the event reaches.
  void forcedLog(const LevelPtr& level, const std::string& message) const;
  void forcedLog(const LevelPtr& level, const std::wstring& message) const;

  void trace(const std::string& message) const;
  void trace(const std::wstring& message) const;
  void debug(const std::string& message) const;
  void debug(const std::wstring& message) const;
  void info(const std::string& message) const;
  void info(const std::wstring& message) const;
  void warn(const std::string& message) const;
  void warn(const std::wstring& message) const;
  void error(const std::string& message) const;
  void error(const std::wstring& message) const;
  void fatal(const std::string& message) const;
  void fatal(const std::wstring& message) const;

 private:
  friend class Hierarchy;

  const LogString mName;
  // Guarded by the hierarchy's lock.
  LevelPtr mLevel;
  bool mAdditive = true;
  AppenderList mAppenders;
};

}  // namespace log4cxx
