// Logging is the host's to configure; the library only obtains its loggers by name.
#pragma once

#include <filesystem>
#include <optional>
#include <stdexcept>

namespace Biometrics::Cli {

class LoggingConfigError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Without a file: warnings and errors of every logger go to standard error as "LEVEL logger:
// message". With a file: log4cxx reads it, as XML when its name ends in ".xml" and as properties
// otherwise; throws LoggingConfigError when log4cxx could not configure itself from it.
// `verbose` then lowers the root logger to DEBUG, whichever configuration applied.
void ConfigureLogging(const std::optional<std::filesystem::path>& configFile, bool verbose);

}  // namespace Biometrics::Cli
