#include <log4cxx/level.h>

#include <algorithm>
#include <cctype>
#include <utility>

namespace log4cxx {
namespace {

struct Levels {
  LevelPtr all = std::make_shared<Level>(Level::ALL_INT, "ALL");
  LevelPtr trace = std::make_shared<Level>(Level::TRACE_INT, "TRACE");
  LevelPtr debug = std::make_shared<Level>(Level::DEBUG_INT, "DEBUG");
  LevelPtr info = std::make_shared<Level>(Level::INFO_INT, "INFO");
  LevelPtr warn = std::make_shared<Level>(Level::WARN_INT, "WARN");
  LevelPtr error = std::make_shared<Level>(Level::ERROR_INT, "ERROR");
  LevelPtr fatal = std::make_shared<Level>(Level::FATAL_INT, "FATAL");
  LevelPtr off = std::make_shared<Level>(Level::OFF_INT, "OFF");
};

const Levels& TheLevels() {
  // Never destroyed: a thread may still log while the process exits.
  // NOLINTNEXTLINE(cppcoreguidelines-owning-memory)
  static const Levels* const levels = new Levels();
  return *levels;
}

}  // namespace

Level::Level(int level, LogString name) : mLevel(level), mName(std::move(name)) {}

LevelPtr Level::getAll() { return TheLevels().all; }
LevelPtr Level::getTrace() { return TheLevels().trace; }
LevelPtr Level::getDebug() { return TheLevels().debug; }
LevelPtr Level::getInfo() { return TheLevels().info; }
LevelPtr Level::getWarn() { return TheLevels().warn; }
LevelPtr Level::getError() { return TheLevels().error; }
LevelPtr Level::getFatal() { return TheLevels().fatal; }
LevelPtr Level::getOff() { return TheLevels().off; }

LevelPtr Level::toLevel(const LogString& name, const LevelPtr& defaultLevel) {
  LogString upper = name;
  std::transform(upper.begin(), upper.end(), upper.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  const Levels& levels = TheLevels();
  for (const LevelPtr* level : {&levels.all, &levels.trace, &levels.debug, &levels.info,
                                &levels.warn, &levels.error, &levels.fatal, &levels.off}) {
    if ((*level)->mName == upper) {
      return *level;
    }
  }
  return defaultLevel;
}

LevelPtr Level::toLevel(const LogString& name) { return toLevel(name, getDebug()); }

bool Level::equals(const LevelPtr& level) const { return level && level->mLevel == mLevel; }

bool Level::isGreaterOrEqual(const LevelPtr& level) const {
  return level && mLevel >= level->mLevel;
}

}  // namespace log4cxx
