// The default machine as a host sees it, run in a child process of its own: the machine that the
// library uses when no MachineScope is installed, the real one unless BIOMETRICS_SCENARIO or
// BIOMETRICS_DEMO asks for the simulated one, and how the process ends with it. Under the sanitizer
// builds the child runs under the same sanitizer, so a race, a leak or a thread left unjoined at
// exit fails the row through its standard error.
#include "tools/ChildProcess.h"

#include <biometrics/Version.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

namespace Biometrics::testing {
namespace {

using namespace std::chrono_literals;

std::string Scenario(const char* name) { return std::string(BIOMETRICS_TEST_SCENARIOS "/") + name; }

// An identification on this machine waits 60 s; every row ends long before.
constexpr std::chrono::milliseconds kRunLimit = 30s;

const std::string kUnavailable =
    "; the simulated machine is unavailable: every framework call fails with 0x80070426";
const std::string kWorker = "DEBUG IdentifyFinger: Biometrics::KestIdentifyThread WinBioIdentify: ";

struct HostRow {
  std::string name;
  std::vector<std::string> arguments;
  std::optional<std::string> scenario;  // BIOMETRICS_SCENARIO; unset when absent
  // Each begins a line of standard output, in this order, other lines between them allowed.
  std::vector<std::string> lines;
  std::vector<std::string> errors;  // each in standard error; none: standard error stays empty
  std::optional<std::string> demo = std::string("1");  // BIOMETRICS_DEMO; unset when absent
};

void PrintTo(const HostRow& row, std::ostream* out) { *out << row.name; }

std::vector<std::string> LinesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) {
    lines.push_back(line);
  }
  return lines;
}

// The expected beginnings that do not begin lines in this order.
std::vector<std::string> Missing(const std::vector<std::string>& lines,
                                 const std::vector<std::string>& expected) {
  std::vector<std::string> missing;
  auto line = lines.begin();
  for (const std::string& start : expected) {
    while (line != lines.end() && line->rfind(start, 0) != 0) {
      ++line;
    }
    if (line == lines.end()) {
      missing.push_back(start);
    } else {
      ++line;
    }
  }
  return missing;
}

