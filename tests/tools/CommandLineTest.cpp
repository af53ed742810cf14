// The command-line host as a user runs it: arguments and scenario files in; standard output,
// standard error and the exit code out.
#include "support/FileRace.h"
#include "tools/ChildProcess.h"

#include <biometrics/Version.h>

#include <gtest/gtest.h>
#include <log4cxx/log4cxx.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <ostream>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace Biometrics::testing {
namespace {

using namespace std::chrono_literals;

std::string Scenario(const char* name) { return std::string(BIOMETRICS_TEST_SCENARIOS "/") + name; }
std::string ToolsFile(const char* name) { return std::string(BIOMETRICS_TEST_TOOLS "/") + name; }

// Generous, for sanitizer builds; none of them is reached when the host behaves.
constexpr std::chrono::milliseconds kRunLimit = 60s;

const std::string kDemoTable =
    "index  factor       enrolled  secure  enabled\n"
    "0      FINGERPRINT  yes       yes     yes\n"
    "1      FINGERPRINT  no        no      yes\n";

// cli-units.json: a face unit among three fingerprint units, which the list leaves out.
const std::string kScenarioTable =
    "index  factor       enrolled  secure  enabled\n"
    "0      FINGERPRINT  yes       yes     yes\n"
    "1      FINGERPRINT  yes       no      yes\n"
    "2      FINGERPRINT  no        yes     yes\n";

const std::string kScenarioJson = R"([
  {
    "index": 0,
    "factor": "FINGERPRINT",
    "enrolled": true,
    "secure": true,
    "enabled": true
  },
  {
    "index": 1,
    "factor": "FINGERPRINT",
    "enrolled": true,
    "secure": false,
    "enabled": true
  },
  {
    "index": 2,
    "factor": "FINGERPRINT",
    "enrolled": false,
    "secure": true,
    "enabled": true
  }
]
)";

// What the library logs for a machine without units, in the host's default layout.
const std::string kNoUnitsError =
    "ERROR Biometrics: Biometrics::Varnik::EnumerateFingerprintUnits No Biometric Units found\n";

const std::string kOutOfOrder =
    R"(unexpected "@": the parts go in the order finger:SID@UNIT#SUBFACTOR+MS, each at most once)";

// The doctor's checklist for a machine whose console nobody is logged on to.
const std::string kDoctorNobodyLoggedOn =
    "ok    backend: the simulated machine of " + Scenario("nobody-logged-on.json") + "\n" +
    "ok    framework: the biometric framework answers\n"
    "ok    fingerprint units: 1 fingerprint unit: 1\n"
    "ok    console session: session 1 is attached to the physical console\n"
    "FAIL  console user's token: nobody is logged on at the console (WTSQueryUserToken: 1008, "
    "logged as 0x800703F0) -> log on at the machine's own console; a Remote Desktop session does "
    "not count\n"
    "skip  console user's SID: needs the console user's token, which failed\n"
    "skip  unit 1: no description, by Synaptics, model FS7600 Touch Fingerprint Sensor; "
    "capabilities 0x10001; secure: it declares secure processing (0x10000) and its manufacturer "
    "is Synaptics; the enrollments were not asked for: the console user is not known\n"
    "ok    identification: a session opens and a worker thread starts and ends, as an "
    "identification needs\n"
    "ok    sensor focus: the focus was taken and given back\n";

// ... and for three units, with the console user's fingers on the second alone.
const std::string kDoctorThreeUnits =
    "ok    backend: the simulated machine of " + Scenario("discovery-three-units.json") + "\n" +
    "ok    framework: the biometric framework answers\n"
    "ok    fingerprint units: 3 fingerprint units: 11, 22, 33\n"
    "ok    console session: session 1 is attached to the physical console\n"
    "ok    console user's token: the process may read the console user's token\n"
    "ok    console user's SID: the console user is S-1-5-21-1-2-3-1001\n"
    "warn  unit 11: no description, by Synaptics, model FS7600 Touch Fingerprint Sensor; "
    "capabilities 0x10000; secure: it declares secure processing (0x10000) and its manufacturer is "
    "Synaptics; nothing enrolled for this user on this unit (WinBioEnumEnrollments: 0x80098003) -> "
    "enroll a finger of this user on this "
    "unit (Settings, Accounts, Sign-in options, Fingerprint)\n"
    "ok    unit 22: no description, by Synaptics, model Model 22; capabilities 0x20000; not "
    "secure: "
    "it does not declare secure processing (0x10000); enrolled: right thumb, left thumb\n"
    "warn  unit 33: no description, by Contoso, model Model 33; capabilities 0x10000; not secure: "
    "its manufacturer is "
    "\"Contoso\", not Synaptics; this unit knows the user but has no finger of theirs enrolled "
    "(WinBioEnumEnrollments: 0x0) -> enroll a finger of this user on this unit (Settings, "
    "Accounts, Sign-in options, Fingerprint)\n"
    "ok    identification: a session opens and a worker thread starts and ends, as an "
    "identification needs\n"
    "ok    sensor focus: the focus was taken and given back\n";

std::string CannotWork(const std::string& rest) {
  return Scenario("cli-cannot-work.json") + ": " + rest + "\n";
}

const std::string kNoUnitsDump = R"({
  "clock_scale": 1.0,
  "journal_capacity": 10000,
  "process": {
    "system_account": true
  },
  "console": {
    "session_id": 1,
    "user": "S-1-5-21-3623811015-3361044348-30300820-1013"
  },
  "units": [],
  "enrollments": [],
  "touches": [],
  "faults": []
}
)";

const std::string kPrompt = "Touch a fingerprint reader\n";

const std::string kCancelWarning =
    "WARN  IdentifyFinger: Biometrics::IdentifyFinger::Cancel WinBioCancel: Session Handle: ";

// The child's environment: nothing of the developer's own configuration leaks in.
std::map<std::string, std::optional<std::string>> Environment(
    std::optional<std::string> scenario = std::nullopt,
    std::optional<std::string> logConfiguration = std::nullopt,
    std::optional<std::string> demo = std::nullopt) {
  return {{"BIOMETRICS_SCENARIO", std::move(scenario)},
          {"LOG4CXX_CONFIGURATION", std::move(logConfiguration)},
          {"BIOMETRICS_DEMO", std::move(demo)}};
}

bool IsIdentify(const std::vector<std::string>& arguments) {
  return std::find(arguments.begin(), arguments.end(), "identify") != arguments.end();
}

bool Has(const std::vector<std::string>& arguments, const char* word) {
  return std::find(arguments.begin(), arguments.end(), word) != arguments.end();
}

// The line that says the machine is simulated, which every command run on it begins with; none
// on the real machine.
std::string Notice(const std::vector<std::string>& arguments,
                   const std::optional<std::string>& variable = std::nullopt,
                   const std::optional<std::string>& demoVariable = std::nullopt) {
  const auto scenario = std::find(arguments.begin(), arguments.end(), "--scenario");
  if (scenario != arguments.end() && std::next(scenario) != arguments.end()) {
    return "biometrics: simulated machine: " + *std::next(scenario) + "\n";
  }
  const bool demoOption = Has(arguments, "--demo");
  if (variable && !variable->empty() && !demoOption) {
    return "biometrics: simulated machine: " + *variable + " (from BIOMETRICS_SCENARIO)\n";
  }
  if (!demoOption && demoVariable != "1") {
    return "";
  }
  return std::string("biometrics: simulated machine: the demo") +
         (demoOption ? "" : " (from BIOMETRICS_DEMO)") +
         (Has(arguments, "--touch") ? ", with the touches given\n"
                                    : "; a finger touches unit 1 2 s after identify starts\n");
}

bool RunsOnTheMachine(const std::vector<std::string>& arguments) {
  return Has(arguments, "units") || Has(arguments, "identify") || Has(arguments, "doctor") ||
         Has(arguments, "record");
}

struct CommandLineCase {
  std::string name;
  std::vector<std::string> arguments;
  std::optional<std::string> scenarioVariable;  // BIOMETRICS_SCENARIO; unset when absent
  int exitCode;
  std::string output;  // all of standard output
  // Each in standard error. None: standard error holds nothing but the prompt of identify.
  std::vector<std::string> errors;
  std::vector<std::string> notInErrors = {};
  std::optional<std::string> logVariable = {};   // LOG4CXX_CONFIGURATION; unset when absent
  std::string workingDirectory = {};             // empty: this process's
  std::optional<std::string> demoVariable = {};  // BIOMETRICS_DEMO; unset when absent
};

void PrintTo(const CommandLineCase& row, std::ostream* out) { *out << row.name; }

std::vector<std::string> Identify(const std::string& scenario, std::vector<std::string> touches) {
  std::vector<std::string> arguments{"--scenario", scenario};
  for (std::string& touch : touches) {
    arguments.emplace_back("--touch");
    arguments.push_back(std::move(touch));
  }
  arguments.emplace_back("identify");
  return arguments;
}

// DEBUG lines by default: the worker's line just before the framework's identify is how a test
// knows the identification is under way.
std::vector<std::string> Verbose(std::vector<std::string> arguments, const char* flag = "-vv") {
  arguments.insert(arguments.begin(), flag);
  return arguments;
}

// Standard output of identify: the status and nothing else; the prompt goes to standard error.
std::string Status(const std::string& status) { return status + "\n"; }

