#include "Utf8.h"

#include <log4cxx/logger.h>
#include <log4cxx/spi/loggingevent.h>

#include <algorithm>
#include <functional>
#include <map>
#include <mutex>
#include <utility>

namespace log4cxx {

// Every logger of the process. One lock guards the map and every logger's level, additivity and
// appenders; appenders are called outside it, so that an appender may log.
class Hierarchy {
 public:
  static Hierarchy& Instance() {
    // Never destroyed: a thread may still log while the process exits.
    // NOLINTNEXTLINE(cppcoreguidelines-owning-memory,cppcoreguidelines-avoid-non-const-global-variables)
    static auto* const hierarchy = new Hierarchy();
    return *hierarchy;
  }

  LoggerPtr Get(const LogString& name) {
    const std::lock_guard<std::mutex> lock(mutex);
    const auto found = loggers.find(name);
    if (found != loggers.end()) {
      return found->second;
    }
    return loggers.emplace(name, std::make_shared<Logger>(Logger::Key{}, name)).first->second;
  }

  // Expects the lock to be held.
  [[nodiscard]] const Logger* ParentOf(const Logger& logger) const {
    if (&logger == root.get()) {
      return nullptr;
    }
    const LogString& name = logger.mName;
    for (auto dot = name.rfind('.'); dot != LogString::npos && dot > 0;
         dot = name.rfind('.', dot - 1)) {
      const auto found = loggers.find(name.substr(0, dot));
      if (found != loggers.end()) {
        return found->second.get();
      }
    }
    return root.get();
  }

  // Expects the lock to be held.
  [[nodiscard]] LoggerPtr Shared(const Logger* logger) const {
    if (logger == nullptr) {
      return nullptr;
    }
    if (logger == root.get()) {
      return root;
    }
    return loggers.at(logger->mName);
  }

  // Expects the lock to be held.
  [[nodiscard]] LevelPtr EffectiveLevel(const Logger& logger) const {
    for (const Logger* at = &logger; at != nullptr; at = ParentOf(*at)) {
      if (at->mLevel) {
        return at->mLevel;
      }
    }
    return Level::getDebug();
  }

  // Expects the lock to be held.
  [[nodiscard]] AppenderList Reached(const Logger& logger) const {
    AppenderList reached;
    for (const Logger* at = &logger; at != nullptr; at = ParentOf(*at)) {
      reached.insert(reached.end(), at->mAppenders.begin(), at->mAppenders.end());
      if (!at->mAdditive) {
        break;
      }
    }
    return reached;
  }

  std::mutex mutex;
  const LoggerPtr root = std::make_shared<Logger>(Logger::Key{}, "root");
  std::map<LogString, LoggerPtr, std::less<>> loggers;

