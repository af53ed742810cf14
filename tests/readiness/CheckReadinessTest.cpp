// The readiness check against machines that fail in each way discovery and identification can
// fail on the simulated machine: every check's outcome, call and code, the causes a host meets
// most, nothing logged, and (through the fixture) nothing left behind.
#include <biometrics/CBiometricUnit.h>
#include <biometrics/Readiness.h>
#include <biometrics/Varnik.h>

#include "support/SimulatedMachineTest.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace Biometrics::testing {
namespace {

using ::testing::IsEmpty;

// One line per check: "console user's token: failed WTSQueryUserToken 1314 (0x80070522)".
std::vector<std::string> Summary(const ReadinessReport& report) {
  std::vector<std::string> lines;
  for (const ReadinessCheck& check : report.checks) {
    std::string line = check.name + ": " + CheckOutcomeName(check.outcome);
    if (check.answer.kind != CodeKind::NONE) {
      line += " " + check.answer.call + " " + check.answer.text;
    }
    if (!check.answer.asHResult.empty()) {
      line += " (" + check.answer.asHResult + ")";
    }
    lines.push_back(line);
  }
  return lines;
}

const ReadinessCheck* Find(const ReadinessReport& report, const std::string& name) {
  for (const ReadinessCheck& check : report.checks) {
    if (check.name == name) {
      return &check;
    }
  }
  return nullptr;
}

const std::string kUser = "S-1-5-21-1-2-3-1001";

// A fingerprint unit with the console user's right index finger enrolled on it.
std::string EnrolledMachine(const std::string& extra = {}) {
  return R"({
    "console": { "user": ")" +
         kUser + R"(" },
    "units": [ { "unit_id": 1 } ],
    "enrollments": [ { "unit_id": 1, "user": ")" +
         kUser + R"(", "subfactors": [2] } ])" + extra + "}";
}

std::string WithFault(const std::string& fault) {
  return EnrolledMachine(R"(, "faults": [)" + fault + "]");
}

// The checks of an enrolled machine that every row leaves as they are unless it says otherwise.
const std::string kFramework = "framework: ok WinBioEnumBiometricUnits 0x0";
const std::string kUnits = "fingerprint units: ok WinBioEnumBiometricUnits 0x0";
const std::string kSession = "console session: ok WTSGetActiveConsoleSessionId 1";
const std::string kToken = "console user's token: ok WTSQueryUserToken 1";
const std::string kSid = "console user's SID: ok GetLengthSid 28";
const std::string kUnitEnrolled = "unit 1: ok WinBioEnumEnrollments 0x0";
const std::string kIdentification = "identification: ok WaitForSingleObject 0";
const std::string kFocus = "sensor focus: ok WinBioAcquireFocus 0x0";

struct ReadinessRow {
  std::string name;
  std::string scenario;
  std::vector<std::string> summary;
  std::vector<std::pair<std::string, std::string>> causes;  // check name, its exact cause
};

void PrintTo(const ReadinessRow& row, std::ostream* out) { *out << row.name; }