std::string VersionText(bool simulated = false) {
  const std::string backend =
      simulated      ? "simulated machine"
      : kWithFprintd ? "fprintd"
                     : "none: built without fprintd (--demo or --scenario FILE for a simulated "
                       "machine)";
  return std::string("biometrics (Biometrics) ") + kVersionString + "\nbackend: " + backend +
         "\nlog4cxx " + std::to_string(LOG4CXX_VERSION_MAJOR) + "." +
         std::to_string(LOG4CXX_VERSION_MINOR) + "." + std::to_string(LOG4CXX_VERSION_PATCH) + "\n";
}

std::string NoAppenderWarning(const std::string& file, const std::string& which) {
  return "biometrics: warning: --log-config " + file + " defines no appender for " + which +
         " nowhere\n";
}

const std::string kBadSubFactor =
    "expected a sub-factor (a decimal number from 0 to 255) or a finger's name (right-thumb, "
    "right-index-finger, right-middle-finger, right-ring-finger, right-little-finger, left-thumb, "
    "left-index-finger, left-middle-finger, left-ring-finger, left-little-finger) after \"#\"";

// A touch that the command line refuses: exit 2, nothing run, a message naming the fault.
CommandLineCase BadTouch(std::string name, const std::string& touch, const std::string& message) {
  return {std::move(name),
          Identify(Scenario("cli-identify.json"), {touch}),
          std::nullopt,
          2,
          "",
          {"biometrics: --touch: \"" + touch + "\": " + message + "\n"}};
}