 private:
  Hierarchy() { root->mLevel = Level::getDebug(); }
};

namespace {
Hierarchy& TheHierarchy() { return Hierarchy::Instance(); }
}  // namespace

Logger::Logger(Key /*key*/, LogString name) : mName(std::move(name)) {}

LoggerPtr Logger::getLogger(const std::string& name) { return TheHierarchy().Get(name); }
LoggerPtr Logger::getLogger(const char* name) { return TheHierarchy().Get(name); }
LoggerPtr Logger::getLogger(const std::wstring& name) {
  return TheHierarchy().Get(standin::ToUtf8(name));
}
LoggerPtr Logger::getLogger(const wchar_t* name) {
  return TheHierarchy().Get(standin::ToUtf8(name));
}
LoggerPtr Logger::getRootLogger() { return TheHierarchy().root; }

LoggerPtr Logger::getParent() const {
  Hierarchy& hierarchy = TheHierarchy();
  const std::lock_guard<std::mutex> lock(hierarchy.mutex);
  return hierarchy.Shared(hierarchy.ParentOf(*this));
}

LevelPtr Logger::getLevel() const {
  const std::lock_guard<std::mutex> lock(TheHierarchy().mutex);
  return mLevel;
}

void Logger::setLevel(LevelPtr level) {
  Hierarchy& hierarchy = TheHierarchy();
  const std::lock_guard<std::mutex> lock(hierarchy.mutex);
  if (!level && this == hierarchy.root.get()) {
    return;
  }
  mLevel = std::move(level);
}

LevelPtr Logger::getEffectiveLevel() const {
  Hierarchy& hierarchy = TheHierarchy();
  const std::lock_guard<std::mutex> lock(hierarchy.mutex);
  return hierarchy.EffectiveLevel(*this);
}

bool Logger::getAdditivity() const {
  const std::lock_guard<std::mutex> lock(TheHierarchy().mutex);
  return mAdditive;
}

void Logger::setAdditivity(bool additive) {
  const std::lock_guard<std::mutex> lock(TheHierarchy().mutex);
  mAdditive = additive;
}

void Logger::addAppender(AppenderPtr appender) {
  if (!appender) {
    return;
  }
  const std::lock_guard<std::mutex> lock(TheHierarchy().mutex);
  if (std::find(mAppenders.begin(), mAppenders.end(), appender) == mAppenders.end()) {
    mAppenders.push_back(std::move(appender));
  }
}

void Logger::removeAppender(const AppenderPtr& appender) {
  const std::lock_guard<std::mutex> lock(TheHierarchy().mutex);
  mAppenders.erase(std::remove(mAppenders.begin(), mAppenders.end(), appender), mAppenders.end());
}

void Logger::removeAppender(const LogString& name) {
  const std::lock_guard<std::mutex> lock(TheHierarchy().mutex);
  mAppenders.erase(
      std::remove_if(mAppenders.begin(), mAppenders.end(),
                     [&name](const AppenderPtr& appender) { return appender->getName() == name; }),
      mAppenders.end());
}

void Logger::removeAllAppenders() {
  const std::lock_guard<std::mutex> lock(TheHierarchy().mutex);
  mAppenders.clear();
}

AppenderList Logger::getAllAppenders() const {
  const std::lock_guard<std::mutex> lock(TheHierarchy().mutex);
  return mAppenders;
}

AppenderPtr Logger::getAppender(const LogString& name) const {
  const std::lock_guard<std::mutex> lock(TheHierarchy().mutex);
  for (const AppenderPtr& appender : mAppenders) {
    if (appender->getName() == name) {
      return appender;
    }
  }
  return nullptr;
}

bool Logger::isEnabledFor(const LevelPtr& level) const {
  return level && level->isGreaterOrEqual(getEffectiveLevel());
}
bool Logger::isTraceEnabled() const { return isEnabledFor(Level::getTrace()); }
bool Logger::isDebugEnabled() const { return isEnabledFor(Level::getDebug()); }
bool Logger::isInfoEnabled() const { return isEnabledFor(Level::getInfo()); }
bool Logger::isWarnEnabled() const { return isEnabledFor(Level::getWarn()); }
bool Logger::isErrorEnabled() const { return isEnabledFor(Level::getError()); }
bool Logger::isFatalEnabled() const { return isEnabledFor(Level::getFatal()); }

void Logger::forcedLog(const LevelPtr& level, const std::string& message) const {
  const auto event = std::make_shared<spi::LoggingEvent>(mName, level, message);
  AppenderList reached;
  {
    Hierarchy& hierarchy = TheHierarchy();
    const std::lock_guard<std::mutex> lock(hierarchy.mutex);
    reached = hierarchy.Reached(*this);
  }
  helpers::Pool pool;
  for (const AppenderPtr& appender : reached) {
    appender->doAppend(event, pool);
  }
}

void Logger::forcedLog(const LevelPtr& level, const std::wstring& message) const {
  forcedLog(level, standin::ToUtf8(message));
}

void Logger::log(const LevelPtr& level, const std::string& message) const {
  if (isEnabledFor(level)) {
    forcedLog(level, message);
  }
}

void Logger::log(const LevelPtr& level, const std::wstring& message) const {
  if (isEnabledFor(level)) {
    forcedLog(level, standin::ToUtf8(message));
  }
}

void Logger::trace(const std::string& message) const { log(Level::getTrace(), message); }
void Logger::trace(const std::wstring& message) const { log(Level::getTrace(), message); }
void Logger::debug(const std::string& message) const { log(Level::getDebug(), message); }
void Logger::debug(const std::wstring& message) const { log(Level::getDebug(), message); }
void Logger::info(const std::string& message) const { log(Level::getInfo(), message); }
void Logger::info(const std::wstring& message) const { log(Level::getInfo(), message); }
void Logger::warn(const std::string& message) const { log(Level::getWarn(), message); }
void Logger::warn(const std::wstring& message) const { log(Level::getWarn(), message); }
void Logger::error(const std::string& message) const { log(Level::getError(), message); }
void Logger::error(const std::wstring& message) const { log(Level::getError(), message); }
void Logger::fatal(const std::string& message) const { log(Level::getFatal(), message); }
void Logger::fatal(const std::wstring& message) const { log(Level::getFatal(), message); }

}  // namespace log4cxx