const std::vector<HostRow> kRows = {
    // The time-out's cancel and close fail, so the worker still waits in the framework when main
    // returns: it stays there, and the process ends without it.
    {"ReturnsFromMainWhileTheWorkerWaits",
     {"identify", "--slow-worker-log", "300"},
     Scenario("host-cancel-fails.json"),
     {"WARN IdentifyFinger: Biometrics::IdentifyFinger::KestIdentify Timeout: Cancel Session: "
      "Handle: ",
      "DEBUG IdentifyFinger: Biometrics::IdentifyFinger::Identify EXIT Return Value -1",
      "status -1"},
     {}},
    // An ordinary time-out while the worker still writes its first line, slowly: the line is
    // finished before the logging library goes. The worker's identify, later, may come before the
    // exit (and its last line with it) or after (and it stays in the machine).
    {"ReturnsFromMainRightAfterATimeOut",
     {"identify", "--slow-worker-log", "300"},
     Scenario("cli-identify.json"),
     {kWorker + "Session Handle: "},
     {}},
    {"ReturnsFromMainRightAfterAMatch",
     {"identify"},
     Scenario("host-quick-touch.json"),
     {kWorker + "match success ", "status 0"},
     {}},
    // A scenario that cannot be loaded: one line naming the host's program, then every framework
    // call fails at once instead of an identification waiting out its 60 s.
    {"MissingScenarioFailsTheIdentificationAtOnce",
     {"identify"},
     Scenario("host-missing.json"),
     {"ERROR IdentifyFinger: Biometrics::IdentifyFinger::KestIdentify WinBioOpenSession failed: "
      "1062",
      "status -2"},
     {"biometrics_default_host: BIOMETRICS_SCENARIO: " + Scenario("host-missing.json") +
      ": No such file or directory" + kUnavailable + "\n"}},
    {"MisspeltScenarioFailsTheDiscoveryAtOnce",
     {"units"},
     Scenario("cli-field-typo.json"),
     {"ERROR Biometrics: Biometrics::Varnik::EnumerateFingerprintUnits WinBioEnumBiometricUnits "
      "failed: 0x80070426",
      "ERROR Biometrics: Biometrics::Varnik::GetFingerPrintUnits EXIT Return Value 0x80070426",
      "units 0"},
     {"biometrics_default_host: BIOMETRICS_SCENARIO: " + Scenario("cli-field-typo.json") +
      ": /units/0/manufactuer: unknown field \"manufactuer\"; expected one of: "}},
    // An empty value counts as unset: the demo machine that BIOMETRICS_DEMO asks for, not a file
    // named "".
    {"EmptyScenarioCountsAsUnset", {"units"}, std::string(), {"units 2"}, {}},
    // Asked for nothing, the library runs on the real machine, which here has no units: fprintd
    // on a bus where nothing listens, or none in a build without it.
    {"WithoutAskingTheRealMachineAnswers",
     {"units"},
     std::nullopt,
     {"ERROR Biometrics: Biometrics::Varnik::EnumerateFingerprintUnits WinBioEnumBiometricUnits "
      "failed: 0x",
      "units 0"},
     {},
     std::nullopt},
    {"EmptyScenarioAndNoDemoIsTheRealMachine",
     {"units"},
     std::string(),
     {"units 0"},
     {},
     std::nullopt},
    // The library asks for "1" and nothing else; the command line refuses other values.
    {"DemoVariableOfAnotherValueAsksForNothing", {"units"}, std::nullopt, {"units 0"}, {}, "yes"},
    {"DoctorOnTheRealMachine",
     {"doctor"},
     std::nullopt,
     {kWithFprintd ? "check backend ok: fprintd (net.reactivated.Fprint on the system bus) and "
                     "logind -> "
                   : "check backend failed: this library was built without fprintd, so Linux has "
                     "no real fingerprint framework here: every framework call fails with "
                     "0x80070032 -> build the library where libsdbus-c++-dev is installed"},
     {},
     std::nullopt},
    // The doctor names the machine, and a file that does not load as the cause, not Windows.
    {"DoctorOnTheDemoMachine",
     {"doctor"},
     std::nullopt,
     {"check backend ok: the simulated demo machine -> ",
      "check framework ok: the biometric framework answers"},
     {}},
    {"DoctorOnTheScenarioNamed",
     {"doctor"},
     Scenario("two-units.json"),
     {"check backend ok: the simulated machine of " + Scenario("two-units.json") +
      " (BIOMETRICS_SCENARIO) -> "},
     {}},
    {"DoctorOnAScenarioThatDoesNotLoad",
     {"doctor"},
     Scenario("cli-field-typo.json"),
     {"check backend failed: the simulated machine is unavailable, because the scenario that "
      "BIOMETRICS_SCENARIO names does not load: " +
          Scenario("cli-field-typo.json") + ": /units/0/manufactuer: unknown field \"manufactuer\"",
      "check framework skipped: needs the backend, which failed -> ",
      "check fingerprint units skipped: needs the framework, which failed -> "},
     {"BIOMETRICS_SCENARIO: "}},
    // The demo machine, through the host's handle on it.
    {"HandleReadsAndClearsTheJournal",
     {"journal"},
     std::nullopt,
     {"units 2", "journal 5 dropped ", "last WinBioFree",
      "ledger sessions=0 frameworkArrays=0 tokenHandles=0 threadHandles=0 runningThreads=0 "
      "focusHolds=0",
      "cleared: journal 0 dropped 0", "units 2", "numbering goes on"},
     {}},
};

class DefaultMachineTest : public ::testing::TestWithParam<HostRow> {};

TEST_P(DefaultMachineTest, RunsAndEndsAsTheHostExpects) {
  const HostRow& row = GetParam();
  ChildProcess child(BIOMETRICS_DEFAULT_HOST, row.arguments,
                     {{"BIOMETRICS_SCENARIO", row.scenario}, {"BIOMETRICS_DEMO", row.demo}});
  const std::optional<int> exitCode = child.WaitForExit(kRunLimit);
  ASSERT_TRUE(exitCode.has_value()) << "still running after " << kRunLimit.count() << " ms\n"
                                    << child.Output() << child.Errors();
  EXPECT_EQ(*exitCode, 0) << child.Errors();
  EXPECT_EQ(Missing(LinesOf(child.Output()), row.lines), std::vector<std::string>{})
      << child.Output();
  if (row.errors.empty()) {
    EXPECT_EQ(child.Errors(), "");
  }
  for (const std::string& error : row.errors) {
    EXPECT_NE(child.Errors().find(error), std::string::npos) << child.Errors();
  }
}