const std::vector<CommandLineCase> kCases = {
    // Units.
    {"UnitsOfTheDemoMachine", {"--demo", "units"}, std::nullopt, 0, kDemoTable, {}},
    // Without a simulated machine asked for, the real one: here fprintd, on a system bus where
    // nothing listens (the tests' own address), or none at all in a build without it.
    {"UnitsOfTheRealMachineNameFprintdAndTheSimulatedMachine",
     {"units"},
     std::nullopt,
     9,
     "",
     {"biometrics: the framework could not list its units: WinBioEnumBiometricUnits(8, out, out) "
      "-> ",
      kWithFprintd ? "\nbiometrics: fprintd (net.reactivated.Fprint on the system bus) did not "
                     "answer: install and start it (apt install fprintd); "
                   : "\nbiometrics: this library was built without fprintd, so Linux has no real "
                     "fingerprint units here; ",
      "for a simulated machine instead, give --demo (or set BIOMETRICS_DEMO=1) or --scenario "
      "FILE\n"},
     {"simulated machine:"}},
    {"DemoFromTheEnvironment", {"units"}, std::nullopt, 0, kDemoTable, {}, {}, {}, {}, "1"},
    {"DemoVariableOfZeroAsksForNothing",
     {"units"},
     std::nullopt,
     9,
     "",
     {"biometrics: the framework could not list its units: "},
     {"simulated machine:"},
     {},
     {},
     "0"},
    {"DemoVariableOfAnotherValue",
     {"units"},
     std::nullopt,
     2,
     "",
     {"biometrics: BIOMETRICS_DEMO: expected 1 (the demo machine) or 0, got \"yes\"\n"},
     {},
     {},
     {},
     "yes"},
    {"DemoOptionOverridesTheScenarioVariable",
     {"--demo", "units"},
     Scenario("no-units.json"),
     0,
     kDemoTable,
     {}},
    {"ScenarioVariableOverridesTheDemoVariable",
     {"units"},
     Scenario("cli-units.json"),
     0,
     kScenarioTable,
     {},
     {},
     {},
     {},
     "1"},
    {"DemoAndScenarioOptionsTogether",
     {"--demo", "--scenario", Scenario("cli-units.json"), "units"},
     std::nullopt,
     2,
     "",
     {"biometrics: --demo and --scenario each name a machine: give one of them\n"}},
    {"TouchWithoutASimulatedMachine",
     {"--touch", "finger", "identify"},
     std::nullopt,
     2,
     "",
     {"biometrics: --touch needs the simulated machine: give --demo or --scenario FILE\n"}},
    {"UnitsOfAScenario",
     {"--scenario", Scenario("cli-units.json"), "units"},
     std::nullopt,
     0,
     kScenarioTable,
     {}},
    {"UnitsAsJson",
     {"units", "--json", "--scenario", Scenario("cli-units.json")},
     std::nullopt,
     0,
     kScenarioJson,
     {}},
    {"NoUnitsAsTable",
     {"--scenario", Scenario("no-units.json"), "units"},
     std::nullopt,
     0,
     "No fingerprint units.\n",
     {kNoUnitsError}},
    {"NoUnitsAsJson",
     {"--scenario", Scenario("no-units.json"), "units", "--json"},
     std::nullopt,
     0,
     "[]\n",
     {kNoUnitsError}},
    {"UnitsOfAFailedEnumeration",
     {"--scenario", Scenario("cli-no-framework.json"), "units"},
     std::nullopt,
     9,
     "",
     {"biometrics: the framework could not list its units: WinBioEnumBiometricUnits(8, out, out) "
      "-> 0x8007007E\n"}},
    {"UnitsOfAFailedEnumerationAsJson",
     {"--scenario", Scenario("cli-no-framework.json"), "units", "--json"},
     std::nullopt,
     9,
     "",
     {"biometrics: the framework could not list its units: "}},
    {"ScenarioFromTheEnvironment",
     {"units"},
     Scenario("no-units.json"),
     0,
     "No fingerprint units.\n",
     {kNoUnitsError}},
    {"EmptyScenarioVariableIsUnset",
     {"units"},
     "",
     9,
     "",
     {"biometrics: the framework could not list its units: "},
     {"simulated machine:"}},
    {"ScenarioOptionOverridesTheEnvironment",
     {"--scenario", Scenario("cli-units.json"), "units"},
     Scenario("no-units.json"),
     0,
     kScenarioTable,
     {}},

    // Identification, one outcome per exit code.
    {"IdentifyOnTheDemoMachine",
     {"--demo", "identify"},
     std::nullopt,
     0,
     Status("F_SUCCESS (0)"),
     {}},
    {"IdentifyScriptedTouchesInOrder",
     Identify(Scenario("cli-scripted-touches.json"), {}),
     std::nullopt,
     4,
     Status("F_RETRY (-3)"),
     {}},
    {"IdentifyTimesOutWithoutATouch",
     Identify(Scenario("cli-identify.json"), {}),
     std::nullopt,
     5,
     Status("F_TIMEOUT (-1)"),
     {}},
    {"VerboseShowsTheLibrarysWarnings",
     Verbose(Identify(Scenario("cli-identify.json"), {}), "-v"),
     std::nullopt,
     5,
     Status("F_TIMEOUT (-1)"),
     {"WARN  IdentifyFinger: Biometrics::IdentifyFinger::KestIdentify Timeout: Cancel Session: "
      "Handle: "},
     {"DEBUG"}},
    {"IdentifyCanceledByTheFramework",
     Identify(Scenario("cli-identify-canceled.json"), {}),
     std::nullopt,
     6,
     Status("F_CANCELED (-5)"),
     {}},
    // Only the system account is given the sensor focus: the same machine and touch as a match.
    {"IdentifyAsAnOrdinaryAccount",
     Identify(Scenario("cli-ordinary-account.json"), {}),
     std::nullopt,
     7,
     Status("F_INTERNAL (-2)"),
     {"ERROR IdentifyFinger: Biometrics::KestIdentifyThread WinBioAcquireFocus: Access Denied \n"}},
    {"IdentifyWithoutASession",
     Identify(Scenario("cli-open-session-fails.json"), {}),
     std::nullopt,
     7,
     Status("F_INTERNAL (-2)"),
     {"ERROR IdentifyFinger: Biometrics::IdentifyFinger::KestIdentify WinBioOpenSession failed: "
      "5\n"}},

    // Touches from the command line, on a machine whose console user has fingers 2 and 7 on
    // unit 1 and nothing on unit 2, and whose user ...1002 has finger 1 on unit 1.
    {"TouchOfTheConsoleUser",
     Identify(Scenario("cli-identify.json"), {"finger"}),
     std::nullopt,
     0,
     Status("F_SUCCESS (0)"),
     {}},
    {"TouchWithEveryPart",
     Identify(Scenario("cli-identify.json"), {"finger:S-1-5-21-1-2-3-1001@1#7+500"}),
     std::nullopt,
     0,
     Status("F_SUCCESS (0)"),
     {}},
    {"TouchOfAnotherEnrolledUser",
     Identify(Scenario("cli-identify.json"), {"finger:S-1-5-21-1-2-3-1002"}),
     std::nullopt,
     0,
     Status("F_SUCCESS (0)"),
     {}},
    {"TouchOfAUserNobodyEnrolled",
     Identify(Scenario("cli-identify.json"), {"finger:S-1-5-21-1-2-3-1003"}),
     std::nullopt,
     3,
     Status("F_UNKNOWN_ID (-4)"),
     {}},
    {"TouchOnAUnitWithoutTheUsersFingers",
     Identify(Scenario("cli-identify.json"), {"finger@2"}),
     std::nullopt,
     3,
     Status("F_UNKNOWN_ID (-4)"),
     {}},
    {"TouchOfAFingerNotEnrolled",
     Identify(Scenario("cli-identify.json"), {"finger#3"}),
     std::nullopt,
     3,
     Status("F_UNKNOWN_ID (-4)"),
     {}},
    {"TouchOfAnUnknownFinger",
     Identify(Scenario("cli-identify.json"), {"unknown_finger+20"}),
     std::nullopt,
     3,
     Status("F_UNKNOWN_ID (-4)"),
     {}},
    {"TouchOfAFingerByName",
     Identify(Scenario("cli-identify.json"), {"finger#left-index-finger"}),
     std::nullopt,
     0,
     Status("F_SUCCESS (0)"),
     {}},
    {"TouchOfAFingerByNameNotEnrolled",
     Identify(Scenario("cli-identify.json"), {"finger#left-thumb"}),
     std::nullopt,
     3,
     Status("F_UNKNOWN_ID (-4)"),
     {}},
    {"ScenarioWithFingerNames",
     Identify(Scenario("cli-finger-names.json"), {}),
     std::nullopt,
     0,
     Status("F_SUCCESS (0)"),
     {}},
    {"TouchesLandInTheirOrder",
     Identify(Scenario("cli-identify.json"), {"bad_capture+100", "finger"}),
     std::nullopt,
     4,
     Status("F_RETRY (-3)"),
     {}},

    // Logging and tracing.
    {"TracePrintsTheJournalToStandardError",
     {"--trace", "--scenario", Scenario("cli-identify.json"), "--touch", "finger", "identify"},
     std::nullopt,
     0,
     Status("F_SUCCESS (0)"),
     {"WinBioOpenSession(8, 1, 0, null, 0, null, out) -> 0x0 {session=", "WinBioIdentify(",
      "WinBioCloseSession("}},
    {"TwiceVerboseLogsDebug",
     {"-vv", "--scenario", Scenario("cli-units.json"), "units"},
     std::nullopt,
     0,
     kScenarioTable,
     {"DEBUG Biometrics: Biometrics::Varnik::EnumerateFingerprintUnits "}},
    {"LogConfigFromProperties",
     {"--log-config", ToolsFile("cli-debug.properties"), "--scenario", Scenario("cli-units.json"),
      "units"},
     std::nullopt,
     0,
     kScenarioTable,
     {"properties [Biometrics] DEBUG Biometrics::Varnik::EnumerateFingerprintUnits "},
     {"biometrics: warning"}},
    {"LogConfigFromXml",
     {"--log-config", ToolsFile("cli-debug.xml"), "--scenario", Scenario("cli-units.json"),
      "units"},
     std::nullopt,
     0,
     kScenarioTable,
     {"xml [Biometrics] DEBUG Biometrics::Varnik::EnumerateFingerprintUnits "},
     {"biometrics: warning"}},
    {"LogConfigWithoutAnyAppender",
     {"--log-config", ToolsFile("cli-empty.properties"), "--scenario", Scenario("no-units.json"),
      "units"},
     std::nullopt,
     0,
     "No fingerprint units.\n",
     {NoAppenderWarning(
         ToolsFile("cli-empty.properties"),
         R"(the loggers "Biometrics" and "IdentifyFinger": the library's messages go)")},
     {kNoUnitsError, "log4cxx: "}},
    {"LogConfigOfGarbage",
     {"--log-config", ToolsFile("cli-garbage.properties"), "--demo", "units"},
     std::nullopt,
     0,
     kDemoTable,
     {NoAppenderWarning(
         ToolsFile("cli-garbage.properties"),
         R"(the loggers "Biometrics" and "IdentifyFinger": the library's messages go)")}},
    {"LogConfigForOneLoggerOnly",
     {"--log-config", ToolsFile("cli-biometrics-only.properties"), "--scenario",
      Scenario("no-units.json"), "units"},
     std::nullopt,
     0,
     "No fingerprint units.\n",
     {NoAppenderWarning(ToolsFile("cli-biometrics-only.properties"),
                        R"(the logger "IdentifyFinger": its messages go)"),
      "only [Biometrics] ERROR Biometrics::Varnik::EnumerateFingerprintUnits No Biometric Units "
      "found\n"}},

    // The program itself.
    {"Version", {"--version"}, std::nullopt, 0, VersionText(), {}},
    {"VersionOfTheDemo", {"--demo", "--version"}, std::nullopt, 0, VersionText(true), {}},
    {"UnknownCommandNamesTheClosestOne",
     {"idenitfy"},
     std::nullopt,
     2,
     "",
     {"biometrics: unknown command 'idenitfy'; did you mean 'identify'?\n"}},
    {"UnknownCommandCloseToUnits",
     {"unit", "--json"},
     std::nullopt,
     2,
     "",
     {"biometrics: unknown command 'unit'; did you mean 'units'?\n"}},
    {"ExtraWordAfterTheCommand",
     {"units", "identify"},
     std::nullopt,
     2,
     "",
     {"biometrics: The following argument was not expected: identify\n"},
     {"unknown command"}},
    {"UnknownCommandCloseToNone",
     {"--scenario", Scenario("cli-units.json"), "frobnicate"},
     std::nullopt,
     2,
     "",
     {"biometrics: unknown command 'frobnicate'\n"},
     {"did you mean"}},

    // The doctor: a checklist on standard output and nothing logged; 8 when a check failed.
    {"DoctorOnAMachineWithNobodyLoggedOn",
     {"--scenario", Scenario("nobody-logged-on.json"), "doctor"},
     std::nullopt,
     8,
     kDoctorNobodyLoggedOn,
     {}},
    {"DoctorOnThreeUnits",
     {"doctor", "--scenario", Scenario("discovery-three-units.json")},
     std::nullopt,
     0,
     kDoctorThreeUnits,
     {}},

    // Scenario files: what cannot work, the structural error as for --scenario, and the machine
    // written back.
    {"ScenarioCheckWarnsOfWhatCannotWork",
     {"scenario", "check", Scenario("cli-cannot-work.json")},
     std::nullopt,
     0,
     CannotWork("/enrollments: warning: the enrollment of S-1-5-21-1-2-3-1001 on unit 9: that is "
                "not a fingerprint unit, so the library never asks it about enrollments") +
         CannotWork("/touches/0/unit_id: warning: the machine has no unit 5: the identify answers "
                    "WINBIO_E_UNKNOWN_ID") +
         CannotWork("/touches/1/after_ms: warning: it lands 60000 ms into the identify, when the "
                    "library's 60 000 ms wait has ended: the identification times out first") +
         CannotWork("/touches/2/user: warning: S-1-5-21-1-2-3-1002 has nothing enrolled: the "
                    "identify answers WINBIO_E_UNKNOWN_ID") +
         CannotWork("/touches/4: warning: it is queued behind a touch that repeats, so it never "
                    "lands") +
         CannotWork("a valid scenario, with 5 warnings"),
     {}},
    {"ScenarioCheckReadsItsFileAlone",
     {"scenario", "check", Scenario("full-example.json")},
     Scenario("cli-field-typo.json"),
     0,
     Scenario("full-example.json") + ": a valid scenario\n",
     {}},
    {"ScenarioCheckOfAFieldTypo",
     {"scenario", "check", Scenario("cli-field-typo.json")},
     std::nullopt,
     2,
     "",
     {"biometrics: " + Scenario("cli-field-typo.json") +
      ": /units/0/manufactuer: unknown field \"manufactuer\"; expected one of: "}},
    {"ScenarioCheckOfAMissingFile",
     {"scenario", "check", Scenario("cli-missing.json")},
     std::nullopt,
     2,
     "",
     {"biometrics: " + Scenario("cli-missing.json") + ": No such file or directory"}},
    {"ScenarioCheckWithoutAFile", {"scenario", "check"}, std::nullopt, 2, "", {"FILE is required"}},
    {"ScenarioWithoutACommand",
     {"scenario"},
     std::nullopt,
     2,
     "",
     {"biometrics: a subcommand is required: check or dump\n"
      "biometrics: usage: biometrics scenario SUBCOMMAND ...\n"}},
    {"ScenarioSubcommandMisspelt",
     {"scenario", "chek", "x"},
     std::nullopt,
     2,
     "",
     {"biometrics: unknown subcommand 'chek'; did you mean 'check'?\n"}},
    {"ScenarioDumpOfAScenario",
     {"--scenario", Scenario("no-units.json"), "scenario", "dump"},
     std::nullopt,
     0,
     kNoUnitsDump,
     {}},
    {"ScenarioDumpOfTheEnvironmentsScenario",
     {"scenario", "dump"},
     Scenario("no-units.json"),
     0,
     kNoUnitsDump,
     {}},

    // Bad input: exit 2 with a message naming the problem, and nothing run.
    {"UnknownOption",
     {"--frobnicate", "units"},
     std::nullopt,
     2,
     "",
     {"biometrics: unknown option '--frobnicate'\n"}},
    {"NoCommand",
     {},
     std::nullopt,
     2,
     "",
     {"biometrics: a command is required: units, identify, doctor, scenario, record or serve\n"
      "biometrics: usage: biometrics [OPTIONS] COMMAND ...\n"
      "biometrics: Try 'biometrics --help' for more information.\n"}},
    {"MisspeltOptionOfACommand",
     {"units", "--jsn"},
     std::nullopt,
     2,
     "",
     {"biometrics: unknown option '--jsn'; did you mean '--json'?\n"
      "biometrics: Try 'biometrics units --help' for more information.\n"}},
    {"MisspeltOptionOfTheProgram",
     {"--scenaro", Scenario("cli-units.json"), "units"},
     std::nullopt,
     2,
     "",
     {"biometrics: unknown option '--scenaro'; did you mean '--scenario'?\n"}},
    {"TouchWithUnitsIsWarnedOf",
     {"--demo", "--touch", "finger", "units"},
     std::nullopt,
     0,
     kDemoTable,
     {"biometrics: warning: --touch has no effect on units: only identify uses touches\n"}},
    {"TouchWithTheDoctorIsWarnedOf",
     {"--scenario", Scenario("discovery-three-units.json"), "doctor", "--touch", "finger"},
     std::nullopt,
     0,
     kDoctorThreeUnits,
     {"biometrics: warning: --touch has no effect on doctor: only identify uses touches\n"}},
    {"MissingScenarioFile",
     {"--scenario", Scenario("cli-missing.json"), "units"},
     std::nullopt,
     2,
     "",
     {"biometrics: " + Scenario("cli-missing.json") + ": No such file or directory"}},
    {"EmptyScenarioName",
     {"--scenario", "", "units"},
     std::nullopt,
     2,
     "",
     {"biometrics: --scenario: expected a file name"}},
    {"ScenarioFieldTypo",
     {"--scenario", Scenario("cli-field-typo.json"), "units"},
     std::nullopt,
     2,
     "",
     {"biometrics: " + Scenario("cli-field-typo.json") +
      ": /units/0/manufactuer: unknown field "
      "\"manufactuer\"; expected one of: "}},
    {"BadScenarioInTheEnvironment",
     {"identify"},
     Scenario("cli-field-typo.json"),
     2,
     "",
     {"biometrics: BIOMETRICS_SCENARIO: " + Scenario("cli-field-typo.json") + ": /units/0/"}},
    {"MissingLogConfig",
     {"--log-config", Scenario("cli-missing.properties"), "units"},
     std::nullopt,
     2,
     "",
     {"biometrics: --log-config: File does not exist: " + Scenario("cli-missing.properties")}},
    {"TouchReplacesTheDemoMachinesOwnTouch",
     {"--demo", "--touch", "unknown_finger", "identify"},
     std::nullopt,
     3,
     Status("F_UNKNOWN_ID (-4)"),
     {}},
    BadTouch("TouchOfAnUnknownKind", "thumb",
             "unknown touch kind \"thumb\"; expected finger, bad_capture or unknown_finger"),
    BadTouch("TouchWithoutAKind", "+5",
             "expected a touch kind first: finger, bad_capture or unknown_finger"),
    BadTouch("TouchWithABadUnit", "finger@x",
             "expected a unit id (a decimal number from 1 to 4294967295) after \"@\""),
    BadTouch("TouchWithABlankBeforeTheUnit", "finger@ 1",
             "expected a unit id (a decimal number from 1 to 4294967295) after \"@\""),
    BadTouch("TouchOnUnitZero", "finger@0",
             "expected a unit id (a decimal number from 1 to 4294967295) after \"@\""),
    BadTouch("TouchWithASubFactorTooLarge", "finger#256", kBadSubFactor),
    BadTouch("TouchOfAFingerWithoutItsHand", "finger#thumb", kBadSubFactor),
    BadTouch("TouchWithABadSid", "finger:S-1-5",
             R"(expected a SID such as "S-1-5-21-1-2-3-1001" after ":")"),
    BadTouch("TouchWithNegativeDelay", "finger+-5",
             "expected milliseconds (a decimal number from 0 to 4294967295) after \"+\""),
    BadTouch("TouchWithPartsOutOfOrder", "finger+5@1", kOutOfOrder),
    BadTouch("TouchWithARepeatedPart", "finger@1@2", kOutOfOrder),
    BadTouch("BadCaptureOnAUnit", "bad_capture@1", R"(bad_capture takes only "+MS", not "@")"),
};

