#include <log4cxx/rolling/rollingfileappender.h>

#include <filesystem>
#include <ios>
#include <string>
#include <system_error>

namespace log4cxx::rolling {

IMPLEMENT_LOG4CXX_OBJECT(RollingFileAppender)

void RollingFileAppender::activateOptions(helpers::Pool& /*pool*/) {
  mStream.close();
  mStream.clear();
  mStream.open(mFile, std::ios::binary | (mAppend ? std::ios::app : std::ios::trunc));
  std::error_code error;
  const std::uintmax_t size = std::filesystem::file_size(mFile, error);
  mWritten = error ? 0 : static_cast<std::size_t>(size);
}

void RollingFileAppender::close() { mStream.close(); }

void RollingFileAppender::RollOver() {
  mStream.close();
  std::error_code ignored;
  const auto backup = [this](int index) { return mFile + "." + std::to_string(index); };
  if (mMaxBackupIndex <= 0) {
    std::filesystem::remove(mFile, ignored);
  } else {
    std::filesystem::remove(backup(mMaxBackupIndex), ignored);
    for (int index = mMaxBackupIndex - 1; index >= 1; --index) {
      std::filesystem::rename(backup(index), backup(index + 1), ignored);
    }
    std::filesystem::rename(mFile, backup(1), ignored);
  }
  mStream.clear();
  mStream.open(mFile, std::ios::binary | std::ios::trunc);
  mWritten = 0;
}

void RollingFileAppender::append(const spi::LoggingEventPtr& event, helpers::Pool& pool) {
  const LayoutPtr layout = getLayout();
  if (!layout || !mStream.is_open()) {
    return;
  }
  LogString text;
  layout->format(text, event, pool);
  mStream.write(text.data(), static_cast<std::streamsize>(text.size()));
  mStream.flush();
  mWritten += text.size();
  if (mWritten > mMaximumFileSize) {
    RollOver();
  }
}

}  // namespace log4cxx::rolling
