// One abstract machine, arranged on the simulator and on the real fprintd, gives the same log
// lines and the same journal (calls, arguments, results, out-values): a device the console user
// has not enrolled on, and another user's prints on it.
#include "platform/Platform.h"
#include "platform/fprintd/FprintdPlatform.h"
#include "support/FprintdStack.h"
#include "support/LogCapture.h"

#include <biometrics/CBiometricUnit.h>
#include <biometrics/IdentifyFinger.h>
#include <biometrics/Varnik.h>
#include <biometrics/sim/JournalScope.h>
#include <biometrics/sim/Machine.h>
#include <biometrics/sim/Record.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace Biometrics::testing {
namespace {

// What fprintd's stack shows with one virtual sensor: root at the console (session 1), nobody's
// right index finger on the sensor.
constexpr const char* kScenario = R"({
  "console": { "session_id": 1, "user": "S-1-22-1-0" },
  "units": [
    { "unit_id": 1, "pool_type": 1, "biometric_factor": 8, "sensor_subtype": 1,
      "capabilities": 0, "description": "Virtual device for debugging" }
  ],
  "enrollments": [ { "unit_id": 1, "user": "S-1-22-1-65534", "subfactors": [2] } ],
  "touches": []
})";

struct Observed {
  std::vector<LogLine> lines;
  std::vector<std::string> journal;
  std::size_t units = 0;
};

// The journal's lines, with the numbers that depend on what this process did before (session
// handles, token handles) renamed in the order they first appear.
std::vector<std::string> Comparable(const std::vector<sim::JournalEntry>& journal) {
  std::map<std::string, std::string> renamed;
  const auto rename = [&](const std::string& value) {
    const auto [found, added] = renamed.emplace(value, "#" + std::to_string(renamed.size() + 1));
    return found->second;
  };
  const std::set<std::string> takeASession = {"WinBioCloseSession", "WinBioEnumEnrollments",
                                              "WinBioIdentify", "WinBioCancel"};
  std::vector<std::string> lines;
  for (sim::JournalEntry entry : journal) {
    for (std::string& output : entry.outputs) {
      if (output.rfind("session=", 0) == 0) {
        output = "session=" + rename("session " + output.substr(8));
      } else if (output.rfind("token=handle:", 0) == 0) {
        output = "token=" + rename(output.substr(6));
      }
    }
    if (entry.result.rfind("handle:", 0) == 0) {
      entry.result = rename(entry.result);
    }
    for (std::string& argument : entry.arguments) {
      if (argument.rfind("handle:", 0) == 0) {
        argument = rename(argument);
      }
    }
    for (std::string& output : entry.outputs) {
      if (output.rfind("threadid=", 0) == 0 || output.rfind("thread=handle:", 0) == 0) {
        output = output.substr(0, output.find('=') + 1) + rename(output);
      }
    }
    if (takeASession.count(entry.call) != 0 && !entry.arguments.empty()) {
      entry.arguments.front() = rename("session " + entry.arguments.front());
    }
    lines.push_back(entry.ToString());
  }
  return lines;
}

// The library's discovery, with its enrollment check of each unit, on whatever platform is current.
Observed Observe() {
  Observed observed;
  const LogCapture logs;
  const sim::JournalScope journal;
  Varnik varnik;
  observed.units = varnik.GetFingerPrintUnits().size();
  observed.lines = logs.Biometrics();
  observed.journal = Comparable(journal.Journal());
  return observed;
}

TEST(SameMachine, AnUnenrolledConsoleUserLooksTheSameOnTheSimulatorAndOnFprintd) {
  Observed simulated;
  {
    sim::Machine machine = sim::Machine::FromScenarioText(kScenario, "same machine");
    const sim::MachineScope scope(machine);
    simulated = Observe();
  }
  Observed real;
  {
    FprintdStack stack;
    const ScopedSystemBus bus(stack.BusAddress());
    stack.Enroll(FprintdStack::UserB, "right-index-finger");
    fprintd::FprintdPlatform platform;
    const ScopedPlatformOverride scope(platform);
    real = Observe();
  }
  EXPECT_EQ(real.units, simulated.units);
  // The enrollment check's answer for an identity the unit's database does not know.
  EXPECT_EQ(real.units, 1U);
  EXPECT_NE(std::find(real.lines.begin(), real.lines.end(),
                      Error("Biometrics::Varnik::UnitHasEnrollments WinBioEnumEnrollments Failed: "
                            "0x80098003")),
            real.lines.end());
  EXPECT_EQ(real.lines, simulated.lines);
  EXPECT_EQ(real.journal, simulated.journal);
}

// What discovery gives a host: each unit's record as the public class answers for it.
std::vector<std::string> UnitsOf(const std::vector<CBiometricUnit>& units) {
  std::vector<std::string> records;
  for (const CBiometricUnit& unit : units) {
    records.push_back(std::to_string(static_cast<int>(unit.getFactorType())) +
                      " enabled=" + std::to_string(unit.isEnabled()) +
                      " enrolled=" + std::to_string(unit.isEnrolled()) +
                      " secure=" + std::to_string(unit.isSecure()));
  }
  return records;
}