class CommandLineTest : public ::testing::TestWithParam<CommandLineCase> {};

TEST_P(CommandLineTest, PrintsAndExitsAsDocumented) {
  const CommandLineCase& row = GetParam();
  ChildProcess child(BIOMETRICS_CLI, row.arguments,
                     Environment(row.scenarioVariable, std::nullopt, row.demoVariable));
  const std::optional<int> exitCode = child.WaitForExit(kRunLimit);
  ASSERT_TRUE(exitCode.has_value()) << "still running; output so far:\n" << child.Output();

  EXPECT_EQ(*exitCode, row.exitCode) << child.Errors();
  EXPECT_EQ(child.Output(), row.output);
  if (row.errors.empty()) {
    EXPECT_EQ(child.Errors(), (RunsOnTheMachine(row.arguments)
                                   ? Notice(row.arguments, row.scenarioVariable, row.demoVariable)
                                   : "") +
                                  (IsIdentify(row.arguments) ? kPrompt : ""));
  }
  for (const std::string& expected : row.errors) {
    EXPECT_NE(child.Errors().find(expected), std::string::npos)
        << "expected in standard error: " << expected << "\nstandard error:\n"
        << child.Errors();
  }
  for (const std::string& unexpected : row.notInErrors) {
    EXPECT_EQ(child.Errors().find(unexpected), std::string::npos)
        << "not expected in standard error: " << unexpected << "\nstandard error:\n"
        << child.Errors();
  }
  if (row.exitCode == 2) {
    std::istringstream lines(child.Errors());
    for (std::string line; std::getline(lines, line);) {
      EXPECT_EQ(line.rfind("biometrics: ", 0), 0U)
          << "an error line without the program's name: " << line;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Cli, CommandLineTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<CommandLineCase>& info) {
                           return info.param.name;
                         });

// Each command's help: the program's options that may follow it, and the exit codes it can give.
TEST(CommandLineHelpTest, ShowsTheProgramsOptionsAndOnlyTheCommandsExitCodes) {
  struct Row {
    std::vector<std::string> arguments;
    std::vector<std::string> shown;
    std::vector<std::string> notShown;
  };
  const std::vector<std::string> programOptions{
      "--scenario FILE", "--demo",     "--touch TOUCH", "--log-config FILE",
      "-v,--verbose",    "--no-color", "--trace"};
  const std::vector<Row> rows = {
      {{"units", "--help"}, {"  9  units:", "  141  "}, {"  3  F_UNKNOWN_ID", "  8  doctor"}},
      {{"identify", "--help"},
       {"  3  F_UNKNOWN_ID", "  7  F_INTERNAL", "  130, 143  "},
       {"  8  doctor", "  9  units"}},
      {{"doctor", "--help"}, {"  8  doctor"}, {"  3  F_UNKNOWN_ID", "  9  units", "130, 143"}},
      {{"scenario", "--help"}, {"  2  bad arguments"}, {"  3  F_UNKNOWN_ID", "  8  doctor"}},
      {{"record", "--help"}, {"  2  bad arguments"}, {"  3  F_UNKNOWN_ID", "  9  units"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.arguments.front());
    ChildProcess child(BIOMETRICS_CLI, row.arguments, Environment());
    const std::optional<int> exitCode = child.WaitForExit(kRunLimit);
    ASSERT_TRUE(exitCode.has_value());
    EXPECT_EQ(*exitCode, 0) << child.Errors();
    std::vector<std::string> shown = programOptions;
    shown.insert(shown.end(), row.shown.begin(), row.shown.end());
    for (const std::string& text : shown) {
      EXPECT_NE(child.Output().find(text), std::string::npos) << text << " in:\n" << child.Output();
    }
    for (const std::string& text : row.notShown) {
      EXPECT_EQ(child.Output().find(text), std::string::npos) << text << " in:\n" << child.Output();
    }
  }
}

// The bash completion: every command, subcommand and option, file names where a file goes.
TEST(CommandLineCompletionTest, KnowsEveryCommandAndCompletesFileNames) {
  struct Row {
    std::string words;  // the last one is being completed
    std::string completions;
  };
  const std::string scenarios = BIOMETRICS_TEST_SCENARIOS;
  const std::vector<Row> rows = {
      {"biometrics ''", "units identify doctor scenario record serve"},
      {"biometrics scenario ''", "check dump"},
      {"biometrics scenario check " + scenarios + "/cli-uni", scenarios + "/cli-units.json"},
      {"biometrics --scenario " + scenarios + "/cli-uni", scenarios + "/cli-units.json"},
      {"biometrics record -o " + scenarios + "/cli-uni", scenarios + "/cli-units.json"},
      {"biometrics --log-config " + scenarios + "/cli-uni", scenarios + "/cli-units.json"},
      {"biometrics units --j", "--json"},
      {"biometrics record --a", "--anonymize"},
      {"biometrics doctor --no", "--no-color"},
      {"biometrics --touch finger#left-ind", "finger#left-index-finger"},
      {"biometrics serve --so", "--socket"},
      {"biometrics serve --socket " + scenarios + "/cli-uni", scenarios + "/cli-units.json"},
      {"biometrics --conn", "--connect"},
      {"biometrics --de", "--demo"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.words);
    const std::string script = "source \"$0\"; COMP_WORDS=(" + row.words +
                               "); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); _biometrics; "
                               "echo \"${COMPREPLY[*]}\"";
    ChildProcess shell("/bin/bash",
                       {"-c", script, BIOMETRICS_TEST_TOOLS "/../../tools/completion/biometrics"},
                       Environment());
    const std::optional<int> exitCode = shell.WaitForExit(kRunLimit);
    ASSERT_TRUE(exitCode.has_value());
    EXPECT_EQ(*exitCode, 0) << shell.Errors();
    EXPECT_EQ(shell.Output(), row.completions + "\n") << shell.Errors();
  }
}

// The doctor's report as JSON, read back as a host's script would read it.
struct DoctorJsonCase {
  std::string name;
  std::string scenario;
  int exitCode;
  bool ready;
  nlohmann::json consoleUser;
  std::vector<std::string> checks;  // "check name outcome call code" per check
};

void PrintTo(const DoctorJsonCase& row, std::ostream* out) { *out << row.name; }

class DoctorJsonTest : public ::testing::TestWithParam<DoctorJsonCase> {};

TEST_P(DoctorJsonTest, PrintsTheReportAsOneObject) {
  const DoctorJsonCase& row = GetParam();
  ChildProcess child(BIOMETRICS_CLI,
                     {"doctor", "--json", "--scenario", Scenario(row.scenario.c_str())},
                     {{"BIOMETRICS_SCENARIO", std::nullopt}});
  const std::optional<int> exitCode = child.WaitForExit(kRunLimit);
  ASSERT_TRUE(exitCode.has_value()) << "still running; output so far:\n" << child.Output();
  EXPECT_EQ(*exitCode, row.exitCode) << child.Errors();
  EXPECT_EQ(child.Errors(), Notice({"--scenario", Scenario(row.scenario.c_str())}));

  const nlohmann::json report = nlohmann::json::parse(child.Output());
  EXPECT_EQ(report.at("ready"), row.ready);
  EXPECT_EQ(report.at("console_user"), row.consoleUser);
  std::vector<std::string> checks;
  for (const nlohmann::json& check : report.at("checks")) {
    std::string line = check.at("check").get<std::string>() + " " +
                       check.at("name").get<std::string>() + " " +
                       check.at("outcome").get<std::string>();
    if (!check.at("call").is_null()) {
      line += " " + check.at("call").get<std::string>() + " " + check.at("code").get<std::string>();
    }
    if (check.contains("logged_as")) {
      line += " " + check.at("logged_as").get<std::string>();
    }
    if (check.contains("unit")) {
      for (const nlohmann::json& finger : check.at("unit").at("enrolled")) {
        line += " " + finger.at("finger").get<std::string>();
      }
    }
    checks.push_back(line);
  }
  EXPECT_EQ(checks, row.checks);
}

INSTANTIATE_TEST_SUITE_P(
    Cli, DoctorJsonTest,
    ::testing::Values(
        DoctorJsonCase{
            "NobodyLoggedOn",
            "nobody-logged-on.json",
            8,
            false,
            nullptr,
            {"backend backend ok", "framework framework ok WinBioEnumBiometricUnits 0x0",
             "units fingerprint units ok WinBioEnumBiometricUnits 0x0",
             "console_session console session ok WTSGetActiveConsoleSessionId 1",
             "user_token console user's token failed WTSQueryUserToken 1008 0x800703F0",
             "user_sid console user's SID skipped", "unit unit 1 skipped WinBioOpenSession 0x0",
             "identification identification ok WaitForSingleObject 0",
             "focus sensor focus ok WinBioAcquireFocus 0x0"}},
        DoctorJsonCase{"EnrolledOnTheSecondOfThreeUnits",
                       "discovery-three-units.json",
                       0,
                       true,
                       "S-1-5-21-1-2-3-1001",
                       {"backend backend ok", "framework framework ok WinBioEnumBiometricUnits 0x0",
                        "units fingerprint units ok WinBioEnumBiometricUnits 0x0",
                        "console_session console session ok WTSGetActiveConsoleSessionId 1",
                        "user_token console user's token ok WTSQueryUserToken 1",
                        "user_sid console user's SID ok GetLengthSid 28",
                        "unit unit 11 warning WinBioEnumEnrollments 0x80098003",
                        "unit unit 22 ok WinBioEnumEnrollments 0x0 right thumb left thumb",
                        "unit unit 33 warning WinBioEnumEnrollments 0x0",
                        "identification identification ok WaitForSingleObject 0",
                        "focus sensor focus ok WinBioAcquireFocus 0x0"}}),
    [](const ::testing::TestParamInfo<DoctorJsonCase>& info) { return info.param.name; });

// --- identify --json ---------------------------------------------------------------------------

struct JsonCase {
  std::string name;
  std::vector<std::string> arguments;
  int exitCode;
  nlohmann::json expected;  // the object without "elapsed_ms", which varies
  int minimumElapsedMs = 0;
};

void PrintTo(const JsonCase& row, std::ostream* out) { *out << row.name; }

std::vector<std::string> Json(std::vector<std::string> arguments) {
  arguments.emplace_back("--json");
  return arguments;
}

const std::vector<JsonCase> kJsonCases = {
    // The demo machine's touch lands two seconds in, in real time.
    {"MatchOnTheDemoMachine",
     {"--demo", "identify", "--json"},
     0,
     {{"status", "F_SUCCESS"},
      {"value", 0},
      {"match",
       {{"unit_id", 1},
        {"user", "S-1-5-21-3623811015-3361044348-30300820-1013"},
        {"subfactor", 2}}}},
     1900},
    {"MatchOfTheTouchGiven",
     Json(Identify(Scenario("cli-identify.json"), {"finger:S-1-5-21-1-2-3-1001@1#7+500"})),
     0,
     {{"status", "F_SUCCESS"},
      {"value", 0},
      {"match", {{"unit_id", 1}, {"user", "S-1-5-21-1-2-3-1001"}, {"subfactor", 7}}}}},
    {"BadCaptureWithItsRejectDetail",
     Json(Identify(Scenario("cli-scripted-touches.json"), {})),
     4,
     {{"status", "F_RETRY"}, {"value", -3}, {"reject_detail", 4}}},
    {"UnknownFingerWithoutAMatch",
     Json(Identify(Scenario("cli-identify.json"), {"unknown_finger"})),
     3,
     {{"status", "F_UNKNOWN_ID"}, {"value", -4}}},
    {"TimeOut",
     Json(Identify(Scenario("cli-identify.json"), {})),
     5,
     {{"status", "F_TIMEOUT"}, {"value", -1}}},
};

class CommandLineJsonTest : public ::testing::TestWithParam<JsonCase> {};

TEST_P(CommandLineJsonTest, PrintsOneObjectOnStandardOutput) {
  const JsonCase& row = GetParam();
  ChildProcess child(BIOMETRICS_CLI, row.arguments, Environment());
  const std::optional<int> exitCode = child.WaitForExit(kRunLimit);
  ASSERT_TRUE(exitCode.has_value()) << "still running; output so far:\n" << child.Output();
  EXPECT_EQ(*exitCode, row.exitCode) << child.Errors();
  EXPECT_EQ(child.Errors().rfind(Notice(row.arguments) + kPrompt, 0), 0U) << child.Errors();

  nlohmann::json object = nlohmann::json::parse(child.Output());  // one value, or it throws
  ASSERT_TRUE(object.is_object()) << child.Output();
  ASSERT_TRUE(object.contains("elapsed_ms") && object["elapsed_ms"].is_number_unsigned())
      << child.Output();
  EXPECT_GE(object["elapsed_ms"].get<int>(), row.minimumElapsedMs);
  object.erase("elapsed_ms");
  EXPECT_EQ(object, row.expected);
}

INSTANTIATE_TEST_SUITE_P(Cli, CommandLineJsonTest, ::testing::ValuesIn(kJsonCases),
                         [](const ::testing::TestParamInfo<JsonCase>& info) {
                           return info.param.name;
                         });

// --- Standard output that cannot be written ----------------------------------------------------

struct WriteFailureCase {
  std::string name;
  std::vector<std::string> arguments;
  ChildSetup::Output output;
  std::string errors;  // all of standard error
  bool inputClosed = false;
};

void PrintTo(const WriteFailureCase& row, std::ostream* out) { *out << row.name; }

const std::string kFull = "biometrics: cannot write to standard output: No space left on device\n";
const std::string kClosed = "biometrics: cannot write to standard output: Bad file descriptor\n";

const std::vector<WriteFailureCase> kWriteFailureCases = {
    {"UnitsToAFullDevice", {"--demo", "units"}, ChildSetup::Output::File, kFull},
    {"IdentifyToAFullDevice", Identify(Scenario("cli-identify.json"), {"finger"}),
     ChildSetup::Output::File, kPrompt + kFull},
    {"VersionToAFullDevice", {"--version"}, ChildSetup::Output::File, kFull},
    {"UnitsToAClosedOutput", {"--demo", "units", "--json"}, ChildSetup::Output::Closed, kClosed},
    {"IdentifyToAClosedOutput", Identify(Scenario("cli-identify.json"), {"finger"}),
     ChildSetup::Output::Closed, kPrompt + kClosed},
    {"HelpToAClosedOutput", {"--help"}, ChildSetup::Output::Closed, kClosed},
    // With descriptors 0 and 1 free, the console's own pipe must not take them.
    {"IdentifyWithInputAndOutputClosed", Identify(Scenario("cli-identify.json"), {"finger"}),
     ChildSetup::Output::Closed, kPrompt + kClosed, true},
};

class CommandLineWriteFailureTest : public ::testing::TestWithParam<WriteFailureCase> {};

TEST_P(CommandLineWriteFailureTest, IsAnErrorWithExitCodeOne) {
  const WriteFailureCase& row = GetParam();
  ChildSetup setup;
  setup.output = row.output;
  setup.outputFile = "/dev/full";
  setup.inputClosed = row.inputClosed;
  ChildProcess child(BIOMETRICS_CLI, row.arguments, Environment(), setup);
  const std::optional<int> exitCode = child.WaitForExit(kRunLimit);
  ASSERT_TRUE(exitCode.has_value());
  EXPECT_EQ(*exitCode, 1);
  EXPECT_EQ(child.Errors(),
            (RunsOnTheMachine(row.arguments) ? Notice(row.arguments) : "") + row.errors);
}

INSTANTIATE_TEST_SUITE_P(Cli, CommandLineWriteFailureTest, ::testing::ValuesIn(kWriteFailureCases),
                         [](const ::testing::TestParamInfo<WriteFailureCase>& info) {
                           return info.param.name;
                         });

// --- Signals and a reader that goes ------------------------------------------------------------

// --- Inputs that would hang the host or exhaust its memory -------------------------------------

// Made for one test: a pipe nobody writes to, and files past each limit. Rows name them by the
// keys of Paths(); every string of a row has each key replaced by its path.
class HostileInputs {
 public:
  HostileInputs()
      : mDirectory(std::filesystem::path(::testing::TempDir()) /
                   ("hostile-inputs-" + std::to_string(getpid()))) {
    std::filesystem::create_directories(mDirectory);
    const std::string fifo = (mDirectory / "pipe.json").string();
    EXPECT_EQ(mkfifo(fifo.c_str(), 0600), 0) << fifo;
    mPaths = {
        {"{pipe}", fifo},
        {"{huge}", Write("huge.json", "{}" + std::string(std::size_t{16} << 20U, ' '))},
        {"{deep}", Write("deep.json", std::string(std::size_t{1} << 20U, '['))},
        {"{never-ending-clock}", Write("never-ending-clock.json", R"({"clock_scale": 1e300})")},
        {"{binary-config}", Write("binary.properties", Binary())},
        {"{huge-config}", Write("huge.properties", Repeat("log4j.rootLogger=WARN\n",
                                                          (std::size_t{64} << 10U) / 21 + 1))},
        {"{pipe-folder}", Folder("pipe-folder")},
        {"{zero-folder}", Folder("zero-folder")},
    };
    const std::string pipeConfig = (mDirectory / "pipe-folder" / "log4cxx.properties").string();
    EXPECT_EQ(mkfifo(pipeConfig.c_str(), 0600), 0) << pipeConfig;
    std::filesystem::create_symlink("/dev/zero", mDirectory / "zero-folder" / "log4j.xml");
  }
  ~HostileInputs() {
    std::error_code ignored;
    std::filesystem::remove_all(mDirectory, ignored);
  }
  HostileInputs(const HostileInputs&) = delete;
  HostileInputs& operator=(const HostileInputs&) = delete;
  HostileInputs(HostileInputs&&) = delete;
  HostileInputs& operator=(HostileInputs&&) = delete;

  [[nodiscard]] std::string Expand(std::string text) const {
    for (const auto& [key, path] : mPaths) {
      for (std::size_t at = text.find(key); at != std::string::npos; at = text.find(key, at)) {
        text.replace(at, key.size(), path);
        at += path.size();
      }
    }
    return text;
  }

 private:
  static std::string Repeat(const std::string& piece, std::size_t times) {
    std::string text;
    for (std::size_t index = 0; index < times; ++index) {
      text += piece;
    }
    return text;
  }

  // Every byte value, as in any binary: a NUL among them.
  static std::string Binary() {
    std::string bytes;
    for (int round = 0; round < 16; ++round) {
      for (int value = 0; value < 256; ++value) {
        bytes.push_back(static_cast<char>(value));
      }
    }
    return bytes;
  }

  std::string Folder(const char* name) const {
    std::filesystem::create_directories(mDirectory / name);
    return (mDirectory / name).string();
  }

  std::string Write(const char* name, const std::string& text) const {
    const std::filesystem::path file = mDirectory / name;
    std::ofstream(file, std::ios::binary) << text;
    return file.string();
  }

  std::filesystem::path mDirectory;
  std::map<std::string, std::string> mPaths;
};

const std::string kNotRegular = ": a regular file, not a directory, pipe or device";

CommandLineCase Hostile(std::string name, std::vector<std::string> arguments,
                        std::optional<std::string> scenarioVariable, std::string error) {
  return {std::move(name),   std::move(arguments), std::move(scenarioVariable), 2, "",
          {std::move(error)}};
}

CommandLineCase HostileOwn(std::string name, std::optional<std::string> logVariable,
                           std::string workingDirectory, std::string error) {
  CommandLineCase row = Hostile(std::move(name), {"units"}, std::nullopt, std::move(error));
  row.logVariable = std::move(logVariable);
  row.workingDirectory = std::move(workingDirectory);
  return row;
}

const std::vector<CommandLineCase> kHostileCases = {
    Hostile("PipeAsScenario", {"--scenario", "{pipe}", "units"}, std::nullopt,
            "biometrics: {pipe}" + kNotRegular),
    Hostile("PipeInTheEnvironment", {"identify"}, "{pipe}",
            "biometrics: BIOMETRICS_SCENARIO: {pipe}" + kNotRegular),
    Hostile("PipeAsLogConfig", {"--log-config", "{pipe}", "units"}, std::nullopt,
            "biometrics: --log-config: \"{pipe}\" is not a regular file"),
    Hostile("ZeroDeviceAsScenario", {"--scenario", "/dev/zero", "units"}, std::nullopt,
            "biometrics: /dev/zero" + kNotRegular),
    Hostile("RandomDeviceAsScenario", {"--scenario", "/dev/urandom", "identify"}, std::nullopt,
            "biometrics: /dev/urandom" + kNotRegular),
    Hostile("ZeroDeviceInTheEnvironment", {"units"}, "/dev/zero",
            "biometrics: BIOMETRICS_SCENARIO: /dev/zero" + kNotRegular),
    Hostile("RandomDeviceInTheEnvironment", {"identify"}, "/dev/urandom",
            "biometrics: BIOMETRICS_SCENARIO: /dev/urandom" + kNotRegular),
    Hostile("ZeroDeviceAsLogConfig", {"--log-config", "/dev/zero", "units"}, std::nullopt,
            "biometrics: --log-config: \"/dev/zero\" is not a regular file"),
    Hostile("RandomDeviceAsLogConfig", {"--log-config", "/dev/urandom", "units"}, std::nullopt,
            "biometrics: --log-config: \"/dev/urandom\" is not a regular file"),
    Hostile("ScenarioPast16MiB", {"--scenario", "{huge}", "units"}, std::nullopt,
            "biometrics: {huge}: a scenario of at most 16 MiB"),
    Hostile("DeeplyNestedScenario", {"--scenario", "{deep}", "units"}, std::nullopt,
            "biometrics: {deep}: /0/0/0/0/0/0/0/0/0/0/0/0/0/0/0/0: at most 16 levels of nested "
            "arrays and objects"),
    Hostile("ClockThatNeverEndsAWait", {"--scenario", "{never-ending-clock}", "identify"},
            std::nullopt,
            "biometrics: {never-ending-clock}: /clock_scale: a number greater than 0 and at most "
            "1440"),
    Hostile("BinaryLogConfig", {"--log-config", "{binary-config}", "units"}, std::nullopt,
            "biometrics: --log-config: \"{binary-config}\" is not text: it holds a NUL byte"),
    Hostile("LogConfigPast64KiB", {"--log-config", "{huge-config}", "units"}, std::nullopt,
            "biometrics: --log-config: \"{huge-config}\" is larger than 64 KiB"),
    // log4cxx's own search gets the same checks, before log4cxx reads anything.
    HostileOwn("PipeInLog4cxxConfiguration", "{pipe}", "",
               "biometrics: LOG4CXX_CONFIGURATION: \"{pipe}\" is not a regular file"),
    HostileOwn("ZeroDeviceInLog4cxxConfiguration", "/dev/zero", "",
               "biometrics: LOG4CXX_CONFIGURATION: \"/dev/zero\" is not a regular file"),
    HostileOwn("PipeInTheWorkingFolder", std::nullopt, "{pipe-folder}",
               "biometrics: log4cxx's configuration: \"log4cxx.properties\" is not a regular file"),
    HostileOwn("ZeroDeviceInTheWorkingFolder", std::nullopt, "{zero-folder}",
               "biometrics: log4cxx's configuration: \"log4j.xml\" is not a regular file"),
};

class CommandLineHostileInputTest : public ::testing::TestWithParam<CommandLineCase> {};

// Each ends at once, with exit 2 and a message that names the input; none is read to its end.
TEST_P(CommandLineHostileInputTest, IsRefusedAtOnce) {
  const HostileInputs inputs;
  const CommandLineCase& row = GetParam();
  std::vector<std::string> arguments;
  for (const std::string& argument : row.arguments) {
    arguments.push_back(inputs.Expand(argument));
  }
  std::optional<std::string> variable;
  if (row.scenarioVariable) {
    variable = inputs.Expand(*row.scenarioVariable);
  }
  std::optional<std::string> logVariable;
  if (row.logVariable) {
    logVariable = inputs.Expand(*row.logVariable);
  }
  ChildSetup setup;
  setup.workingDirectory = inputs.Expand(row.workingDirectory);
  ChildProcess child(BIOMETRICS_CLI, arguments, Environment(variable, logVariable), setup);
  const std::optional<int> exitCode = child.WaitForExit(kRunLimit);
  ASSERT_TRUE(exitCode.has_value()) << "still running; output so far:\n" << child.Output();

  EXPECT_EQ(*exitCode, row.exitCode) << child.Errors();
  EXPECT_EQ(child.Output(), row.output);
  EXPECT_EQ(child.Errors(), inputs.Expand(row.errors.at(0)) + "\n");
}

INSTANTIATE_TEST_SUITE_P(Cli, CommandLineHostileInputTest, ::testing::ValuesIn(kHostileCases),
                         [](const ::testing::TestParamInfo<CommandLineCase>& info) {
                           return info.param.name;
                         });

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define BIOMETRICS_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define BIOMETRICS_TEST_SANITIZED 1
#endif
#endif

// Under an address-space limit that the host starts in but a scenario of one 16 MiB text does not
// fit, loading runs out of memory: a bad input file like any other.
TEST(CommandLineOutOfMemory, IsABadInputThatNamesTheFile) {
#ifdef BIOMETRICS_TEST_SANITIZED
  GTEST_SKIP() << "a sanitizer's own memory does not fit under an address-space limit";
#endif
  const std::string prlimit = "/usr/bin/prlimit";
  if (!std::filesystem::exists(prlimit)) {
    GTEST_SKIP() << prlimit << " (util-linux) is missing";
  }
  const std::filesystem::path file =
      std::filesystem::path(::testing::TempDir()) / ("one-long-text-" + std::to_string(getpid()));
  std::ofstream(file) << R"({"units": [{"model": ")"
                      << std::string((std::size_t{16} << 20U) - 64, 'm') << R"("}]})";
  const std::string limit = "--as=" + std::to_string(std::size_t{48} << 20U);
  struct Row {
    const char* name;
    std::string scenario;
    int exitCode;
    std::string errors;
  };
  const std::vector<Row> rows = {
      {"the host itself fits", Scenario("two-units.json"), 0,
       Notice({"--scenario", Scenario("two-units.json")})},
      {"its scenario does not", file.string(), 2,
       "biometrics: " + file.string() + ": out of memory while loading\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ChildProcess child(prlimit, {limit, BIOMETRICS_CLI, "--scenario", row.scenario, "units"},
                       Environment());
    const std::optional<int> exitCode = child.WaitForExit(kRunLimit);
    ASSERT_TRUE(exitCode.has_value()) << "still running";
    EXPECT_EQ(*exitCode, row.exitCode) << child.Errors();
    EXPECT_EQ(child.Errors(), row.errors);
  }
  std::filesystem::remove(file);
}

