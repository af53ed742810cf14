// biometrics: a host of the library on the command line, over a simulated machine.
#include "DoctorCommand.h"
#include "HostLogging.h"
#include "IdentifyCommand.h"
#include "ScenarioCommand.h"
#include "TouchArgument.h"
#include "UnitsCommand.h"

#include <biometrics/sim/Machine.h>

#include <CLI/CLI.hpp>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace Biometrics::Cli {
namespace {

struct Options {
  std::string scenario;
  std::vector<std::string> touches;
  std::string logConfig;
  bool verbose = false;
  bool trace = false;
  bool json = false;
  std::string checkedScenario;
};

class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The machine named by --scenario, else by the environment variable, else the demo machine. The
// environment variable is the backend's own default; reading it here too keeps the machine in
// hand for --touch and --trace, and turns a bad file into an error rather than an empty machine.
sim::Machine BuildMachine(const Options& options) {
  std::string source;
  std::string file = options.scenario;
  if (file.empty()) {
    // Nothing in the process sets the environment.
    // NOLINTNEXTLINE(concurrency-mt-unsafe)
    const char* variable = std::getenv(sim::kScenarioEnvironmentVariable);
    if (variable != nullptr && *variable != '\0') {
      file = variable;
      source = std::string(sim::kScenarioEnvironmentVariable) + ": ";
    }
  }
  std::optional<sim::Machine> machine;
  if (file.empty()) {
    machine = sim::Machine::Demo();
    if (!options.touches.empty()) {
      // The demo's own touch repeats and is never used up: touches queued behind it would never
      // land, so the ones given here take its place.
      machine->ClearTouches();
    }
  } else {
    try {
      machine = sim::Machine::FromScenarioFile(file);
    } catch (const sim::ScenarioError& error) {
      throw UsageError(source + error.what());
    }
  }
  for (const std::string& text : options.touches) {
    try {
      machine->AddTouch(ParseTouchArgument(text));
    } catch (const std::invalid_argument& error) {
      throw UsageError(std::string("--touch: ") + error.what());
    }
  }
  return std::move(*machine);
}

int Run(int argc, char** argv) {
  Options options;
  CLI::App app{"Lists the fingerprint units of a simulated machine and identifies fingers on it.",
               "biometrics"};
  app.require_subcommand(1);
  app.footer(
      "Exit codes: 0 success (F_SUCCESS), 1 unexpected error, 2 bad arguments or input files,\n"
      "3 F_UNKNOWN_ID, 4 F_RETRY, 5 F_TIMEOUT, 6 F_CANCELED, 7 F_INTERNAL, 8 doctor: a check "
      "failed.");
  app.fallthrough();
  app.add_option("--scenario", options.scenario,
                 "Load the simulated machine from a scenario file (default: $" +
                     std::string(sim::kScenarioEnvironmentVariable) + ", else the demo machine)")
      ->type_name("FILE")
      ->check(CLI::Validator(
          [](const std::string& file) { return file.empty() ? "expected a file name" : ""; }, ""));
  app.add_option("--touch", options.touches,
                 "Add a touch: finger[:SID][@UNIT][#SUBFACTOR][+MS], bad_capture[+MS] or "
                 "unknown_finger[+MS]; repeatable")
      ->type_name("TOUCH")
      ->allow_extra_args(false)
      ->check(CLI::Validator(
          [](std::string& text) -> std::string {
            try {
              static_cast<void>(ParseTouchArgument(text));
              return {};
            } catch (const std::invalid_argument& error) {
              return error.what();
            }
          },
          ""));
  app.add_option("--log-config", options.logConfig,
                 "Configure log4cxx from a file: XML when it ends in .xml, properties otherwise")
      ->type_name("FILE")
      ->check(CLI::ExistingFile.description(""));
  app.add_flag("-v,--verbose", options.verbose, "Log at DEBUG level");
  app.add_flag("--trace", options.trace,
               "After the command, print the platform calls it made to standard error");

  CLI::App* units = app.add_subcommand("units", "List the fingerprint units");
  units->add_flag("--json", options.json, "Print a JSON array instead of a table");
  CLI::App* identify =
      app.add_subcommand("identify", "Identify one finger, waiting at most 60 s; Ctrl-C cancels");
  CLI::App* doctor = app.add_subcommand(
      "doctor", "Check whether discovery and identification would work, and say why not");
  doctor->add_flag("--json", options.json, "Print the report as JSON instead of a checklist");
  CLI::App* scenario = app.add_subcommand("scenario", "Check or write scenario files");
  scenario->require_subcommand(1);
  CLI::App* scenarioCheck = scenario->add_subcommand(
      "check", "Check a scenario file, and warn of what in it cannot work");
  scenarioCheck->add_option("FILE", options.checkedScenario, "The scenario file")->required();
  CLI::App* scenarioDump =
      scenario->add_subcommand("dump", "Write the machine in effect as a scenario file");

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    return app.exit(error) == 0 ? kExitSuccess : kExitUsage;
  }

  // Before the first thread, so that no thread of the process ever takes these signals by default.
  if (identify->parsed()) {
    BlockTerminationSignals();
  }

  try {
    ConfigureLogging(options.logConfig.empty()
                         ? std::nullopt
                         : std::optional<std::filesystem::path>(options.logConfig),
                     options.verbose);
  } catch (const LoggingConfigError& error) {
    throw UsageError(error.what());
  }

  if (scenarioCheck->parsed()) {
    try {
      CheckScenario(std::cout, options.checkedScenario);
    } catch (const sim::ScenarioError& error) {
      throw UsageError(error.what());
    }
    return kExitSuccess;
  }

  sim::Machine machine = BuildMachine(options);
  int exitCode = kExitSuccess;
  {
    const sim::MachineScope scope(machine);
    if (units->parsed()) {
      ListUnits(std::cout, options.json);
    } else if (doctor->parsed()) {
      exitCode = RunDoctor(std::cout, options.json, isatty(STDOUT_FILENO) == 1);
    } else if (scenarioDump->parsed()) {
      DumpScenario(std::cout, machine);
    } else {
      const IdentifyStatus status = RunIdentification(std::cout, isatty(STDOUT_FILENO) == 1);
      std::cout << StatusText(status) << std::endl;
      exitCode = ExitCodeFor(status);
    }
  }
  if (options.trace) {
    // A worker that outlived a timed-out identify makes its last calls after Identify returned.
    static_cast<void>(machine.WaitForThreadsToEnd(std::chrono::seconds(10)));
    std::cerr << machine.JournalText() << std::flush;
  }
  return exitCode;
}

}  // namespace
}  // namespace Biometrics::Cli

int main(int argc, char** argv) {
  try {
    return Biometrics::Cli::Run(argc, argv);
  } catch (const Biometrics::Cli::UsageError& error) {
    std::cerr << "biometrics: " << error.what() << std::endl;
    return Biometrics::Cli::kExitUsage;
  } catch (const std::exception& error) {
    std::cerr << "biometrics: unexpected error: " << error.what() << std::endl;
    return Biometrics::Cli::kExitUnexpected;
  } catch (...) {
    std::cerr << "biometrics: unexpected error" << std::endl;
    return Biometrics::Cli::kExitUnexpected;
  }
}
