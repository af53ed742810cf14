#include "support/LogCapture.h"

#include <log4cxx/logger.h>
#include <log4cxx/spi/loggingevent.h>

#include <algorithm>
#include <ostream>
#include <utility>

namespace Biometrics::testing {

namespace {
const char* const kLoggerNames[] = {"Biometrics", "IdentifyFinger"};
}

void PrintTo(const LogLine& line, std::ostream* out) {
  *out << line.level << " \"" << line.text << '"';
}

void CapturingAppender::SetPosition(std::function<std::uint64_t()> position) {
  const std::lock_guard<std::mutex> lock(mMutex);
  mPosition = std::move(position);
}

void CapturingAppender::append(const log4cxx::spi::LoggingEventPtr& event,
                               log4cxx::helpers::Pool& /*pool*/) {
  const std::lock_guard<std::mutex> lock(mMutex);
  mEntries.push_back(
      {event->getLoggerName(),
       {event->getLevel()->toString(), event->getMessage(), mPosition ? mPosition() : 0}});
  mAppended.notify_all();
}

bool CapturingAppender::WaitFor(const std::string& loggerName,
                                const std::function<bool(const LogLine&)>& wanted,
                                std::chrono::milliseconds limit, std::size_t count) const {
  std::unique_lock<std::mutex> lock(mMutex);
  return mAppended.wait_until(lock, std::chrono::steady_clock::now() + limit, [&] {
    return static_cast<std::size_t>(
               std::count_if(mEntries.begin(), mEntries.end(), [&](const Entry& entry) {
                 return entry.logger == loggerName && wanted(entry.line);
               })) >= count;
  });
}

bool CapturingAppender::WaitFor(const std::string& loggerName, const LogLine& line,
                                std::chrono::milliseconds limit) const {
  return WaitFor(
      loggerName, [&line](const LogLine& written) { return written == line; }, limit);
}

std::vector<LogLine> CapturingAppender::Lines(const std::string& loggerName) const {
  const std::lock_guard<std::mutex> lock(mMutex);
  std::vector<LogLine> lines;
  for (const Entry& entry : mEntries) {
    if (entry.logger == loggerName) {
      lines.push_back(entry.line);
    }
  }
  return lines;
}

LogCapture::LogCapture(std::function<std::uint64_t()> position)
    : mAppender(std::make_shared<CapturingAppender>()) {
  mAppender->SetPosition(std::move(position));
  for (const char* name : kLoggerNames) {
    const log4cxx::LoggerPtr logger = log4cxx::Logger::getLogger(name);
    logger->setLevel(log4cxx::Level::getDebug());
    logger->setAdditivity(false);
    logger->addAppender(mAppender);
  }
}

LogCapture::~LogCapture() {
  for (const char* name : kLoggerNames) {
    log4cxx::Logger::getLogger(name)->removeAppender(mAppender);
  }
}

std::vector<LogLine> LogCapture::Biometrics() const { return mAppender->Lines("Biometrics"); }

std::vector<LogLine> LogCapture::IdentifyFinger() const {
  return mAppender->Lines("IdentifyFinger");
}

// Last in the namespace: the macro opens a namespace named log4cxx of its own, which would hide
// the real one from everything after it.
IMPLEMENT_LOG4CXX_OBJECT(CapturingAppender)

}  // namespace Biometrics::testing
