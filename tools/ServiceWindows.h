// biometrics service: the Windows service that hosts the library for every program on the
// machine, and the commands that register and control it with the service manager.
#pragma once

#include "StatusLine.h"

#include <CLI/CLI.hpp>

#include <string>

namespace Biometrics::Cli {

// The service manager's name of the service, and the one it shows.
inline constexpr const wchar_t* kServiceName = L"Biometrics";

struct ServiceCommands {
  CLI::App* service = nullptr;  // alone: run as the service (only the service manager does)
  CLI::App* install = nullptr;
  CLI::App* uninstall = nullptr;
  CLI::App* start = nullptr;
  CLI::App* stop = nullptr;
  CLI::App* status = nullptr;
};

ServiceCommands AddServiceCommands(CLI::App& app);

// Runs the command that was parsed; `logConfig` is the --log-config given, or empty. Prints the
// result to standard output and failures, each with the program's name, to standard error.
// Returns the exit code: 0, 1 when the service manager refused or failed, 2 for bad arguments.
int RunServiceCommand(const ServiceCommands& commands, const std::string& logConfig,
                      StatusLine& statusLine);

}  // namespace Biometrics::Cli