TEST(SameMachine, ARecordingOfFprintdReplaysOnTheSimulatorWithTheSameDiscovery) {
  std::string scenario;
  Observed real;
  std::vector<std::string> realUnits;
  {
    FprintdStack stack(FprintdStack::Options{2});
    const ScopedSystemBus bus(stack.BusAddress());
    stack.Enroll(FprintdStack::UserA, "right-index-finger", 0);
    stack.Enroll(FprintdStack::UserA, "left-thumb", 0);
    stack.Enroll(FprintdStack::UserB, "right-thumb", 1);
    fprintd::FprintdPlatform platform;
    const ScopedPlatformOverride scope(platform);
    scenario = sim::RecordMachine(false).scenario;
    real = Observe();
    realUnits = UnitsOf(Varnik().GetFingerPrintUnits());
  }
  SCOPED_TRACE(scenario);
  sim::Machine machine = sim::Machine::FromScenarioText(scenario, "the recording");
  const sim::MachineScope scope(machine);
  const Observed replayed = Observe();
  EXPECT_EQ(realUnits.size(), 2U);
  EXPECT_EQ(UnitsOf(Varnik().GetFingerPrintUnits()), realUnits);
  EXPECT_EQ(replayed.units, real.units);
  EXPECT_EQ(replayed.lines, real.lines);
  EXPECT_EQ(replayed.journal, real.journal);
}

// One identification through the library: the status, its log lines on both loggers, and its
// journal as a sorted list (the worker's calls and the waiting thread's may interleave either
// way).
struct Identified {
  IdentifyStatus status = F_INTERNAL;
  std::vector<LogLine> lines;
  std::vector<std::string> journal;
};

Identified IdentifyOnce(const std::function<void()>& touch) {
  Identified observed;
  const LogCapture logs;
  const sim::JournalScope journal;
  IdentifyFinger identification;
  std::thread toucher(touch);
  observed.status = identification.Identify();
  toucher.join();
  observed.lines = logs.Biometrics();
  const std::vector<LogLine> worker = logs.IdentifyFinger();
  observed.lines.insert(observed.lines.end(), worker.begin(), worker.end());
  // The session's number depends on what this process did before; the rest of each line does not.
  for (LogLine& line : observed.lines) {
    line.text =
        std::regex_replace(line.text, std::regex("Session Handle: [0-9]+"), "Session Handle: #");
  }
  observed.journal = Comparable(journal.Journal());
  std::sort(observed.journal.begin(), observed.journal.end());
  return observed;
}

TEST(SameMachine, EachIdentificationEndsAlikeOnTheSimulatorAndOnFprintd) {
  struct Row {
    const char* name;
    const char* touch;  // the simulated machine's
    std::function<void(FprintdStack&)> onFprintd;
    IdentifyStatus status;
  };
  const std::vector<Row> rows = {
      {"the console user's finger",
       R"({ "after_ms": 0, "kind": "finger", "unit_id": 1, "subfactor": 2 })",
       [](FprintdStack& stack) { stack.Scan(FprintdStack::UserA, "right-index-finger"); },
       F_SUCCESS},
      {"a finger nobody enrolled", R"({ "after_ms": 0, "kind": "unknown_finger" })",
       [](FprintdStack& stack) { stack.ScanUnknown(); }, F_UNKNOWN_ID},
      {"a swipe too short", R"({ "after_ms": 0, "kind": "bad_capture", "reject_detail": 9 })",
       [](FprintdStack& stack) { stack.Retry(1); }, F_RETRY},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::string scenario = R"({
      "console": { "session_id": 1, "user": "S-1-22-1-0" },
      "units": [ { "unit_id": 1, "pool_type": 1, "biometric_factor": 8, "sensor_subtype": 1,
                   "capabilities": 0, "description": "Virtual device for debugging" } ],
      "enrollments": [ { "unit_id": 1, "user": "S-1-22-1-0", "subfactors": [2] } ],
      "touches": [ )" + std::string(row.touch) +
                           " ] }";
    Identified simulated;
    {
      sim::Machine machine = sim::Machine::FromScenarioText(scenario, row.name);
      const sim::MachineScope scope(machine);
      simulated = IdentifyOnce([] {});
    }
    Identified real;
    {
      FprintdStack stack;
      const ScopedSystemBus bus(stack.BusAddress());
      stack.Enroll(FprintdStack::UserA, "right-index-finger");
      stack.SetPolkitActions({"net.reactivated.fprint.device.verify"});
      fprintd::FprintdPlatform platform;
      const ScopedPlatformOverride scope(platform);
      real = IdentifyOnce([&] { row.onFprintd(stack); });
    }
    EXPECT_EQ(real.status, row.status);
    EXPECT_EQ(real.status, simulated.status);
    const LogLine matched = Debug("Biometrics::KestIdentifyThread WinBioIdentify: match success ");
    EXPECT_EQ(std::count(real.lines.begin(), real.lines.end(), matched),
              row.status == F_SUCCESS ? 1 : 0);
    EXPECT_EQ(real.lines, simulated.lines);
    EXPECT_EQ(real.journal, simulated.journal);
  }
}

}  // namespace
}  // namespace Biometrics::testing
