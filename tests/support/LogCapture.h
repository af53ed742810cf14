// Captures what the library logs, through a real log4cxx appender on the named loggers.
#pragma once

#include <log4cxx/appenderskeleton.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <mutex>
#include <string>
#include <vector>

namespace Biometrics::testing {

// log4cxx's object macros name `helpers::` as seen from inside namespace log4cxx.
namespace helpers = ::log4cxx::helpers;

struct LogLine {
  std::string level;  // "DEBUG", "WARN", "ERROR"
  std::string text;   // the message exactly as composed
  // Where in the platform's journal the line was written: the sequence number of the latest call
  // journalled by then. A call with a greater number came after the line. Not compared.
  std::uint64_t position = 0;

  friend bool operator==(const LogLine& left, const LogLine& right) {
    return left.level == right.level && left.text == right.text;
  }
};
void PrintTo(const LogLine& line, std::ostream* out);

inline LogLine Debug(std::string text) { return {"DEBUG", std::move(text)}; }
inline LogLine Warn(std::string text) { return {"WARN", std::move(text)}; }
inline LogLine Error(std::string text) { return {"ERROR", std::move(text)}; }

class CapturingAppender : public log4cxx::AppenderSkeleton {
 public:
  DECLARE_LOG4CXX_OBJECT(CapturingAppender)
  BEGIN_LOG4CXX_CAST_MAP()
  LOG4CXX_CAST_ENTRY(CapturingAppender)
  LOG4CXX_CAST_ENTRY_CHAIN(AppenderSkeleton)
  END_LOG4CXX_CAST_MAP()

  void close() override {}
  [[nodiscard]] bool requiresLayout() const override { return false; }

  // Asked for each line's position as it is written.
  void SetPosition(std::function<std::uint64_t()> position);

  [[nodiscard]] std::vector<LogLine> Lines(const std::string& loggerName) const;

  // Waits until `count` lines of `loggerName` satisfy `wanted` (lines written before the call
  // count too); false if `limit` passed first.
  [[nodiscard]] bool WaitFor(const std::string& loggerName,
                             const std::function<bool(const LogLine&)>& wanted,
                             std::chrono::milliseconds limit, std::size_t count = 1) const;
  // Waits until `loggerName` has written `line` (its level and exact text).
  [[nodiscard]] bool WaitFor(const std::string& loggerName, const LogLine& line,
                             std::chrono::milliseconds limit) const;

 protected:
  void append(const log4cxx::spi::LoggingEventPtr& event, log4cxx::helpers::Pool& pool) override;

 private:
  struct Entry {
    std::string logger;
    LogLine line;
  };
  mutable std::mutex mMutex;
  mutable std::condition_variable mAppended;
  std::vector<Entry> mEntries;
  std::function<std::uint64_t()> mPosition;
};

// Attaches a capturing appender to the loggers "Biometrics" and "IdentifyFinger" at level DEBUG,
// as a host would configure them, and detaches it when destroyed. `position`, when given, tells
// each line's position in the platform's journal (the machine's LatestSequence()).
class LogCapture {
 public:
  explicit LogCapture(std::function<std::uint64_t()> position = nullptr);
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Lines logged through the logger "Biometrics", in order.
  [[nodiscard]] std::vector<LogLine> Biometrics() const;
  // Lines logged through the logger "IdentifyFinger", in order.
  [[nodiscard]] std::vector<LogLine> IdentifyFinger() const;

 private:
  std::shared_ptr<CapturingAppender> mAppender;
};

}  // namespace Biometrics::testing