const std::vector<ReadinessRow> kRows = {
    {"Ready",
     EnrolledMachine(),
     {kFramework, kUnits, kSession, kToken, kSid, kUnitEnrolled, kIdentification, kFocus},
     {{"console user's SID", "the console user is " + kUser},
      {"unit 1", "enrolled: right index finger"}}},
    {"NoUnits",
     R"({ "console": { "user": "S-1-5-21-1-2-3-1001" } })",
     {kFramework, "fingerprint units: failed WinBioEnumBiometricUnits 0x0", kSession, kToken, kSid,
      kIdentification, kFocus},
     {{"fingerprint units",
       "no fingerprint reader: discovery lists nothing and an identification waits for a touch "
       "that cannot come"}}},
    {"NobodyLoggedOn",
     R"({ "units": [ { "unit_id": 1 } ] })",
     {kFramework, kUnits, kSession,
      "console user's token: failed WTSQueryUserToken 1008 (0x800703F0)",
      "console user's SID: skipped", "unit 1: skipped WinBioOpenSession 0x0", kIdentification,
      kFocus},
     {{"console user's token", "nobody is logged on at the console"},
      {"console user's SID", "needs the console user's token, which failed"}}},
    {"NotTheSystemAccount",
     EnrolledMachine(R"(, "process": { "system_account": false })"),
     {kFramework, kUnits, kSession,
      "console user's token: failed WTSQueryUserToken 1314 (0x80070522)",
      "console user's SID: skipped", "unit 1: skipped WinBioOpenSession 0x0", kIdentification,
      "sensor focus: failed WinBioAcquireFocus 0x80070005"},
     {{"sensor focus",
       "the process is not running as LocalSystem, the only account the framework gives the "
       "sensor focus: an identification would end with F_INTERNAL at once"},
      {"console user's token",
       "the process is not running as LocalSystem, the only account that may read the console "
       "user's token: every unit reads not enrolled"}}},
    {"NoConsoleSession",
     R"({ "console": { "session_id": null, "user": "S-1-5-21-1-2-3-1001" },
          "units": [ { "unit_id": 1 } ] })",
     {kFramework, kUnits, "console session: failed WTSGetActiveConsoleSessionId 4294967295",
      "console user's token: skipped", "console user's SID: skipped",
      "unit 1: skipped WinBioOpenSession 0x0", kIdentification, kFocus},
     {{"console user's token", "needs the console session, which failed"}}},
    {"FocusDenied",
     EnrolledMachine(R"(, "process": { "focus": "denied" })"),
     {kFramework, kUnits, kSession, kToken, kSid, kUnitEnrolled, kIdentification,
      "sensor focus: failed WinBioAcquireFocus 0x80070005"},
     {{"sensor focus",
       "the process is not running as LocalSystem, the only account the framework gives the "
       "sensor focus: an identification would end with F_INTERNAL at once"}}},
    {"EnrolledOnTheSecondOfThreeUnits",
     R"({ "console": { "user": "S-1-5-21-1-2-3-1001" },
          "units": [ { "unit_id": 1 }, { "unit_id": 2 }, { "unit_id": 3 } ],
          "enrollments": [ { "unit_id": 2, "user": "S-1-5-21-1-2-3-1001", "subfactors": [6, 10] } ] })",
     {kFramework, kUnits, kSession, kToken, kSid,
      "unit 1: warning WinBioEnumEnrollments 0x80098003", "unit 2: ok WinBioEnumEnrollments 0x0",
      "unit 3: warning WinBioEnumEnrollments 0x80098003", kIdentification, kFocus},
     {{"fingerprint units", "3 fingerprint units: 1, 2, 3"},
      {"unit 1", "nothing enrolled for this user on this unit"},
      {"unit 2", "enrolled: left thumb, left little finger"},
      {"unit 3", "nothing enrolled for this user on this unit"}}},
    {"KnownOnAUnitWithNothingEnrolled",
     R"({ "console": { "user": "S-1-5-21-1-2-3-1001" }, "units": [ { "unit_id": 1 } ],
          "enrollments": [ { "unit_id": 1, "user": "S-1-5-21-1-2-3-1001" } ] })",
     {kFramework, kUnits, kSession, kToken, kSid, "unit 1: warning WinBioEnumEnrollments 0x0",
      kIdentification, kFocus},
     {{"unit 1", "this unit knows the user but has no finger of theirs enrolled"}}},
    {"OpenSessionFails",
     WithFault(R"({ "call": "WinBioOpenSession", "nth": "every", "result": "E_ACCESSDENIED",
                    "last_error": 5 })"),
     {kFramework, kUnits, kSession, kToken, kSid, "unit 1: failed WinBioOpenSession 0x80070005",
      "identification: failed WinBioOpenSession 0x80070005", kFocus},
     {{"identification",
       "the framework refused a session: an identification would end with F_INTERNAL at once"}}},
    // What the Windows backend answers on an edition without winbio.dll.
    {"FrameworkNotInstalled",
     WithFault(R"({ "call": "WinBioEnumBiometricUnits", "nth": "every", "result": "0x8007007E",
                    "last_error": 126 })"),
     {"framework: failed WinBioEnumBiometricUnits 0x8007007E", "fingerprint units: skipped",
      kSession, kToken, kSid, "identification: skipped", "sensor focus: skipped"},
     {{"framework", "the biometric framework is not installed"},
      {"sensor focus", "needs the framework, which failed"}}},
    {"FrameworkWithoutAFunction",
     WithFault(R"({ "call": "WinBioEnumEnrollments", "nth": "every", "result": "0x8007007F" })"),
     {kFramework, kUnits, kSession, kToken, kSid, "unit 1: failed WinBioEnumEnrollments 0x8007007F",
      kIdentification, kFocus},
     {{"unit 1", "the biometric framework has no WinBioEnumEnrollments"}}},
    {"EnumerationFailsButHandsOutAnArray",
     WithFault(R"({ "call": "WinBioEnumBiometricUnits", "result": "E_FAIL", "null_array": false,
                    "count": 1 })"),
     {"framework: failed WinBioEnumBiometricUnits 0x80004005", "fingerprint units: skipped",
      kSession, kToken, kSid, "identification: skipped", "sensor focus: skipped"},
     {}},
    {"UnitsCountedWithoutAList",
     WithFault(R"({ "call": "WinBioEnumBiometricUnits", "null_array": true, "count": 2 })"),
     {kFramework, "fingerprint units: failed WinBioEnumBiometricUnits 0x0", kSession, kToken, kSid,
      kIdentification, kFocus},
     {}},
    {"TokenInformationFails",
     WithFault(R"({ "call": "GetTokenInformation", "result": 0, "last_error": 5 })"),
     {kFramework, kUnits, kSession, kToken,
      "console user's SID: failed GetTokenInformation 5 (0x80070005)",
      "unit 1: skipped WinBioOpenSession 0x0", kIdentification, kFocus},
     {}},
    {"CopySidFails",
     WithFault(R"({ "call": "CopySid", "result": 0, "last_error": 122 })"),
     {kFramework, kUnits, kSession, kToken, "console user's SID: failed CopySid 122 (0x8007007A)",
      "unit 1: skipped WinBioOpenSession 0x0", kIdentification, kFocus},
     {}},
    {"EnrollmentsFailButHandOutAnArray",
     WithFault(R"({ "call": "WinBioEnumEnrollments", "result": "E_FAIL", "null_array": false,
                    "count": 1 })"),
     {kFramework, kUnits, kSession, kToken, kSid, "unit 1: failed WinBioEnumEnrollments 0x80004005",
      kIdentification, kFocus},
     {}},
    {"WorkerCannotStart",
     WithFault(R"({ "call": "CreateThread", "result": 0, "last_error": 8 })"),
     {kFramework, kUnits, kSession, kToken, kSid, kUnitEnrolled,
      "identification: failed CreateThread 8", kFocus},
     {{"identification",
       "no worker thread could be started: an identification would end with F_INTERNAL at "
       "once"}}},
    {"WaitFails",
     WithFault(R"({ "call": "WaitForSingleObject", "result": "WAIT_FAILED", "last_error": 6 })"),
     {kFramework, kUnits, kSession, kToken, kSid, kUnitEnrolled,
      "identification: failed WaitForSingleObject 6", kFocus},
     {}},
    {"WaitTimesOut",
     WithFault(R"({ "call": "WaitForSingleObject", "result": "WAIT_TIMEOUT" })"),
     {kFramework, kUnits, kSession, kToken, kSid, kUnitEnrolled,
      "identification: failed WaitForSingleObject 258", kFocus},
     {}},
    {"ExitCodeUnreadable",
     WithFault(R"({ "call": "GetExitCodeThread", "result": 0, "last_error": 6 })"),
     {kFramework, kUnits, kSession, kToken, kSid, kUnitEnrolled,
      "identification: failed GetExitCodeThread 6", kFocus},
     {}},
    // The worker goes on to identify after any focus failure but a refusal.
    {"FocusRequestFails",
     WithFault(R"({ "call": "WinBioAcquireFocus", "result": "E_FAIL" })"),
     {kFramework, kUnits, kSession, kToken, kSid, kUnitEnrolled, kIdentification,
      "sensor focus: warning WinBioAcquireFocus 0x80004005"},
     {}},
};

