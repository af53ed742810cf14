// The command-line host and the service: `serve` runs the server on a Unix socket, and
// `--connect ENDPOINT` runs units, identify and doctor through a running service.
#pragma once

#include "StatusLine.h"

#include <biometrics/ServiceClient.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace Biometrics::Cli {

// Exit codes of the commands through a service, beside the in-process ones (9, a failed
// enumeration, is kExitEnumerationFailed for both).
enum ServiceExitCode : int {
  kExitServiceBusy = 10,         // identify: another client's identification is pending
  kExitServiceUnavailable = 11,  // the service was not reached, refused us, or the connection broke
};

// What a command through the service printed and how the process ends.
struct ServiceCommandResult {
  std::string output;  // for standard output
  int exitCode = 0;
};

#ifndef _WIN32
struct ServeSettings {
  std::string socket;
  bool socketGiven = false;          // --socket was on the command line, not its default
  std::optional<std::string> group;  // the socket's group; nullopt: the user's primary group
  std::string machine;               // the machine in effect, as the log names it
  // Environment switches to a simulated machine that were set and ignored.
  std::vector<std::string> ignoredSwitches;
  // Logging was not configured: the service's own logger then shows from INFO up.
  bool defaultLogging = false;
};

// Serves the platform in effect on a Unix socket (the one systemd handed over, when it did; else
// `socket`, made for the purpose) until SIGINT or SIGTERM, which cancel a pending
// identification and stop the server within its stop time, whatever the framework does; returns 0
// then. Logs the endpoint and the machine at start; tells systemd when it is ready and when it
// stops (sd_notify), which outside systemd does nothing. Throws std::runtime_error when the socket
// cannot be made or the group is unknown.
int RunServe(const ServeSettings& settings, StatusLine& statusLine);
#endif

// units through the service: the same output and exit code as in-process, a failed enumeration's
// reason on standard error included.
ServiceCommandResult ConnectUnits(const ServiceClientOptions& service, bool json,
                                  StatusLine& statusLine);
// doctor through the service; `colour`: the checklist may be coloured (a terminal, no
// --no-color), as far as NO_COLOR and TERM allow.
ServiceCommandResult ConnectDoctor(const ServiceClientOptions& service, bool json, bool colour,
                                   StatusLine& statusLine);
// Identifies through the service (`me`: verifies the user's own finger), prompting once the
// service has taken the identification; cancels on the first interrupt or when the reader of
// standard output goes (the service repeats the cancel until the identification ends), hands the
// result to `print` and returns the exit code. After an interrupt it ends the process by that
// interrupt instead, as the in-process identify does; a second interrupt ends it at once.
int ConnectIdentify(const ServiceClientOptions& service, bool me, bool json, StatusLine& statusLine,
                    const std::function<void(const std::string&)>& print);

}  // namespace Biometrics::Cli
