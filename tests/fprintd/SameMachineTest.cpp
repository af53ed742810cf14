// One abstract machine, arranged on the simulator and on the real fprintd, gives the same log
// lines and the same journal (calls, arguments, results, out-values): a device the console user
// has not enrolled on, and another user's prints on it.
#include "platform/Platform.h"
#include "platform/fprintd/FprintdPlatform.h"
#include "support/FprintdStack.h"
#include "support/LogCapture.h"

#include <biometrics/Varnik.h>
#include <biometrics/sim/JournalScope.h>
#include <biometrics/sim/Machine.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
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
    for (std::string& argument : entry.arguments) {
      if (argument.rfind("handle:", 0) == 0) {
        argument = rename(argument);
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

}  // namespace
}  // namespace Biometrics::testing
