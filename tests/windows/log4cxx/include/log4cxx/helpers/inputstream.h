// Test-only stand-in for log4cxx (see tests/windows/README.md): never installed, never shipped.
#pragma once

#include <memory>

namespace log4cxx::helpers {

class InputStream {
 public:
  InputStream() = default;
  virtual ~InputStream() = default;
  InputStream(const InputStream&) = delete;
  InputStream& operator=(const InputStream&) = delete;
  InputStream(InputStream&&) = delete;
  InputStream& operator=(InputStream&&) = delete;
};
using InputStreamPtr = std::shared_ptr<InputStream>;

}  // namespace log4cxx::helpers