struct SignalCase {
  const char* name;
  int signal;
};

void PrintTo(const SignalCase& row, std::ostream* out) { *out << row.name; }

// A cancel that comes before the framework's identify call has started is lost. The worker's
// DEBUG line just before that call is the nearest sign of it; and, as a user would, a second
// signal follows when the first did not end the run.
constexpr std::chrono::milliseconds kBeforeTryingAgain = 1s;
const std::string kIdentifyStarts =
    "Biometrics::KestIdentifyThread WinBioIdentify: Session Handle: ";

const std::regex kCancelFailed(
    R"(biometrics: the cancel failed: WinBioCancel\(\d+\) -> 0x80004005\n)");

std::size_t CancelFailures(const std::string& errors) {
  return static_cast<std::size_t>(std::distance(
      std::sregex_iterator(errors.begin(), errors.end(), kCancelFailed), std::sregex_iterator()));
}

class CommandLineSignalTest : public ::testing::TestWithParam<SignalCase> {};

TEST_P(CommandLineSignalTest, CancelsPrintsTheResultAndEndsByTheSignal) {
  const int signal = GetParam().signal;
  ChildProcess child(BIOMETRICS_CLI, Verbose(Identify(Scenario("cli-waits.json"), {})),
                     Environment());
  ASSERT_TRUE(child.WaitForErrors(kIdentifyStarts, kRunLimit)) << child.Errors();

  child.Signal(signal);
  std::optional<int> exitCode = child.WaitForExit(kBeforeTryingAgain);
  if (!exitCode) {
    child.Signal(signal);
    exitCode = child.WaitForExit(kRunLimit);
  }
  ASSERT_TRUE(exitCode.has_value()) << "still running; output so far:\n" << child.Output();

  EXPECT_EQ(*exitCode, 128 + signal) << child.Errors();
  EXPECT_EQ(child.Output(), Status("F_CANCELED (-5)"));
  EXPECT_NE(child.Errors().find(kCancelWarning), std::string::npos) << child.Errors();
}

