// Test-only stand-in for log4cxx (see tests/windows/README.md): never installed, never shipped.
#pragma once

#include <log4cxx/appenderskeleton.h>
#include <log4cxx/helpers/pool.h>
#include <log4cxx/logstring.h>

#include <cstddef>
#include <fstream>

namespace log4cxx::rolling {

// Writes each event through its layout to a file, as UTF-8 bytes, flushed after every event. When
// the file has grown past the maximum size it becomes FILE.1, FILE.1 becomes FILE.2, and so on up
// to the maximum backup index; the oldest goes. Only the size-based rolling of log4cxx's legacy
// settings: no rolling or triggering policies.
class RollingFileAppender : public AppenderSkeleton {
 public:
  DECLARE_LOG4CXX_OBJECT(RollingFileAppender)
  BEGIN_LOG4CXX_CAST_MAP()
  LOG4CXX_CAST_ENTRY(RollingFileAppender)
  LOG4CXX_CAST_ENTRY_CHAIN(AppenderSkeleton)
  END_LOG4CXX_CAST_MAP()

  RollingFileAppender() = default;

  void setFile(const LogString& file) { mFile = file; }
  [[nodiscard]] LogString getFile() const { return mFile; }
  void setAppend(bool append) { mAppend = append; }
  void setMaximumFileSize(std::size_t bytes) { mMaximumFileSize = bytes; }
  [[nodiscard]] std::size_t getMaximumFileSize() const { return mMaximumFileSize; }
  void setMaxBackupIndex(int index) { mMaxBackupIndex = index; }
  [[nodiscard]] int getMaxBackupIndex() const { return mMaxBackupIndex; }

  // Opens the file; until then, and when it cannot be opened, events go nowhere.
  void activateOptions(helpers::Pool& pool);
  void close() override;
  [[nodiscard]] bool requiresLayout() const override { return true; }

 protected:
  void append(const spi::LoggingEventPtr& event, helpers::Pool& pool) override;

 private:
  void RollOver();

  LogString mFile;
  bool mAppend = true;
  std::size_t mMaximumFileSize = 10 * 1024 * 1024;
  int mMaxBackupIndex = 1;
  std::ofstream mStream;  // appended to one event at a time (AppenderSkeleton)
  std::size_t mWritten = 0;
};
using RollingFileAppenderPtr = std::shared_ptr<RollingFileAppender>;

}  // namespace log4cxx::rolling
