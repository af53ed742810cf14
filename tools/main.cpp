// biometrics: a host of the library on the command line.
#include "Console.h"
#include "DoctorCommand.h"
#include "HostLogging.h"
#include "IdentifyCommand.h"
#include "Output.h"
#include "ScenarioCommand.h"
#include "ServiceCommands.h"
#ifdef _WIN32
#include "ServiceWindows.h"
#endif
#include "StatusLine.h"
#include "TouchArgument.h"
#include "UnitsCommand.h"

#include <biometrics/ServiceClient.h>
#include <biometrics/Version.h>
#include <biometrics/sim/JournalScope.h>
#include <biometrics/sim/Machine.h>
#include <biometrics/sim/Record.h>

#include <CLI/CLI.hpp>
#ifndef BIOMETRICS_LOG4CXX_STANDIN
#include <log4cxx/log4cxx.h>
#endif

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace Biometrics::Cli {
namespace {

constexpr const char* kProgram = "biometrics";

// Without --scenario, --demo or their environment forms, no simulated machine: the library runs
// on the real one (fprintd on Linux, the Windows Biometric Framework on Windows).
#ifdef _WIN32
constexpr bool kPosix = false;
#else
constexpr bool kPosix = true;
#endif

// How to ask for a simulated machine instead, for the messages that say the real one failed.
constexpr const char* kSimulatedRemedy =
    "for a simulated machine instead, give --demo (or set BIOMETRICS_DEMO=1) or --scenario FILE";

struct Options {
  std::string scenario;
  bool demo = false;
  std::vector<std::string> touches;
  std::string logConfig;
  int verbosity = 0;
  bool trace = false;
  bool json = false;
  std::string checkedScenario;
  bool anonymize = false;
  std::string recordFile;
  std::string connect;
  std::string serverUser;
  bool me = false;
  std::string socket;
  std::string group;
  bool noColour = false;
  // A service that systemd runs: the machine's environment chooses no simulated machine.
  bool ignoreEnvironment = false;
};

class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct ScenarioFile {
  std::string name;
  std::string source;  // how it was named, for messages: "" or "BIOMETRICS_SCENARIO: "
};

// BIOMETRICS_DEMO: "1" asks for the demo machine; unset, empty or "0" for nothing. Anything else
// is a mistake worth saying, not a silent real machine.
bool DemoFromEnvironment() {
  // NOLINTNEXTLINE(concurrency-mt-unsafe): nothing in the process sets the environment
  const char* variable = std::getenv(sim::kDemoEnvironmentVariable);
  const std::string value = variable != nullptr ? variable : "";
  if (value.empty() || value == "0") {
    return false;
  }
  if (value != "1") {
    throw UsageError(std::string(sim::kDemoEnvironmentVariable) +
                     ": expected 1 (the demo machine) or 0, got \"" + value + "\"");
  }
  return true;
}

// --scenario, else the environment variable when set and not empty, unless --demo says otherwise.
std::optional<ScenarioFile> ChosenScenario(const Options& options) {
  if (!options.scenario.empty()) {
    return ScenarioFile{options.scenario, ""};
  }
  if (options.demo || options.ignoreEnvironment) {
    return std::nullopt;  // the command line's choice over the environment's
  }
  // Nothing in the process sets the environment.
  // NOLINTNEXTLINE(concurrency-mt-unsafe)
  const char* variable = std::getenv(sim::kScenarioEnvironmentVariable);
  if (variable != nullptr && *variable != '\0') {
    return ScenarioFile{variable, std::string(sim::kScenarioEnvironmentVariable) + ": "};
  }
  return std::nullopt;
}

// --demo, else BIOMETRICS_DEMO=1 when no scenario is chosen.
bool DemoChosen(const Options& options) {
  return options.demo ||
         (!options.ignoreEnvironment && !ChosenScenario(options) && DemoFromEnvironment());
}

std::string BackendName(const Options& options) {
  if (ChosenScenario(options) || DemoChosen(options)) {
    return "simulated machine";
  }
  if (!kPosix) {
    return "Windows Biometric Framework";
  }
  return kWithFprintd
             ? "fprintd"
             : "none: built without fprintd (--demo or --scenario FILE for a simulated machine)";
}

// The simulated machine the command runs on, or none for the platform's own default. The
// environment variable is the simulated backend's own default too; reading it here keeps the
// machine in hand for --touch, --trace and the journal, and turns a bad file into an error
// rather than an empty machine.
std::optional<sim::Machine> ChooseMachine(const Options& options) {
  const std::optional<ScenarioFile> scenario = ChosenScenario(options);
  std::optional<sim::Machine> machine;
  if (scenario) {
    try {
      machine = sim::Machine::FromScenarioFile(scenario->name);
    } catch (const sim::ScenarioError& error) {
      throw UsageError(scenario->source + error.what());
    }
  } else if (DemoChosen(options)) {
    machine = sim::Machine::Demo();
    if (!options.touches.empty()) {
      // The demo's own touch repeats and is never used up: touches queued behind it would never
      // land, so the ones given here take its place.
      machine->ClearTouches();
    }
  } else {
    const std::string needs = " needs the simulated machine: give --demo or --scenario FILE";
    if (!options.touches.empty()) {
      throw UsageError("--touch" + needs);
    }
    return std::nullopt;
  }
  for (const std::string& text : options.touches) {
    try {
      machine->AddTouch(ParseTouchArgument(text));
    } catch (const std::invalid_argument& error) {
      throw UsageError(std::string("--touch: ") + error.what());
    }
  }
  return machine;
}

// The one line that says the machine is not a real one: a new user's identify succeeds on the
// demo machine with nobody touching anything.
std::string SimulatedNotice(const Options& options) {
  const std::optional<ScenarioFile> scenario = ChosenScenario(options);
  if (scenario) {
    return std::string(kProgram) + ": simulated machine: " + scenario->name +
           (scenario->source.empty()
                ? ""
                : " (from " + std::string(sim::kScenarioEnvironmentVariable) + ")") +
           "\n";
  }
  return std::string(kProgram) + ": simulated machine: the demo" +
         (options.demo ? "" : " (from " + std::string(sim::kDemoEnvironmentVariable) + ")") +
         (options.touches.empty() ? "; a finger touches unit 1 2 s after identify starts"
                                  : ", with the touches given") +
         "\n";
}

#ifndef _WIN32
// systemd started the process (INVOCATION_ID) or handed it its socket (LISTEN_PID).
bool StartedBySystemd() {
  const std::initializer_list<const char*> names{"INVOCATION_ID", "LISTEN_PID"};
  return std::any_of(names.begin(), names.end(), [](const char* name) {
    // Nothing in the process sets the environment.
    // NOLINTNEXTLINE(concurrency-mt-unsafe)
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0';
  });
}

// The switches to a simulated machine that a service under systemd leaves alone: whoever can set
// a service's environment should not be able to turn the machine's readers into a script.
std::vector<std::string> IgnoredSwitches() {
  std::vector<std::string> set;
  for (const char* name : {sim::kScenarioEnvironmentVariable, "BIOMETRICS_DEMO"}) {
    // NOLINTNEXTLINE(concurrency-mt-unsafe)
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') {
      set.emplace_back(name);
    }
  }
  return set;
}

// The machine `serve` serves, for its log.
std::string ServedMachine(const Options& options, bool simulated) {
  if (const std::optional<ScenarioFile> scenario = ChosenScenario(options)) {
    return "the simulated machine of " + scenario->name +
           (scenario->source.empty() ? " (--scenario)"
                                     : " (" + std::string(sim::kScenarioEnvironmentVariable) + ")");
  }
  if (simulated) {
    return std::string("the demo machine (") +
           (options.demo ? "--demo" : sim::kDemoEnvironmentVariable) + ")";
  }
  return "the real machine";
}
#endif

// Through the C library, whose every failing call says why in errno.
void WriteRecording(const std::string& file, const std::string& scenario) {
  const auto failed = [&file](int error) {
    return OutputError("record: cannot write " + file + ": " +
                       std::generic_category().message(error));
  };
  // NOLINTNEXTLINE(cppcoreguidelines-owning-memory): closed on each way out below
  std::FILE* out = std::fopen(file.c_str(), "wb");
  if (out == nullptr) {
    throw failed(errno);
  }
  const bool written = std::fwrite(scenario.data(), 1, scenario.size(), out) == scenario.size();
  const int writeError = errno;
  // NOLINTNEXTLINE(cppcoreguidelines-owning-memory)
  if (std::fclose(out) != 0 || !written) {
    throw failed(written ? errno : writeError);
  }
}

// Nothing identifying leaves the machine unseen: the user is told what the recording holds.
std::string RecordingSummary(const sim::Recording& recording, const std::string& file) {
  std::string text =
      "Recorded to " + (file.empty() ? std::string("standard output") : file) + ":\n";
  for (const std::string& line : recording.captured) {
    text += "  " + line + "\n";
  }
  return text;
}

// The log4cxx version is the headers': log4cxx 1.0.0 declares its run-time libraryVersion() in its
// namespace but defines it outside, so a call cannot link there.
std::string Log4cxxVersion() {
#ifdef BIOMETRICS_LOG4CXX_STANDIN
  return "the test-only stand-in";
#else
  return std::to_string(LOG4CXX_VERSION_MAJOR) + "." + std::to_string(LOG4CXX_VERSION_MINOR) + "." +
         std::to_string(LOG4CXX_VERSION_PATCH);
#endif
}

std::string VersionText(const Options& options) {
  return std::string(kProgram) + " (Biometrics) " + kVersionString + "\n" +
         "backend: " + BackendName(options) + "\n" + "log4cxx " + Log4cxxVersion() + "\n";
}

// Optimal string alignment distance: edits, with a swap of two neighbours as one.
std::size_t EditDistance(std::string_view from, std::string_view to) {
  std::vector<std::vector<std::size_t>> distance(from.size() + 1,
                                                 std::vector<std::size_t>(to.size() + 1));
  for (std::size_t i = 0; i <= from.size(); ++i) {
    distance[i][0] = i;
  }
  for (std::size_t j = 0; j <= to.size(); ++j) {
    distance[0][j] = j;
  }
  for (std::size_t i = 1; i <= from.size(); ++i) {
    for (std::size_t j = 1; j <= to.size(); ++j) {
      const std::size_t substitution = from[i - 1] == to[j - 1] ? 0 : 1;
      distance[i][j] = (std::min)(
          {distance[i - 1][j] + 1, distance[i][j - 1] + 1, distance[i - 1][j - 1] + substitution});
      if (i > 1 && j > 1 && from[i - 1] == to[j - 2] && from[i - 2] == to[j - 1]) {
        distance[i][j] = (std::min)(distance[i][j], distance[i - 2][j - 2] + 1);
      }
    }
  }
  return distance[from.size()][to.size()];
}

// The closest of `candidates` to `word`, when it is close enough to be a likely slip.
std::optional<std::string> Closest(const std::string& word,
                                   const std::vector<std::string>& candidates) {
  std::optional<std::string> closest;
  std::size_t best = std::max<std::size_t>(2, word.size() / 3) + 1;
  for (const std::string& candidate : candidates) {
    const std::size_t distance = EditDistance(word, candidate);
    if (distance < best) {
      best = distance;
      closest = candidate;
    }
  }
  return closest;
}

// The command line's words the parser left over, from the program and each command it parsed,
// with the deepest command parsed.
const CLI::App* DeepestCommand(const CLI::App& app, std::vector<std::string>& leftOver) {
  const CLI::App* command = &app;
  while (true) {
    for (const std::string& word : command->remaining()) {
      leftOver.push_back(word);
    }
    const std::vector<CLI::App*> parsed = command->get_subcommands();
    if (parsed.empty()) {
      return command;
    }
    command = parsed.front();  // at most one: each command requires at most one
  }
}

std::string UsageOf(const CLI::App& command) {
  std::string path;
  for (const CLI::App* app = &command; app != nullptr; app = app->get_parent()) {
    path.insert(0, path.empty() ? app->get_name() : app->get_name() + " ");
  }
  return path;
}

// What went wrong, said better than the parser says it where it can be: a command or an option
// misspelt (with the closest one), or a command that needs a subcommand.
std::optional<std::string> BetterParseMessage(const CLI::App& app) {
  std::vector<std::string> leftOver;
  const CLI::App* command = DeepestCommand(app, leftOver);
  const std::string usage = UsageOf(*command);
  const std::string tryHelp = "Try '" + usage + " --help' for more information.";
  std::vector<std::string> subcommands;
  for (const CLI::App* sub :
       command->get_subcommands([](const CLI::App* /*any*/) { return true; })) {
    subcommands.push_back(sub->get_name());
  }
  for (const std::string& word : leftOver) {
    if (word.size() > 1 && word.front() == '-') {
      const std::string name = word.substr(0, word.find('='));
      std::vector<std::string> options;
      for (const CLI::App* app = command; app != nullptr; app = app->get_parent()) {
        for (const CLI::Option* option : app->get_options()) {
          for (const std::string& longName : option->get_lnames()) {
            options.push_back("--" + longName);
          }
        }
      }
      std::string message = "unknown option '" + name + "'";
      if (const std::optional<std::string> closest = Closest(name, options)) {
        message += "; did you mean '" + *closest + "'?";
      }
      message += "\n";
      return message + tryHelp;
    }
    if (!subcommands.empty() && command->get_subcommands().empty()) {
      std::string message =
          std::string(command == &app ? "unknown command '" : "unknown subcommand '") + word + "'";
      if (const std::optional<std::string> closest = Closest(word, subcommands)) {
        message += "; did you mean '" + *closest + "'?";
      }
      return message;
    }
  }
  if (!subcommands.empty() && command->get_subcommands().empty()) {
    std::string list;
    for (std::size_t index = 0; index < subcommands.size(); ++index) {
      list += (index == 0                        ? ""
               : index + 1 == subcommands.size() ? " or "
                                                 : ", ") +
              subcommands[index];
    }
    return std::string(command == &app ? "a command is required: " : "a subcommand is required: ") +
           list + "\nusage: " + usage + (command == &app ? " [OPTIONS] COMMAND" : " SUBCOMMAND") +
           " ...\n" + tryHelp;
  }
  return std::nullopt;
}

// Every line of a message to standard error starts with the program's name.
std::string ErrorLines(std::string_view message) {
  std::string lines;
  std::size_t start = 0;
  while (start < message.size()) {
    std::size_t end = message.find('\n', start);
    if (end == std::string_view::npos) {
      end = message.size();
    }
    lines += std::string(kProgram) + ": " + std::string(message.substr(start, end - start)) + "\n";
    start = end + 1;
  }
  return lines;
}

// Standard output holds the command's result and nothing else.
void WriteResult(std::string_view text, bool& readerGone) {
  if (!readerGone && WriteOutput(text) == Written::ReaderGone) {
    readerGone = true;
  }
}

// The exit codes, one line each, for the help of the commands that can give them.
constexpr const char* kCodeSuccess =
    "  0  success: the command did its work; identify: F_SUCCESS\n";
constexpr const char* kCodeUnexpected =
    "  1  an unexpected error, or a result that could not be written\n";
constexpr const char* kCodeUsage = "  2  bad arguments, a bad scenario or logging configuration\n";
constexpr const char* kCodeUnknownId = "  3  F_UNKNOWN_ID\n";
constexpr const char* kCodeRetry = "  4  F_RETRY\n";
constexpr const char* kCodeTimeout = "  5  F_TIMEOUT\n";
constexpr const char* kCodeCanceled = "  6  F_CANCELED\n";
constexpr const char* kCodeInternal = "  7  F_INTERNAL\n";
constexpr const char* kCodeNotReady = "  8  doctor: a check failed\n";
constexpr const char* kCodeEnumerationFailed =
    "  9  units: the framework could not list its units (0 is an honest empty list)\n";
constexpr const char* kCodeServiceBusy =
    "  10 identify --connect: the service is busy with another client's identification\n";
constexpr const char* kCodeServiceUnavailable =
    "  11 --connect: the service was not reached, refused this client, or the connection was "
    "lost\n";
constexpr const char* kInterruptNote =
    kPosix
        ? "  130, 143  identify cancelled by Ctrl-C (SIGINT) or SIGTERM: the process ended by that "
          "signal\n"
        : "  0xC000013A  identify cancelled by Ctrl-C or Ctrl-Break (STATUS_CONTROL_C_EXIT)\n";
constexpr const char* kReaderGoneNote =
    kPosix ? "  141  the reader of standard output went away (SIGPIPE)\n" : "";

std::string ExitCodesText(std::initializer_list<const char*> codes) {
  std::string text = "Exit codes:\n";
  for (const char* code : codes) {
    text += code;
  }
  return text;
}

// A command's help lists the program's options too: they may follow the command.
std::string CommandFooter(const CLI::App& app, const std::string& codes) {
  std::string options = "Options of biometrics, which may also follow the command:\n";
  for (const CLI::Option* option : app.get_options()) {
    const std::vector<std::string>& longNames = option->get_lnames();
    if (std::find(longNames.begin(), longNames.end(), "help") != longNames.end() ||
        std::find(longNames.begin(), longNames.end(), "version") != longNames.end()) {
      continue;
    }
    std::string name = option->get_name(false, true);
    if (option->get_type_size() != 0) {
      name += " " + option->get_type_name();
    }
    constexpr std::size_t kColumn = 28;
    options += "  " + name +
               std::string(name.size() + 2 < kColumn ? kColumn - name.size() - 2 : 1, ' ') +
               option->get_description() + "\n";
  }
  return options + "\n" + codes;
}

int Run(int argc, char** argv, const std::shared_ptr<StatusLine>& statusLine) {
  Options options;
  CLI::App app{"Lists the fingerprint units of the machine and identifies fingers on it.",
               kProgram};
  app.require_subcommand(1);
  app.footer(ExitCodesText({kCodeSuccess, kCodeUnexpected, kCodeUsage, kCodeUnknownId, kCodeRetry,
                            kCodeTimeout, kCodeCanceled, kCodeInternal, kCodeNotReady,
                            kCodeEnumerationFailed, kCodeServiceBusy, kCodeServiceUnavailable}) +
             kInterruptNote + kReaderGoneNote);
  app.fallthrough();
  app.set_version_flag(
      "--version", [&options] { return VersionText(options); },
      "Print the version, the backend and the log4cxx version, and exit");
  app.add_option("--scenario", options.scenario,
                 "Run on the simulated machine that a scenario file describes (default: $" +
                     std::string(sim::kScenarioEnvironmentVariable) + ", else the real machine)")
      ->type_name("FILE")
      ->check(CLI::Validator(
          [](const std::string& file) { return file.empty() ? "expected a file name" : ""; }, ""));
  // Taken as soon as it is read, so that a --version after it names the machine it asks for.
  app.add_flag("--demo", options.demo,
               "Run on the simulated demo machine (two units; a finger touches unit 1 2 s into "
               "each identify); also with $" +
                   std::string(sim::kDemoEnvironmentVariable) + "=1")
      ->trigger_on_parse();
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
  app.add_flag("-v,--verbose", options.verbosity,
               "Show the library's warnings too (by default only its errors); -vv: everything, "
               "DEBUG included");
  app.add_flag("--no-color", options.noColour,
               "No colours in the doctor's checklist (also with NO_COLOR set, or TERM=dumb)");
  CLI::Option* connect =
      app.add_option("--connect", options.connect,
                     std::string("Run units, identify or doctor through the service at ENDPOINT ") +
                         (kPosix ? "(a socket path)" : R"((a pipe: \\.\pipe\NAME))") +
                         "; without ENDPOINT, at the installed service's")
          ->type_name("[ENDPOINT]")
          ->expected(0, 1)
          ->default_str(DefaultServiceEndpoint());
#ifndef _WIN32
  CLI::Option* serverUser =
      app.add_option("--server-user", options.serverUser,
                     "With --connect: trust a server run by USER (a name or a uid) too, beside "
                     "root and your own user")
          ->type_name("USER");
#endif
  app.add_flag("--trace", options.trace,
               "After the command, print the platform calls it made to standard error");

  CLI::App* units = app.add_subcommand("units", "List the fingerprint units");
  units->add_flag("--json", options.json, "Print a JSON array instead of a table");
  CLI::App* identify =
      app.add_subcommand("identify", "Identify one finger, waiting at most 60 s; Ctrl-C cancels");
  identify->add_flag("--json", options.json,
                     "Print a JSON object with the status, its value and the time it took");
  identify->add_flag("--me", options.me,
                     "With --connect: succeed only when the finger is your own account's");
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
  CLI::App* record = app.add_subcommand(
      "record", "Record the machine in effect as a scenario file, and say what it holds");
  record->add_flag("--anonymize", options.anonymize,
                   "Replace every SID by a synthetic one and blank the serial numbers");
  record
      ->add_option("-o,--output", options.recordFile,
                   "Write the scenario to FILE instead of standard output")
      ->type_name("FILE");

#ifdef _WIN32
  const ServiceCommands service = AddServiceCommands(app);
#else
  CLI::App* serve = app.add_subcommand(
      "serve", "Serve the machine in effect to other programs on a Unix socket until SIGTERM");
  CLI::Option* const serveSocket =
      serve
          ->add_option("--socket", options.socket,
                       "The socket's path (default: " + DefaultServiceEndpoint() +
                           "); under socket activation, the one systemd hands over")
          ->type_name("PATH");
  serve
      ->add_option("--group", options.group,
                   "The group (name or number) that owns the socket and whose members may connect "
                   "(default: the user's primary group)")
      ->type_name("GROUP");
#endif
  units->footer(
      CommandFooter(app, ExitCodesText({kCodeSuccess, kCodeUnexpected, kCodeUsage,
                                        kCodeEnumerationFailed, kCodeServiceUnavailable}) +
                             kReaderGoneNote));
  identify->footer(
      CommandFooter(app, ExitCodesText({kCodeSuccess, kCodeUnexpected, kCodeUsage, kCodeUnknownId,
                                        kCodeRetry, kCodeTimeout, kCodeCanceled, kCodeInternal,
                                        kCodeServiceBusy, kCodeServiceUnavailable}) +
                             kInterruptNote + kReaderGoneNote));
  doctor->footer(CommandFooter(app, ExitCodesText({kCodeSuccess, kCodeUnexpected, kCodeUsage,
                                                   kCodeNotReady, kCodeServiceUnavailable}) +
                                        kReaderGoneNote));
  const std::string fileCodes =
      ExitCodesText({kCodeSuccess, kCodeUnexpected, kCodeUsage}) + kReaderGoneNote;
  scenario->footer(CommandFooter(app, fileCodes));
  record->footer(CommandFooter(app, fileCodes));

  bool readerGone = false;
  const auto printed = [&readerGone](std::string_view text) {
    WriteResult(text, readerGone);
    if (readerGone) {
      EndAsReaderGone();
    }
    return kExitSuccess;
  };
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    return printed(app.help());
  } catch (const CLI::CallForAllHelp&) {
    return printed(app.help("", CLI::AppFormatMode::All));
  } catch (const CLI::CallForVersion& version) {
    return printed(version.what());
  } catch (const CLI::ParseError& error) {
    const std::optional<std::string> better = BetterParseMessage(app);
    throw UsageError(better ? *better : error.what());
  }
  if (!options.touches.empty() && (units->parsed() || doctor->parsed())) {
    statusLine->Print(std::string(kProgram) + ": warning: --touch has no effect on " +
                      (units->parsed() ? "units" : "doctor") + ": only identify uses touches\n");
  }

#ifdef _WIN32
  if (service.service->parsed()) {
    // The service configures its own logging: a rolling file unless told otherwise.
    return RunServiceCommand(service, options.logConfig, options.scenario, *statusLine);
  }
#endif

  // Read by serve only, which Windows has not.
  [[maybe_unused]] bool defaultLogging = false;
  try {
    defaultLogging = ConfigureLogging(options.logConfig.empty()
                                          ? std::nullopt
                                          : std::optional<std::filesystem::path>(options.logConfig),
                                      options.verbosity, statusLine);
  } catch (const LoggingConfigError& error) {
    throw UsageError(error.what());
  }

  if (scenarioCheck->parsed()) {
    std::ostringstream report;
    try {
      CheckScenario(report, options.checkedScenario);
    } catch (const sim::ScenarioError& error) {
      throw UsageError(error.what());
    }
    WriteResult(report.str(), readerGone);
    return kExitSuccess;
  }

  if (options.demo && !options.scenario.empty()) {
    throw UsageError("--demo and --scenario each name a machine: give one of them");
  }
#ifndef _WIN32
  if (serverUser->count() > 0 && connect->count() == 0) {
    throw UsageError("--server-user: applies only with --connect");
  }
#endif
  if (options.me && connect->count() == 0) {
    throw UsageError(
        "identify --me: only the service can tell whose finger it is; use it with --connect");
  }
  if (connect->count() > 0) {
    if (options.connect.empty()) {
      throw UsageError("--connect: expected an endpoint, or none for the installed service's (" +
                       DefaultServiceEndpoint() + ")");
    }
    if (!options.scenario.empty() || options.demo || !options.touches.empty() || options.trace) {
      throw UsageError(
          "--connect: the service's machine is in effect; --scenario, --demo, --touch and "
          "--trace do not apply");
    }
    const ServiceClientOptions service{options.connect, options.serverUser};
    if (units->parsed() || doctor->parsed()) {
      const ServiceCommandResult result =
          units->parsed()
              ? ConnectUnits(service, options.json, *statusLine)
              : ConnectDoctor(service, options.json,
                              StandardOutputIsTerminal() && !options.noColour, *statusLine);
      return printed(result.output) == kExitSuccess ? result.exitCode : kExitUnexpected;
    }
    if (identify->parsed()) {
      const int exitCode = ConnectIdentify(service, options.me, options.json, *statusLine,
                                           [&](const std::string& text) { printed(text); });
      return exitCode;
    }
    throw UsageError("--connect: only units, identify and doctor run through the service");
  }

#ifndef _WIN32
  std::vector<std::string> ignoredSwitches;
  if (serve->parsed() && StartedBySystemd()) {
    options.ignoreEnvironment = true;
    ignoredSwitches = IgnoredSwitches();
    // The library's own default reads them too; no other thread runs yet.
    for (const std::string& name : ignoredSwitches) {
      // NOLINTNEXTLINE(concurrency-mt-unsafe)
      ::unsetenv(name.c_str());
    }
  }
#endif
  std::optional<sim::Machine> machine = ChooseMachine(options);
  const sim::Machine* const simulated = machine ? &*machine : nullptr;
  if (machine && !scenarioDump->parsed()) {
    statusLine->Print(SimulatedNotice(options));
  }
  // The real backend's calls go through a journal of their own, bounded as a machine's is, so
  // that the host can tell a failed call from an honest answer. It is never destroyed: a worker
  // that outlived a timed-out identify may still be making its last calls while static objects
  // are destroyed at exit, before the process ends its threads.
  // NOLINTNEXTLINE(cppcoreguidelines-owning-memory,cppcoreguidelines-avoid-non-const-global-variables)
  static std::optional<sim::JournalScope>& realCalls = *new std::optional<sim::JournalScope>();
  if (!machine) {
    realCalls.emplace();
  }
  const JournalReader journal = [simulated]() {
    return simulated != nullptr ? simulated->Journal() : realCalls->Journal();
  };
  int exitCode = kExitSuccess;
  std::optional<IdentifyCommand> identification;
  std::optional<InterruptWatch> watch;
  {
    std::optional<sim::MachineScope> scope;
    if (machine) {
      scope.emplace(*machine);
    }
#ifndef _WIN32
    if (serve->parsed()) {
      try {
        ServeSettings settings;
        settings.socketGiven = serveSocket->count() > 0;
        settings.socket = settings.socketGiven ? options.socket : DefaultServiceEndpoint();
        if (!options.group.empty()) {
          settings.group = options.group;
        }
        settings.machine = ServedMachine(options, simulated != nullptr);
        settings.ignoredSwitches = ignoredSwitches;
        settings.defaultLogging = defaultLogging;
        exitCode = RunServe(settings, *statusLine);
      } catch (const std::runtime_error& error) {
        throw UsageError(error.what());
      }
    } else
#endif
        if (units->parsed()) {
      std::ostringstream table;
      const UnitsAnswer answer = ListUnits(table, options.json, journal);
      if (answer.failure) {
        std::string message = "the framework could not list its units: " + *answer.failure;
        if (kPosix && simulated == nullptr) {
          message += kWithFprintd
                         ? std::string(
                               "\nfprintd (net.reactivated.Fprint on the system bus) did "
                               "not answer: install and start it (apt install fprintd); ") +
                               kSimulatedRemedy
                         : std::string(
                               "\nthis library was built without fprintd, so Linux has no "
                               "real fingerprint units here; ") +
                               kSimulatedRemedy;
        }
        statusLine->Print(ErrorLines(message));
        exitCode = kExitEnumerationFailed;
      } else {
        WriteResult(table.str(), readerGone);
      }
    } else if (doctor->parsed()) {
      std::ostringstream report;
      exitCode = RunDoctor(report, options.json, StandardOutputIsTerminal() && !options.noColour);
      WriteResult(report.str(), readerGone);
    } else if (scenarioDump->parsed()) {
      if (simulated == nullptr) {
        throw UsageError(
            "scenario dump: the real machine is in effect; name a scenario to dump, or give "
            "--demo");
      }
      std::ostringstream text;
      DumpScenario(text, *simulated);
      WriteResult(text.str(), readerGone);
    } else if (record->parsed()) {
      sim::Recording recording;
      try {
        recording = sim::RecordMachine(options.anonymize);
      } catch (const sim::ScenarioError& error) {
        throw OutputError(
            std::string("record: what the machine answered does not load as a scenario: ") +
            error.what());
      }
      if (options.recordFile.empty()) {
        WriteResult(recording.scenario, readerGone);
      } else {
        WriteRecording(options.recordFile, recording.scenario);
      }
      statusLine->Print(RecordingSummary(recording, options.recordFile));
    } else {
      identification.emplace(*statusLine, simulated, journal);
      watch.emplace(
          [&identification](InterruptWatch::Event event) { identification->OnInterrupt(event); });
      const IdentifyResult result = identification->Run();
      WriteResult(ResultText(result, options.json, simulated), readerGone);
      exitCode = ExitCodeFor(result.status);
    }
  }
  if (options.trace && machine) {
    // A worker that outlived a timed-out identify makes its last calls after Identify returned.
    static_cast<void>(machine->WaitForThreadsToEnd(std::chrono::seconds(10)));
    statusLine->Print(machine->JournalText());
  } else if (options.trace && realCalls) {
    statusLine->Print(realCalls->JournalText());
  }
  if (watch) {
    watch->EndIfInterrupted();
  }
  if (readerGone) {
    EndAsReaderGone();
  }
  return exitCode;
}

}  // namespace
}  // namespace Biometrics::Cli

int main(int argc, char** argv) {
  using namespace Biometrics::Cli;
  PrepareProcess();
  const auto statusLine = std::make_shared<StatusLine>(StandardErrorIsTerminal());
  try {
    return Run(argc, argv, statusLine);
  } catch (const UsageError& error) {
    statusLine->Print(ErrorLines(error.what()));
    return kExitUsage;
  } catch (const OutputError& error) {
    statusLine->Print(ErrorLines(error.what()));
    return kExitUnexpected;
  } catch (const std::exception& error) {
    statusLine->Print(ErrorLines(std::string("unexpected error: ") + error.what()));
    return kExitUnexpected;
  } catch (...) {
    statusLine->Print(ErrorLines("unexpected error"));
    return kExitUnexpected;
  }
}