class ReadinessTable : public SimulatedMachineTest,
                       public ::testing::WithParamInterface<ReadinessRow> {};

TEST_P(ReadinessTable, ReportsEachCheckWithItsCallAndCode) {
  const ReadinessRow& row = GetParam();
  LoadScenarioText(row.scenario);

  const ReadinessReport report = CheckReadiness();

  // Every row's machine is one the test set up.
  std::vector<std::string> expected = {"backend: ok"};
  expected.insert(expected.end(), row.summary.begin(), row.summary.end());
  EXPECT_EQ(Summary(report), expected);
  EXPECT_EQ(report.checks.front().cause, "a simulated machine that the host set up");
  for (const auto& [name, cause] : row.causes) {
    SCOPED_TRACE(name);
    const ReadinessCheck* check = Find(report, name);
    ASSERT_NE(check, nullptr);
    EXPECT_EQ(check->cause, cause);
  }
  const bool failed = std::any_of(
      row.summary.begin(), row.summary.end(),
      [](const std::string& line) { return line.find(": failed") != std::string::npos; });
  EXPECT_EQ(report.IsReady(), !failed);
  // The focus goes back after every request but a refusal, a failed one too: it may have been
  // taken all the same.
  int requests = 0;
  int releases = 0;
  for (const sim::JournalEntry& entry : machine.Journal()) {
    requests += entry.call == "WinBioAcquireFocus" && entry.result != "0x80070005" ? 1 : 0;
    releases += entry.call == "WinBioReleaseFocus" ? 1 : 0;
  }
  EXPECT_EQ(releases, requests);
  EXPECT_THAT(log.Biometrics(), IsEmpty());
  EXPECT_THAT(log.IdentifyFinger(), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Machines, ReadinessTable, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<ReadinessRow>& info) {
                           return info.param.name;
                         });

