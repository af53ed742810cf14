// The log4cxx stand-in holds to what the library and its hosts rely on from log4cxx: loggers in a
// hierarchy with inherited levels and additivity, wide text as UTF-8, the console layout, and
// logging from several threads at once. Each test runs in a process of its own, and each uses
// loggers of its own.
#include "support/LogCapture.h"

#include <log4cxx/consoleappender.h>
#include <log4cxx/level.h>
#include <log4cxx/logger.h>
#include <log4cxx/patternlayout.h>
#include <log4cxx/rolling/rollingfileappender.h>
#include <log4cxx/spi/loggingevent.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace Biometrics::testing {
namespace {

using log4cxx::Level;
using log4cxx::Logger;

// --- Levels and the hierarchy --------------------------------------------------------------------

struct HierarchyRow {
  const char* name;
  std::function<void()> configure;  // on the loggers "a" and "a.b", and the root
  const char* logger;               // logs one line at each level
  std::vector<LogLine> reaching;    // what an appender on "a" receives
};

void PrintTo(const HierarchyRow& row, std::ostream* out) { *out << row.name; }

class StandInHierarchy : public ::testing::TestWithParam<HierarchyRow> {};

TEST_P(StandInHierarchy, DeliversWhatTheLevelsAndAdditivityLetThrough) {
  const HierarchyRow& row = GetParam();
  auto appender = std::make_shared<CapturingAppender>();
  Logger::getLogger("a")->addAppender(appender);
  row.configure();
  const log4cxx::LoggerPtr logger = Logger::getLogger(row.logger);
  logger->debug(std::wstring(L"d"));
  logger->info(std::wstring(L"i"));
  logger->warn(std::wstring(L"w"));
  logger->error(std::wstring(L"e"));
  EXPECT_EQ(appender->Lines(row.logger), row.reaching);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, StandInHierarchy,
    ::testing::Values(HierarchyRow{"TheRootStartsAtDebug",
                                   [] {},
                                   "a",
                                   {Debug("d"), {"INFO", "i"}, Warn("w"), Error("e")}},
                      HierarchyRow{"ALoggerWithoutALevelTakesTheRoots",
                                   [] { Logger::getRootLogger()->setLevel(Level::getWarn()); },
                                   "a",
                                   {Warn("w"), Error("e")}},
                      HierarchyRow{"ADottedChildTakesItsParentsAndReachesItsAppenders",
                                   [] {
                                     Logger::getRootLogger()->setLevel(Level::getDebug());
                                     Logger::getLogger("a")->setLevel(Level::getError());
                                   },
                                   "a.b",
                                   {Error("e")}},
                      HierarchyRow{"AChildsOwnLevelWins",
                                   [] {
                                     Logger::getLogger("a")->setLevel(Level::getError());
                                     Logger::getLogger("a.b")->setLevel(Level::getInfo());
                                   },
                                   "a.b",
                                   {{"INFO", "i"}, Warn("w"), Error("e")}},
                      HierarchyRow{"ANonAdditiveChildKeepsItsEventsFromItsParent",
                                   [] { Logger::getLogger("a.b")->setAdditivity(false); },
                                   "a.b",
                                   {}},
                      HierarchyRow{"ALoggerMadeBeforeItsParentFindsItLater",
                                   [] {
                                     Logger::getLogger("x.y")->setLevel(nullptr);
                                     Logger::getLogger("x")->addAppender(
                                         Logger::getLogger("a")->getAllAppenders()[0]);
                                     Logger::getLogger("x")->setLevel(Level::getWarn());
                                   },
                                   "x.y",
                                   {Warn("w"), Error("e")}}),
    [](const ::testing::TestParamInfo<HierarchyRow>& info) { return info.param.name; });

TEST(StandInLogger, IsOneObjectPerNameUnderTheRoot) {
  EXPECT_EQ(Logger::getLogger("p.q"), Logger::getLogger(std::wstring(L"p.q")));
  EXPECT_EQ(Logger::getLogger("p.q")->getParent(), Logger::getRootLogger());
  EXPECT_EQ(Logger::getRootLogger()->getParent(), nullptr);
  EXPECT_EQ(Logger::getRootLogger()->getLevel()->toString(), "DEBUG");
  EXPECT_EQ(Logger::getLogger("p.q")->getLevel(), nullptr);
}

// --- Wide text -----------------------------------------------------------------------------------

struct TextRow {
  const char* name;
  std::wstring wide;
  std::string utf8;
};

void PrintTo(const TextRow& row, std::ostream* out) { *out << row.name; }

class StandInText : public ::testing::TestWithParam<TextRow> {};

TEST_P(StandInText, ReachesTheAppenderAsUtf8) {
  const TextRow& row = GetParam();
  auto appender = std::make_shared<CapturingAppender>();
  const log4cxx::LoggerPtr logger = Logger::getLogger("text");
  logger->addAppender(appender);
  logger->warn(row.wide);
  EXPECT_EQ(appender->Lines("text"), std::vector<LogLine>{Warn(row.utf8)});
}

INSTANTIATE_TEST_SUITE_P(
    Rows, StandInText,
    ::testing::Values(TextRow{"Ascii", L"Unit is enrolled", "Unit is enrolled"},
                      TextRow{"TwoBytes", L"caf\u00E9", "caf\xC3\xA9"},
                      TextRow{"ThreeBytes", L"\u20AC 5", "\xE2\x82\xAC 5"},
                      // A surrogate pair where wide text is UTF-16, one unit elsewhere.
                      TextRow{"BeyondTheFirstPlane", L"\U0001F600", "\xF0\x9F\x98\x80"},
                      TextRow{"UnpairedSurrogate", std::wstring(1, static_cast<wchar_t>(0xD800)),
                              "?"}),
    [](const ::testing::TestParamInfo<TextRow>& info) { return info.param.name; });

// --- The console layout --------------------------------------------------------------------------

struct PatternRow {
  const char* name;
  const char* pattern;
  std::string formatted;  // of a WARN from "Biometrics" saying "text"
};

void PrintTo(const PatternRow& row, std::ostream* out) { *out << row.name; }

class StandInPattern : public ::testing::TestWithParam<PatternRow> {};

TEST_P(StandInPattern, FormatsAnEvent) {
  const PatternRow& row = GetParam();
  const log4cxx::PatternLayout layout(row.pattern);
  const auto event =
      std::make_shared<log4cxx::spi::LoggingEvent>("Biometrics", Level::getWarn(), "text");
  log4cxx::helpers::Pool pool;
  std::string formatted = "kept|";
  layout.format(formatted, event, pool);
  EXPECT_EQ(formatted, "kept|" + row.formatted);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, StandInPattern,
    ::testing::Values(PatternRow{"TheHostsDefault", "%-5p %c: %m%n", "WARN  Biometrics: text\n"},
                      PatternRow{"RightJustified", "[%6p]", "[  WARN]"},
                      PatternRow{"TruncatedFromTheStart", "%.3c", "ics"},
                      PatternRow{"Percent", "100%% %m", "100% text"},
                      PatternRow{"LeftJustified", "%-12c|", "Biometrics  |"}),
    [](const ::testing::TestParamInfo<PatternRow>& info) { return info.param.name; });

TEST(StandInConsole, WritesEachEventToStandardError) {
  const log4cxx::LoggerPtr logger = Logger::getLogger("console");
  logger->setAdditivity(false);
  logger->addAppender(std::make_shared<log4cxx::ConsoleAppender>(
      std::make_shared<log4cxx::PatternLayout>(LOG4CXX_STR("%-5p %c: %m%n")),
      log4cxx::ConsoleAppender::getSystemErr()));
  ::testing::internal::CaptureStderr();
  logger->error(std::wstring(L"first"));
  logger->debug(std::wstring(L"second"));
  std::string written = ::testing::internal::GetCapturedStderr();
  written.erase(std::remove(written.begin(), written.end(), '\r'), written.end());
  EXPECT_EQ(written, "ERROR console: first\nDEBUG console: second\n");
}

// --- Rolling file --------------------------------------------------------------------------------

std::string FileText(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(StandInRollingFile, KeepsTheNewestLinesAndAsManyBackupsAsAllowed) {
  const std::filesystem::path folder =
      std::filesystem::temp_directory_path() / "biometrics-standin-rolling";
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  const std::filesystem::path file = folder / "service.log";
  { std::ofstream(file, std::ios::binary) << "kept\n"; }

  const log4cxx::LoggerPtr logger = Logger::getLogger("rolling");
  logger->setAdditivity(false);
  auto appender = std::make_shared<log4cxx::rolling::RollingFileAppender>();
  appender->setLayout(std::make_shared<log4cxx::PatternLayout>(LOG4CXX_STR("%m%n")));
  appender->setFile(file.string());
  appender->setAppend(true);
  appender->setMaximumFileSize(40);
  appender->setMaxBackupIndex(2);
  log4cxx::helpers::Pool pool;
  appender->activateOptions(pool);
  logger->addAppender(appender);
  // Seven bytes a line: the file rolls over after the line that takes it past 40 bytes.
  for (int line = 1; line <= 20; ++line) {
    logger->info("line " + std::to_string(line % 10));
  }
  appender->close();

  // The line that was there, and lines 1 to 6, went with the oldest backup.
  EXPECT_EQ(FileText(file), "line 9\nline 0\n");
  EXPECT_EQ(FileText(folder / "service.log.1"), "line 3\nline 4\nline 5\nline 6\nline 7\nline 8\n");
  EXPECT_EQ(FileText(folder / "service.log.2"), "line 7\nline 8\nline 9\nline 0\nline 1\nline 2\n");
  EXPECT_FALSE(std::filesystem::exists(folder / "service.log.3"));
  std::filesystem::remove_all(folder);
}

// --- Threads -------------------------------------------------------------------------------------

TEST(StandInThreads, EveryEventOfEveryThreadArrivesWhole) {
  constexpr int kThreads = 8;
  constexpr int kEvents = 200;
  auto appender = std::make_shared<CapturingAppender>();
  Logger::getLogger("threads")->addAppender(appender);
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  for (int thread = 0; thread < kThreads; ++thread) {
    threads.emplace_back([thread] {
      const log4cxx::LoggerPtr logger = Logger::getLogger("threads");
      for (int event = 0; event < kEvents; ++event) {
        logger->debug(L"thread " + std::to_wstring(thread) + L" event " + std::to_wstring(event));
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  const std::vector<LogLine> lines = appender->Lines("threads");
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kEvents));
  // Each thread's events in its own order.
  std::vector<int> next(kThreads, 0);
  for (const LogLine& line : lines) {
    const std::size_t space = line.text.find(' ', 7);
    const int thread = std::stoi(line.text.substr(7, space - 7));
    ASSERT_EQ(line.text, "thread " + std::to_string(thread) + " event " +
                             std::to_string(next[static_cast<std::size_t>(thread)]++));
  }
}

}  // namespace
}  // namespace Biometrics::testing
