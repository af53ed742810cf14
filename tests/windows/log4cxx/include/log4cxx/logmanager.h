// Test-only stand-in for log4cxx (see tests/windows/README.md): never installed, never shipped.
#pragma once

#include <memory>

namespace log4cxx {
namespace spi {

// The stand-in never configures itself, so whether it counts as configured changes nothing.
class LoggerRepository {
 public:
  void setConfigured(bool configured) { mConfigured = configured; }
  [[nodiscard]] bool isConfigured() const { return mConfigured; }

 private:
  bool mConfigured = false;
};
using LoggerRepositoryPtr = std::shared_ptr<LoggerRepository>;

}  // namespace spi

class LogManager {
 public:
  static spi::LoggerRepositoryPtr getLoggerRepository();
};

}  // namespace log4cxx
