// The command-line host as a user runs it: arguments and scenario files in; standard output,
// standard error and the exit code out.
#include "tools/ChildProcess.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <csignal>
#include <map>
#include <optional>
#include <ostream>
#include <string>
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
    "ok    framework: the biometric framework answers\n"
    "ok    fingerprint units: 1 fingerprint unit: 1\n"
    "ok    console session: session 1 is attached to the physical console\n"
    "FAIL  console user's token: nobody is logged on at the console (WTSQueryUserToken: 1008, "
    "logged as 0x800703F0) -> log on at the machine's own console; a Remote Desktop session does "
    "not count\n"
    "skip  console user's SID: needs the console user's token, which failed\n"
    "skip  unit 1: no description, by Synaptics, model FS7600 Touch Fingerprint Sensor; secure: it "
    "declares secure processing and its manufacturer is Synaptics; the enrollments were not asked "
    "for: the console user is not known\n"
    "ok    identification: a session opens and a worker thread starts and ends, as an "
    "identification needs\n"
    "ok    sensor focus: the focus was taken and given back\n";

// ... and for three units, with the console user's fingers on the second alone.
const std::string kDoctorThreeUnits =
    "ok    framework: the biometric framework answers\n"
    "ok    fingerprint units: 3 fingerprint units: 11, 22, 33\n"
    "ok    console session: session 1 is attached to the physical console\n"
    "ok    console user's token: the process may read the console user's token\n"
    "ok    console user's SID: the console user is S-1-5-21-1-2-3-1001\n"
    "warn  unit 11: no description, by Synaptics, model FS7600 Touch Fingerprint Sensor; secure: "
    "it declares secure processing and its manufacturer is Synaptics; nothing enrolled for this "
    "user on this unit (WinBioEnumEnrollments: 0x80098003) -> enroll a finger of this user on this "
    "unit (Settings, Accounts, Sign-in options, Fingerprint)\n"
    "ok    unit 22: no description, by Synaptics, model Model 22; not secure: it does not declare "
    "secure processing; enrolled: right thumb, left thumb\n"
    "warn  unit 33: no description, by Contoso, model Model 33; not secure: its manufacturer is "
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
  "process": {
    "system_account": true,
    "focus": "granted"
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

struct CommandLineCase {
  std::string name;
  std::vector<std::string> arguments;
  std::optional<std::string> scenarioVariable;  // BIOMETRICS_SCENARIO; unset when absent
  int exitCode;
  std::string output;               // all of standard output
  std::vector<std::string> errors;  // each in standard error; none: standard error stays empty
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

std::string Status(const std::string& status) { return kPrompt + status + "\n"; }

// A touch that the command line refuses: exit 2, nothing run, a message naming the fault.
CommandLineCase BadTouch(std::string name, const std::string& touch, const std::string& message) {
  return {std::move(name),
          Identify(Scenario("cli-identify.json"), {touch}),
          std::nullopt,
          2,
          "",
          {"--touch: \"" + touch + "\": " + message}};
}

const std::vector<CommandLineCase> kCases = {
    // Units.
    {"UnitsOfTheDemoMachine", {"units"}, std::nullopt, 0, kDemoTable, {}},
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
    {"ScenarioFromTheEnvironment",
     {"units"},
     Scenario("no-units.json"),
     0,
     "No fingerprint units.\n",
     {kNoUnitsError}},
    {"ScenarioOptionOverridesTheEnvironment",
     {"--scenario", Scenario("cli-units.json"), "units"},
     Scenario("no-units.json"),
     0,
     kScenarioTable,
     {}},

    // Identification, one outcome per exit code.
    {"IdentifyOnTheDemoMachine", {"identify"}, std::nullopt, 0, Status("F_SUCCESS (0)"), {}},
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
     {"WARN  IdentifyFinger: Biometrics::IdentifyFinger::KestIdentify Timeout: Cancel Session: "
      "Handle: "}},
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
    {"VerboseLogsDebug",
     {"-v", "--scenario", Scenario("cli-units.json"), "units"},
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
     {"properties [Biometrics] DEBUG Biometrics::Varnik::EnumerateFingerprintUnits "}},
    {"LogConfigFromXml",
     {"--log-config", ToolsFile("cli-debug.xml"), "--scenario", Scenario("cli-units.json"),
      "units"},
     std::nullopt,
     0,
     kScenarioTable,
     {"xml [Biometrics] DEBUG Biometrics::Varnik::EnumerateFingerprintUnits "}},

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
     {"biometrics: " + Scenario("cli-missing.json") + ": a readable file"}},
    {"ScenarioCheckWithoutAFile", {"scenario", "check"}, std::nullopt, 2, "", {"FILE is required"}},
    {"ScenarioWithoutACommand", {"scenario"}, std::nullopt, 2, "", {"A subcommand is required"}},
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
     {"The following argument was not expected: --frobnicate"}},
    {"NoCommand", {}, std::nullopt, 2, "", {"A subcommand is required"}},
    {"MissingScenarioFile",
     {"--scenario", Scenario("cli-missing.json"), "units"},
     std::nullopt,
     2,
     "",
     {"biometrics: " + Scenario("cli-missing.json") + ": a readable file"}},
    {"EmptyScenarioName",
     {"--scenario", "", "units"},
     std::nullopt,
     2,
     "",
     {"--scenario: expected a file name"}},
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
     {"--log-config: File does not exist: " + Scenario("cli-missing.properties")}},
    {"TouchReplacesTheDemoMachinesOwnTouch",
     {"--touch", "unknown_finger", "identify"},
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
    BadTouch("TouchWithASubFactorTooLarge", "finger#256",
             "expected a sub-factor (a decimal number from 0 to 255) after \"#\""),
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
                     {{"BIOMETRICS_SCENARIO", row.scenarioVariable}});
  const std::optional<int> exitCode = child.WaitForExit(kRunLimit);
  ASSERT_TRUE(exitCode.has_value()) << "still running; output so far:\n" << child.Output();

  EXPECT_EQ(*exitCode, row.exitCode) << child.Errors();
  EXPECT_EQ(child.Output(), row.output);
  if (row.errors.empty()) {
    EXPECT_EQ(child.Errors(), "");
  }
  for (const std::string& expected : row.errors) {
    EXPECT_NE(child.Errors().find(expected), std::string::npos)
        << "expected in standard error: " << expected << "\nstandard error:\n"
        << child.Errors();
  }
}

