// Test-only stand-in for log4cxx (see tests/windows/README.md): never installed, never shipped.
#pragma once

#include <log4cxx/logstring.h>

namespace log4cxx::helpers {

// One instance per class, made by the class's own IMPLEMENT_LOG4CXX_OBJECT; compared by address.
class Class {
 public:
  Class() = default;
  virtual ~Class() = default;
  Class(const Class&) = delete;
  Class& operator=(const Class&) = delete;
  Class(Class&&) = delete;
  Class& operator=(Class&&) = delete;

  [[nodiscard]] virtual LogString getName() const = 0;
  [[nodiscard]] LogString toString() const { return getName(); }
};

}  // namespace log4cxx::helpers
