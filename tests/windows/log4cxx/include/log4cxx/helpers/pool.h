// Test-only stand-in for log4cxx (see tests/windows/README.md): never installed, never shipped.
#pragma once

namespace log4cxx::helpers {

// Only passed along: the stand-in allocates nothing from it.
class Pool {
 public:
  Pool() = default;
  ~Pool() = default;
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;
  Pool(Pool&&) = delete;
  Pool& operator=(Pool&&) = delete;
};

}  // namespace log4cxx::helpers
