// Test-only stand-in for log4cxx (see tests/windows/README.md): never installed, never shipped.
#pragma once

namespace log4cxx::spi {

enum class ConfigurationStatus { Configured, NotConfigured };

}  // namespace log4cxx::spi
