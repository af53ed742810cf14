// Test-only stand-in for log4cxx (see tests/windows/README.md): never installed, never shipped.
#pragma once

#include <log4cxx/spi/configurator.h>

#include <string>

namespace log4cxx::xml {

class DOMConfigurator {
 public:
  // The stand-in reads no configuration file: answers NotConfigured and says so on stderr.
  static spi::ConfigurationStatus configure(const std::string& filename);
  static spi::ConfigurationStatus configure(const std::wstring& filename);
};

}  // namespace log4cxx::xml