class Readiness : public SimulatedMachineTest {};

struct Findings {
  WINBIO_UNIT_ID unitId;
  std::string manufacturer;
  std::string model;
  bool secure;
  std::string secureReason;
  std::vector<WINBIO_BIOMETRIC_SUBTYPE> enrolled;

  friend bool operator==(const Findings& left, const Findings& right) {
    return left.unitId == right.unitId && left.manufacturer == right.manufacturer &&
           left.model == right.model && left.secure == right.secure &&
           left.secureReason == right.secureReason && left.enrolled == right.enrolled;
  }
  friend void PrintTo(const Findings& findings, std::ostream* out) {
    *out << "{unit " << findings.unitId << ", " << findings.manufacturer << ", " << findings.model
         << (findings.secure ? ", secure: " : ", not secure: ") << findings.secureReason << ", "
         << findings.enrolled.size() << " enrolled}";
  }
};

TEST_F(Readiness, DescribesEachUnitAsDiscoverySeesIt) {
  // Secure; secure capture alone; secure processing from another manufacturer. The user has two
  // fingers on the second unit, is known on the third and unknown on the first.
  LoadScenario("discovery-three-units.json");

  const ReadinessReport report = CheckReadiness();

  std::vector<Findings> findings;
  std::vector<bool> enrolled;
  for (const ReadinessCheck& check : report.checks) {
    if (check.kind == CheckKind::UNIT) {
      ASSERT_TRUE(check.unit.has_value()) << check.name;
      std::vector<WINBIO_BIOMETRIC_SUBTYPE> subFactors;
      for (const EnrolledFinger& finger : check.unit->enrolled) {
        subFactors.push_back(finger.subFactor);
        EXPECT_EQ(finger.name, FingerName(finger.subFactor));
      }
      findings.push_back({check.unit->unitId, check.unit->manufacturer, check.unit->model,
                          check.unit->secure, check.unit->secureReason, subFactors});
      enrolled.push_back(check.outcome == CheckOutcome::OK);
    }
  }
  EXPECT_EQ(findings,
            (std::vector<Findings>{
                {11,
                 "Synaptics",
                 "FS7600 Touch Fingerprint Sensor",
                 true,
                 "it declares secure processing (0x10000) and its manufacturer is Synaptics",
                 {}},
                {22,
                 "Synaptics",
                 "Model 22",
                 false,
                 "it does not declare secure processing (0x10000)",
                 {1, 6}},
                {33,
                 "Contoso",
                 "Model 33",
                 false,
                 "its manufacturer is \"Contoso\", not Synaptics",
                 {}}}));

  // The same verdicts as the list a host receives.
  const std::vector<CBiometricUnit> units = Varnik().GetFingerPrintUnits();
  ASSERT_EQ(units.size(), findings.size());
  for (std::size_t index = 0; index < units.size(); ++index) {
    SCOPED_TRACE(findings[index].unitId);
    EXPECT_EQ(units[index].isSecure(), findings[index].secure);
    EXPECT_EQ(units[index].isEnrolled(), enrolled[index]);
  }
}

// The framework calls that discovery makes, with their arguments and results, in their order;
// without the session handles, which are new for every session.
std::vector<std::string> FrameworkCalls(const std::vector<sim::JournalEntry>& journal) {
  std::vector<std::string> calls;
  for (const sim::JournalEntry& entry : journal) {
    std::vector<std::string> arguments = entry.arguments;
    if (entry.call == "WinBioEnumEnrollments") {
      arguments.erase(arguments.begin());
    } else if (entry.call != "WinBioOpenSession" && entry.call != "WinBioEnumBiometricUnits") {
      continue;
    }
    std::string call = entry.call + "(";
    for (const std::string& argument : arguments) {
      call += argument + ", ";
    }
    calls.push_back(call + ") -> " + entry.result);
  }
  return calls;
}

