#pragma once

#include <biometrics/IdentifyStatus.h>

#include <iosfwd>
#include <string>

namespace Biometrics::Cli {

// The process's exit codes, one per outcome.
enum ExitCode : int {
  kExitSuccess = 0,     // the command did its work; F_SUCCESS for identify
  kExitUnexpected = 1,  // anything not foreseen below
  kExitUsage = 2,       // bad arguments, a bad scenario or logging configuration
  kExitUnknownId = 3,   // F_UNKNOWN_ID
  kExitRetry = 4,       // F_RETRY
  kExitTimeout = 5,     // F_TIMEOUT
  kExitCanceled = 6,    // F_CANCELED
  kExitInternal = 7,    // F_INTERNAL
};

[[nodiscard]] int ExitCodeFor(IdentifyStatus status);
// The status by name and value, such as "F_CANCELED (-5)".
[[nodiscard]] std::string StatusText(IdentifyStatus status);

// Blocks SIGINT and SIGTERM in the calling thread and so in every thread started after it; call
// it before any thread exists. They stay blocked for the rest of the process: a Ctrl-C that comes
// after the identification has ended is then dropped at exit instead of killing the process.
void BlockTerminationSignals();

// Identifies one finger on the installed platform: writes the prompt and a countdown of the 60 s
// to `out` (updated in place on a terminal, a line every 10 s otherwise) and returns the status.
// Each SIGINT or SIGTERM that arrives meanwhile is one IdentifyFinger::Cancel, made from a thread
// of this command that waits for the signals; BlockTerminationSignals must have run first.
IdentifyStatus RunIdentification(std::ostream& out, bool terminal);

}  // namespace Biometrics::Cli