// Every cancel fails here, so the identification goes on: each of the first two signals is one
// more cancel, said to have failed, and the third ends the process at once, without a result.
TEST_P(CommandLineSignalTest, ThirdSignalEndsTheProcessAtOnce) {
  const int signal = GetParam().signal;
  ChildProcess child(BIOMETRICS_CLI, Identify(Scenario("cli-cancel-fails.json"), {}),
                     Environment());
  ASSERT_TRUE(child.WaitForErrors(kPrompt, kRunLimit)) << child.Errors();

  for (std::size_t sent = 1; sent <= 2; ++sent) {
    child.Signal(signal);
    ASSERT_TRUE(child.WaitForErrors("biometrics: the cancel failed: ", kRunLimit, sent))
        << child.Errors();
  }
  ASSERT_FALSE(child.WaitForExit(100ms).has_value()) << child.Errors();
  child.Signal(signal);
  const std::optional<int> exitCode = child.WaitForExit(kRunLimit);
  ASSERT_TRUE(exitCode.has_value());

  EXPECT_EQ(*exitCode, 128 + signal) << child.Errors();
  EXPECT_EQ(child.Output(), "");
  EXPECT_EQ(CancelFailures(child.Errors()), 2U) << child.Errors();
}

// The first signal says how the process ends, whichever comes after it.
TEST(CommandLineSignalOrderTest, FirstSignalDecidesHowTheProcessEnds) {
  ChildProcess child(BIOMETRICS_CLI, Identify(Scenario("cli-cancel-fails.json"), {}),
                     Environment());
  ASSERT_TRUE(child.WaitForErrors(kPrompt, kRunLimit)) << child.Errors();
  const std::vector<int> signals{SIGINT, SIGTERM};
  for (std::size_t sent = 1; sent <= signals.size(); ++sent) {
    child.Signal(signals[sent - 1]);
    ASSERT_TRUE(child.WaitForErrors("biometrics: the cancel failed: ", kRunLimit, sent))
        << child.Errors();
  }
  child.Signal(SIGTERM);
  const std::optional<int> exitCode = child.WaitForExit(kRunLimit);
  ASSERT_TRUE(exitCode.has_value());
  EXPECT_EQ(*exitCode, 128 + SIGINT) << child.Errors();
}