TEST_F(Readiness, AsksTheFrameworkWhatDiscoveryAsksIt) {
  LoadScenario("discovery-three-units.json");
  static_cast<void>(Varnik().GetFingerPrintUnits());
  const std::vector<std::string> discovery = FrameworkCalls(machine.Journal());
  machine.ClearJournal();

  static_cast<void>(CheckReadiness());
  std::vector<std::string> readiness = FrameworkCalls(machine.Journal());

  // Then the session that an identification opens.
  ASSERT_FALSE(readiness.empty());
  EXPECT_EQ(readiness.back(), "WinBioOpenSession(8, 1, 0, null, 0, null, out, ) -> 0x0");
  readiness.pop_back();
  EXPECT_EQ(readiness, discovery);
}

TEST_F(Readiness, ChangesNothingOnTheMachine) {
  LoadScenario("two-units.json");
  const std::string before = machine.ToScenarioText();
  const std::vector<std::string> first = Summary(CheckReadiness());
  EXPECT_EQ(machine.ToScenarioText(), before);
  EXPECT_EQ(Summary(CheckReadiness()), first);
}

// A machine that stands for fprintd (a recording of one) gives the remedies its doctor gave there;
// the same machine standing for Windows keeps Windows's.
TEST_F(Readiness, AMachineStandingForFprintdGivesLinuxRemedies) {
  const std::string machineText = R"("console": { "session_id": null },
      "units": [ { "unit_id": 1 } ], "process": { "focus": "denied" } })";
  struct Row {
    const char* name;
    const char* framework;
    std::vector<std::pair<std::string, std::string>> remedies;  // check name, its exact remedy
  };
  const std::vector<Row> rows = {
      {"fprintd",
       R"("fprintd")",
       {{"console session",
         "log in at the machine's own screen and keyboard (seat0); a remote login such as SSH "
         "does not count"},
        {"sensor focus",
         "add a polkit rule that grants this process's user "
         "net.reactivated.fprint.device.verify, and net.reactivated.fprint.device.setusername "
         "when it asks for a user other than itself (docs/linux.md has one)"}}},
      {"winbio",
       R"("winbio")",
       {{"console session",
         "try again once a user session is attached to the console (there is none while users "
         "are switched)"},
        {"sensor focus",
         "run the host as a Windows service under the LocalSystem account (a desktop program asks "
         "the biometrics service); to try a command as LocalSystem by hand, start it from a "
         "scheduled task that runs as SYSTEM, or with PsExec -s"}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    LoadScenarioText(std::string(R"({ "framework": )") + row.framework + ", " + machineText);
    const ReadinessReport report = CheckReadiness();
    for (const auto& [name, remedy] : row.remedies) {
      const ReadinessCheck* check = Find(report, name);
      ASSERT_NE(check, nullptr) << name;
      EXPECT_EQ(check->remedy, remedy) << name;
    }
  }
}

// The platform header's secure-sensor bit is not the bit the secure rule reads.
TEST_F(Readiness, ShowsTheCapabilityBitsAndThatTheSecureSensorBitDoesNotCount) {
  LoadScenarioText(R"({ "units": [ { "unit_id": 1, "capabilities": "0x100",
                                      "manufacturer": "Synaptics" } ] })");
  const ReadinessReport report = CheckReadiness();
  const ReadinessCheck* unit = Find(report, "unit 1");
  ASSERT_NE(unit, nullptr);
  ASSERT_TRUE(unit->unit.has_value());
  EXPECT_EQ(unit->unit->capabilities, 0x100U);
  EXPECT_FALSE(unit->unit->secure);
  EXPECT_EQ(unit->unit->secureReason,
            "it does not declare secure processing (0x10000); the framework's secure-sensor bit "
            "(0x100) does not count");
}

TEST(FingerNames, FollowTheFrameworksFingerPositions) {
  const std::vector<std::pair<WINBIO_BIOMETRIC_SUBTYPE, std::string>> rows = {
      {0, "sub-factor 0"},        {1, "right thumb"},         {2, "right index finger"},
      {3, "right middle finger"}, {4, "right ring finger"},   {5, "right little finger"},
      {6, "left thumb"},          {7, "left index finger"},   {8, "left middle finger"},
      {9, "left ring finger"},    {10, "left little finger"}, {11, "sub-factor 11"},
      {255, "sub-factor 255"},
  };
  for (const auto& [subFactor, name] : rows) {
    SCOPED_TRACE(static_cast<int>(subFactor));
    EXPECT_EQ(FingerName(subFactor), name);
  }
}

}  // namespace
}  // namespace Biometrics::testing