INSTANTIATE_TEST_SUITE_P(Cli, CommandLineTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<CommandLineCase>& info) {
                           return info.param.name;
                         });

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
  EXPECT_EQ(child.Errors(), "");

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
            {"framework framework ok WinBioEnumBiometricUnits 0x0",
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
                       {"framework framework ok WinBioEnumBiometricUnits 0x0",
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

struct SignalCase {
  const char* name;
  int signal;
};

void PrintTo(const SignalCase& row, std::ostream* out) { *out << row.name; }

class CommandLineCancelTest : public ::testing::TestWithParam<SignalCase> {};

// A signal that comes before the framework's identify call has started is lost, as a cancel then
// is; so the signal is sent again until the host ends, each one a single Cancel.
TEST_P(CommandLineCancelTest, SignalCancelsAPendingIdentification) {
  ChildProcess child(BIOMETRICS_CLI, Identify(Scenario("cli-waits.json"), {}),
                     {{"BIOMETRICS_SCENARIO", std::nullopt}});
  ASSERT_TRUE(child.WaitForOutput("Touch a fingerprint reader", kRunLimit)) << child.Errors();

  bool running = true;
  for (int attempt = 0; running && attempt < 200; ++attempt) {
    child.Signal(GetParam().signal);
    running = child.ReadFor(100ms);
  }
  const std::optional<int> exitCode = child.WaitForExit(kRunLimit);
  ASSERT_TRUE(exitCode.has_value()) << "still running; output so far:\n" << child.Output();

  EXPECT_EQ(*exitCode, 6) << child.Errors();
  EXPECT_EQ(child.Output(), Status("F_CANCELED (-5)"));
  EXPECT_NE(child.Errors().find("WARN  IdentifyFinger: Biometrics::IdentifyFinger::Cancel "
                                "WinBioCancel: Session Handle: "),
            std::string::npos)
      << child.Errors();
}

INSTANTIATE_TEST_SUITE_P(Cli, CommandLineCancelTest,
                         ::testing::Values(SignalCase{"Interrupt", SIGINT},
                                           SignalCase{"Terminate", SIGTERM}),
                         [](const ::testing::TestParamInfo<SignalCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace Biometrics::testing