// How many runs CtrlCAtAnyMomentCancels makes: BIOMETRICS_CLI_CTRL_C_RUNS, else a few for CI.
std::size_t CtrlCRuns() {
  // NOLINTNEXTLINE(concurrency-mt-unsafe): nothing in the test sets the environment
  const char* runs = std::getenv("BIOMETRICS_CLI_CTRL_C_RUNS");
  return runs != nullptr && *runs != '\0' ? std::stoul(runs) : 10;
}

// A cancel that comes before the framework's identify has started is lost; one Ctrl-C must
// cancel all the same, at whatever moment of the first 20 ms after the prompt it comes.
TEST(CommandLineSignalTimingTest, CtrlCAtAnyMomentCancels) {
  std::random_device seeds;
  const unsigned seed = seeds();
  std::mt19937 random(seed);
  // Half the runs in the first 0.1 ms, where a fast machine's identify starts.
  std::uniform_int_distribution<int> early(0, 100);
  std::uniform_int_distribution<int> any(0, 20000);
  ChildSetup setup;
  setup.errorsOnTerminal = true;
  const std::size_t runs = CtrlCRuns();
  for (std::size_t run = 0; run < runs; ++run) {
    const auto delay = std::chrono::microseconds(run % 2 == 0 ? early(random) : any(random));
    SCOPED_TRACE("run " + std::to_string(run) + " of seed " + std::to_string(seed) + ": after " +
                 std::to_string(delay.count()) + " us");
    ChildProcess child(BIOMETRICS_CLI, Identify(Scenario("cli-waits.json"), {}), Environment(),
                       setup);
    // The terminal ends the line with "\r\n".
    ASSERT_TRUE(child.WaitForErrors("Touch a fingerprint reader", kRunLimit)) << child.Errors();
    std::this_thread::sleep_for(delay);
    child.Signal(SIGINT);
    const std::optional<int> exitCode = child.WaitForExit(10s);
    ASSERT_TRUE(exitCode.has_value()) << "the Ctrl-C was lost:\n" << child.Errors();
    EXPECT_EQ(*exitCode, 128 + SIGINT) << child.Errors();
    EXPECT_EQ(child.Output(), Status("F_CANCELED (-5)"));
    EXPECT_EQ(child.Errors().find("the cancel failed"), std::string::npos) << child.Errors();
    // The user's own Ctrl-C is no news to them: the library's warning of it shows with -v only.
    EXPECT_EQ(child.Errors().find("WARN"), std::string::npos) << child.Errors();
  }
}

INSTANTIATE_TEST_SUITE_P(Cli, CommandLineSignalTest,
                         ::testing::Values(SignalCase{"Interrupt", SIGINT},
                                           SignalCase{"Terminate", SIGTERM}),
                         [](const ::testing::TestParamInfo<SignalCase>& info) {
                           return std::string(info.param.name);
                         });

// Ctrl-C at a terminal reaches the whole foreground group: here a shell running identify in a
// loop. Bash ends its loop only when its child ended by SIGINT, not when it merely exited.
TEST(CommandLineShellTest, CtrlCStopsALoopOfIdentifications) {
  const std::string loop =
      "for i in 1 2 3; do \"$0\" -vv --scenario \"$1\" identify; echo \"after $i\"; done";
  ChildProcess shell("/bin/bash", {"-c", loop, BIOMETRICS_CLI, Scenario("cli-waits.json")},
                     Environment());
  ASSERT_TRUE(shell.WaitForErrors(kIdentifyStarts, kRunLimit)) << shell.Errors();

  shell.SignalGroup(SIGINT);
  std::optional<int> exitCode = shell.WaitForExit(kBeforeTryingAgain);
  if (!exitCode) {
    shell.SignalGroup(SIGINT);
    exitCode = shell.WaitForExit(kRunLimit);
  }
  ASSERT_TRUE(exitCode.has_value()) << "still running; output so far:\n" << shell.Output();

  EXPECT_EQ(*exitCode, 128 + SIGINT) << shell.Errors();
  EXPECT_EQ(shell.Output(), Status("F_CANCELED (-5)"));
}

