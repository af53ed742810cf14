// biometrics service: the Windows service that hosts the library for every program on the
// machine, and the commands that register and control it with the service manager.
#pragma once

#include "StatusLine.h"

#include <CLI/CLI.hpp>

#include <memory>
#include <string>

namespace Biometrics::Cli {

struct ServiceCommands {
  CLI::App* service = nullptr;  // alone: run as the service (only the service manager does)
  CLI::App* install = nullptr;
  CLI::App* uninstall = nullptr;
  CLI::App* start = nullptr;
  CLI::App* stop = nullptr;
  CLI::App* status = nullptr;
  // What install's own options store; shared, since the parser keeps their addresses.
  struct InstallOptions {
    std::string scenario;
    bool allowWritableFiles = false;
  };
  std::shared_ptr<InstallOptions> installOptions = std::make_shared<InstallOptions>();
};

ServiceCommands AddServiceCommands(CLI::App& app);

// Runs the command that was parsed; `logConfig` and `scenario` are the --log-config and the
// --scenario given before the command, or empty (the service manager runs the service with those
// it was installed with). Prints the result to standard output and failures, each with the
// program's name, to standard error. Returns the exit code: 0, 1 when the service manager refused
// or failed, 2 for bad arguments.
int RunServiceCommand(const ServiceCommands& commands, const std::string& logConfig,
                      const std::string& scenario, StatusLine& statusLine);

}  // namespace Biometrics::Cli
