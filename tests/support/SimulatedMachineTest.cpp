#include "support/SimulatedMachineTest.h"

#include <chrono>

namespace Biometrics::testing {

using namespace std::chrono_literals;

SimulatedMachineTest::SimulatedMachineTest() { mScope.emplace(machine); }

SimulatedMachineTest::~SimulatedMachineTest() { mScope.reset(); }

void SimulatedMachineTest::TearDown() {
  EXPECT_TRUE(machine.WaitForThreadsToEnd(10s))
      << "threads still running: " << machine.GetLedger().ToString();
  EXPECT_TRUE(machine.GetLedger().IsClear())
      << "resources not released: " << machine.GetLedger().ToString() << "\n"
      << machine.JournalText();
}

std::string SimulatedMachineTest::ScenarioPath(const std::string& name) {
  return std::string(BIOMETRICS_TEST_SCENARIOS) + "/" + name;
}

void SimulatedMachineTest::LoadScenario(const std::string& name) {
  mScope.reset();
  machine = sim::Machine::FromScenarioFile(ScenarioPath(name));
  mScope.emplace(machine);
}

void SimulatedMachineTest::LoadScenarioText(const std::string& json) {
  mScope.reset();
  machine = sim::Machine::FromScenarioText(json, "scenario text");
  mScope.emplace(machine);
}

}  // namespace Biometrics::testing
