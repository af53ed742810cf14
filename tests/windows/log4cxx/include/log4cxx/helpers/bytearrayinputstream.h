// Test-only stand-in for log4cxx (see tests/windows/README.md): never installed, never shipped.
#pragma once

#include <log4cxx/helpers/inputstream.h>

#include <utility>
#include <vector>

namespace log4cxx::helpers {

class ByteArrayInputStream : public InputStream {
 public:
  explicit ByteArrayInputStream(std::vector<unsigned char> bytes) : mBytes(std::move(bytes)) {}

 private:
  std::vector<unsigned char> mBytes;
};

}  // namespace log4cxx::helpers
