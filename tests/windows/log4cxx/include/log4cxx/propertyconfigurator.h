// Test-only stand-in for log4cxx (see tests/windows/README.md): never installed, never shipped.
#pragma once

#include <log4cxx/file.h>
#include <log4cxx/helpers/properties.h>
#include <log4cxx/spi/configurator.h>

namespace log4cxx {

class PropertyConfigurator {
 public:
  // The stand-in reads no configuration file: answers NotConfigured and says so on stderr.
  static spi::ConfigurationStatus configure(const File& configFilename);
  static spi::ConfigurationStatus configure(helpers::Properties& properties);
};

}  // namespace log4cxx
