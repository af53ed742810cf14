// Test-only stand-in for log4cxx (see tests/windows/README.md): never installed, never shipped.
#pragma once

#include <log4cxx/helpers/inputstream.h>

namespace log4cxx::helpers {

// Holds no property: the stand-in reads no configuration.
class Properties {
 public:
  void load(const InputStreamPtr& /*inStream*/) {}
};

}  // namespace log4cxx::helpers
