// Logging is the host's to configure; the library only obtains its loggers by name.
#pragma once

#include "StatusLine.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>

namespace Biometrics::Cli {

class LoggingConfigError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// With a file: log4cxx reads it, as XML when its name ends in ".xml" and as properties otherwise;
// throws LoggingConfigError, naming the file, for anything but a regular text file of at most
// 64 KiB and when log4cxx could not configure itself from it, and warns on standard error when it
// leaves the library's loggers without an appender.
// Without a file: the file that log4cxx would find for any program (LOG4CXX_CONFIGURATION, else a
// log4cxx or log4j .xml or .properties file in the working folder), found here and given the same
// checks; log4cxx's own search never runs. When that leaves both of the library's loggers without
// an appender, the messages of every logger go to standard error as "LEVEL logger: message",
// above the status line, from ERROR up; when it leaves one of them without, a warning says so.
// `verbosity` then lowers the root logger, whichever configuration applied: 1 (-v) to WARN, 2 or
// more (-vv) to DEBUG. Returns true when that default (standard error from ERROR up) applies.
bool ConfigureLogging(const std::optional<std::filesystem::path>& configFile, int verbosity,
                      const std::shared_ptr<StatusLine>& statusLine);

}  // namespace Biometrics::Cli