// `biometrics identify | head -c0`: the reader goes at once, and the run ends soon after, well
// before the machine's 60 s, ending by SIGPIPE as a writer to such a pipe does.
TEST(CommandLineReaderTest, ReaderThatGoesEndsTheRun) {
  ChildProcess child(BIOMETRICS_CLI, Verbose(Identify(Scenario("cli-waits.json"), {}), "-v"),
                     Environment());
  ASSERT_TRUE(child.WaitForErrors(kPrompt, kRunLimit)) << child.Errors();

  child.CloseOutput();
  const std::optional<int> exitCode = child.WaitForExit(20s);
  ASSERT_TRUE(exitCode.has_value()) << "still running after 20 s:\n" << child.Errors();

  EXPECT_EQ(*exitCode, 128 + SIGPIPE) << child.Errors();
  EXPECT_NE(child.Errors().find(kCancelWarning), std::string::npos) << child.Errors();
  EXPECT_EQ(child.Errors().find("biometrics: cannot write"), std::string::npos) << child.Errors();
}

// --- A terminal ---------------------------------------------------------------------------------

// What a terminal shows for `text`: a carriage return goes back to the start of the line and what
// follows overwrites it. Trailing blanks are dropped.
std::vector<std::string> Screen(const std::string& text) {
  std::vector<std::string> lines(1);
  std::size_t column = 0;
  for (const char c : text) {
    if (c == '\r') {
      column = 0;
    } else if (c == '\n') {
      lines.emplace_back();
      column = 0;
    } else {
      std::string& line = lines.back();
      if (column < line.size()) {
        line[column] = c;
      } else {
        line.push_back(c);
      }
      ++column;
    }
  }
  for (std::string& line : lines) {
    line.erase(line.find_last_not_of(' ') + 1);
  }
  return lines;
}

std::vector<int> CountdownValues(const std::string& text) {
  static const std::regex kLeft(R"((\d+) s left)");
  std::vector<int> values;
  for (auto match = std::sregex_iterator(text.begin(), text.end(), kLeft);
       match != std::sregex_iterator(); ++match) {
    values.push_back(std::stoi((*match)[1]));
  }
  return values;
}

// The machine's clock runs 50 times as fast here: the 60 s pass in 1.2 s, and so does the
// countdown. The library's time-out warning comes while the countdown is shown.
TEST(CommandLineTerminalTest, CountdownFollowsTheMachineAndMakesWayForLogLines) {
  ChildSetup setup;
  setup.errorsOnTerminal = true;
  ChildProcess child(BIOMETRICS_CLI, Verbose(Identify(Scenario("cli-countdown.json"), {}), "-v"),
                     Environment(), setup);
  const std::optional<int> exitCode = child.WaitForExit(kRunLimit);
  ASSERT_TRUE(exitCode.has_value());
  EXPECT_EQ(*exitCode, 5) << child.Errors();
  EXPECT_EQ(child.Output(), Status("F_TIMEOUT (-1)"));

  const std::vector<std::string> expected{
      "biometrics: simulated machine: " + Scenario("cli-countdown.json"),
      "Touch a fingerprint reader",
      "WARN  IdentifyFinger: Biometrics::IdentifyFinger::KestIdentify Timeout: Cancel Session: "
      "Handle: 1",
      ""};
  EXPECT_EQ(Screen(child.Errors()), expected) << child.Errors();
  const std::vector<int> shown = CountdownValues(child.Errors());
  ASSERT_FALSE(shown.empty()) << child.Errors();
  EXPECT_EQ(shown.front(), 60);
  EXPECT_LT(*std::min_element(shown.begin(), shown.end()), 30) << child.Errors();
}

// --log-config is checked and handed to log4cxx as one open file: a pipe renamed into its place
// after the check would block the host, here read as an empty configuration instead.
TEST(CommandLineFileRace, LogConfigIsTheFileThatWasChecked) {
  const std::filesystem::path folder =
      std::filesystem::path(::testing::TempDir()) / ("log-config-race-" + std::to_string(getpid()));
  std::filesystem::create_directories(folder);
  const std::string target = (folder / "race.properties").string();
  std::ifstream config(ToolsFile("cli-debug.properties"), std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(config)),
                         std::istreambuf_iterator<char>());
  const std::string refused =
      "biometrics: --log-config: \"" + target + "\" is not a regular file\n";
  std::size_t unexpected = 0;
  std::string first;
  {
    const PipeSwappedIn swapped(folder, target, text);
    const std::size_t runs = FileRaceRuns(60);
    for (std::size_t run = 0; run < runs; ++run) {
      ChildProcess child(BIOMETRICS_CLI,
                         {"--log-config", target, "--scenario", Scenario("no-units.json"), "units"},
                         Environment());
      const std::optional<int> exitCode = child.WaitForExit(kRunLimit);
      ASSERT_TRUE(exitCode.has_value()) << "still running";
      const bool configured =
          *exitCode == 0 &&
          child.Errors().find("properties [Biometrics] ERROR") != std::string::npos;
      if (!configured && !(*exitCode == 2 && child.Errors() == refused) && unexpected++ == 0) {
        first = "exit " + std::to_string(*exitCode) + ":\n" + child.Errors();
      }
    }
  }
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
  EXPECT_EQ(unexpected, 0U) << "the first: " << first;
}

// --- A logging configuration of log4cxx's own ----------------------------------------------------

struct OwnConfigurationCase {
  std::string name;
  std::string file;               // in tests/tools
  bool fromTheEnvironment;        // LOG4CXX_CONFIGURATION, else the working folder
  std::string workingFolderName;  // its name there
  std::string line;               // the library's error line in the file's layout
  std::string warning = {};       // the host's warning of a logger left without; none: no warning
};

void PrintTo(const OwnConfigurationCase& row, std::ostream* out) { *out << row.name; }

const std::vector<OwnConfigurationCase> kOwnConfigurationCases = {
    {"PropertiesFromTheEnvironment", "cli-debug.properties", true, "",
     "properties [Biometrics] ERROR Biometrics::Varnik::EnumerateFingerprintUnits No Biometric "
     "Units found\n"},
    {"PropertiesInTheWorkingFolder", "cli-debug.properties", false, "log4cxx.properties",
     "properties [Biometrics] ERROR Biometrics::Varnik::EnumerateFingerprintUnits No Biometric "
     "Units found\n"},
    {"XmlInTheWorkingFolder", "cli-debug.xml", false, "log4cxx.xml",
     "xml [Biometrics] ERROR Biometrics::Varnik::EnumerateFingerprintUnits No Biometric Units "
     "found\n"},
    {"OneLoggerLeftWithoutAnAppender", "cli-biometrics-only.properties", true, "",
     "only [Biometrics] ERROR Biometrics::Varnik::EnumerateFingerprintUnits No Biometric Units "
     "found\n",
     "biometrics: warning: log4cxx's own configuration defines no appender for the logger "
     "\"IdentifyFinger\": its messages go nowhere\n"},
};

class CommandLineOwnLoggingTest : public ::testing::TestWithParam<OwnConfigurationCase> {
 protected:
  void SetUp() override {
    mFolder = std::filesystem::temp_directory_path() /
              ("biometrics-cli-" + std::to_string(getpid()) + "-" + GetParam().name);
    std::filesystem::create_directories(mFolder);
  }
  void TearDown() override { std::filesystem::remove_all(mFolder); }

  std::filesystem::path mFolder;
};

// log4cxx configures itself; the host then adds no appender of its own, so each line comes once.
TEST_P(CommandLineOwnLoggingTest, IsUsedAloneAndEachLineComesOnce) {
  const OwnConfigurationCase& row = GetParam();
  ChildSetup setup;
  setup.workingDirectory = mFolder.string();
  std::optional<std::string> variable;
  if (row.fromTheEnvironment) {
    variable = ToolsFile(row.file.c_str());
  } else {
    std::filesystem::copy_file(ToolsFile(row.file.c_str()), mFolder / row.workingFolderName);
  }
  ChildProcess child(BIOMETRICS_CLI, {"--scenario", Scenario("no-units.json"), "units"},
                     Environment(std::nullopt, variable), setup);
  const std::optional<int> exitCode = child.WaitForExit(kRunLimit);
  ASSERT_TRUE(exitCode.has_value());
  EXPECT_EQ(*exitCode, 0) << child.Errors();

  const std::string& errors = child.Errors();
  const std::size_t first = errors.find(row.line);
  ASSERT_NE(first, std::string::npos) << errors;
  EXPECT_EQ(errors.find(row.line, first + 1), std::string::npos) << "twice:\n" << errors;
  EXPECT_EQ(errors.find(kNoUnitsError), std::string::npos) << "also the host's own:\n" << errors;
  if (row.warning.empty()) {
    EXPECT_EQ(errors.find("biometrics: warning"), std::string::npos) << errors;
  } else {
    EXPECT_NE(errors.find(row.warning), std::string::npos) << errors;
  }
}

INSTANTIATE_TEST_SUITE_P(Cli, CommandLineOwnLoggingTest,
                         ::testing::ValuesIn(kOwnConfigurationCases),
                         [](const ::testing::TestParamInfo<OwnConfigurationCase>& info) {
                           return info.param.name;
                         });

}  // namespace
}  // namespace Biometrics::testing