INSTANTIATE_TEST_SUITE_P(Host, DefaultMachineTest, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<HostRow>& info) {
                           return info.param.name;
                         });

// --- Exit with an identification under way, run again and again: the faults here are races.

struct ExitRow {
  std::string name;
  std::string command;
  std::vector<std::string> lines;   // as in HostRow
  std::vector<std::string> absent;  // no line begins with any of these
};

void PrintTo(const ExitRow& row, std::ostream* out) { *out << row.name; }

// Far more than a prompt exit takes even under a sanitizer; a hang runs into it.
constexpr std::chrono::milliseconds kExitLimit = 10s;

const std::vector<ExitRow> kExitRows = {
    // Nothing may come back out of the library once the process is ending: the host thread stays
    // in Identify and the worker in the framework's identify, and the process ends all the same.
    {"WhileAHostThreadWaitsInIdentify",
     "exit-while-identifying",
     {"returning from main"},
     {"status ", kWorker + "Match Canceled"}},
    // The worker's thread exists but its routine has not begun: it never begins.
    {"BeforeTheWorkerStarts",
     "exit-before-worker-starts",
     {"returning from main"},
     {"status ", "DEBUG IdentifyFinger: Biometrics::KestIdentifyThread"}},
    // The worker may begin as main returns, or not at all; either way nothing comes back out.
    {"AsTheWorkerStarts",
     "exit-as-worker-starts",
     {"returning from main"},
     {"status ", kWorker + "Match Canceled"}},
    // What a host should do: cancel, join its identifying thread, then return.
    {"AfterCancellingAndJoining",
     "cancel-join-exit",
     {"WARN IdentifyFinger: Biometrics::IdentifyFinger::Cancel WinBioCancel: Session Handle: ",
      kWorker + "Match Canceled", "status -5", "returning from main"},
     {}},
};

std::vector<std::string> Present(const std::vector<std::string>& lines,
                                 const std::vector<std::string>& absent) {
  std::vector<std::string> found;
  for (const std::string& line : lines) {
    for (const std::string& start : absent) {
      if (line.rfind(start, 0) == 0) {
        found.push_back(line);
      }
    }
  }
  return found;
}

class ExitTest : public ::testing::TestWithParam<ExitRow> {};

TEST_P(ExitTest, EndsPromptlyAndCleanlyEveryTime) {
  const ExitRow& row = GetParam();
  for (int run = 1; run <= BIOMETRICS_EXIT_RUNS; ++run) {
    SCOPED_TRACE("run " + std::to_string(run) + " of " + std::to_string(BIOMETRICS_EXIT_RUNS));
    ChildProcess child(BIOMETRICS_DEFAULT_HOST, {row.command},
                       {{"BIOMETRICS_SCENARIO", Scenario("cli-waits.json")}});
    const std::optional<int> exitCode = child.WaitForExit(kExitLimit);
    ASSERT_TRUE(exitCode.has_value()) << "still running after " << kExitLimit.count() << " ms\n"
                                      << child.Output() << child.Errors();
    ASSERT_EQ(*exitCode, 0) << child.Output() << child.Errors();
    const std::vector<std::string> lines = LinesOf(child.Output());
    ASSERT_EQ(Missing(lines, row.lines), std::vector<std::string>{}) << child.Output();
    ASSERT_EQ(Present(lines, row.absent), std::vector<std::string>{}) << child.Output();
    ASSERT_EQ(child.Errors(), "");
  }
}

INSTANTIATE_TEST_SUITE_P(Host, ExitTest, ::testing::ValuesIn(kExitRows),
                         [](const ::testing::TestParamInfo<ExitRow>& info) {
                           return info.param.name;
                         });

}  // namespace
}  // namespace Biometrics::testing

namespace Biometrics::testing {
namespace {

// The real machine is the default, so a test that reached the machine's own system bus would
// talk to the machine's fprintd: every test gets an address where nothing listens instead.
TEST(TestEnvironment, NoTestReachesTheMachinesOwnSystemBus) {
  // NOLINTNEXTLINE(concurrency-mt-unsafe): read only
  const char* address = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
  ASSERT_NE(address, nullptr);
  EXPECT_NE(std::string(address).find("/no-system-bus"), std::string::npos) << address;
}

}  // namespace
}  // namespace Biometrics::testing
