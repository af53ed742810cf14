#include "support/SimulatedMachineTest.h"

#include <chrono>
#include <cstdint>
#include <string>

namespace Biometrics::testing {

namespace {
using namespace std::chrono_literals;
}  // namespace

bool IsRefusedRelease(const sim::JournalEntry& entry) {
  if (entry.call == "CloseHandle") {
    return entry.result == "0";
  }
  if (entry.call == "WinBioFree" || entry.call == "WinBioCloseSession" ||
      entry.call == "WinBioReleaseFocus") {
    // "0x" and the HRESULT's hex digits: eight of them, from 8 on, for a failure.
    return entry.result.size() == 10 && entry.result[2] >= '8';
  }
  return false;
}

SimulatedMachineTest::SimulatedMachineTest() { mScope.emplace(machine); }

SimulatedMachineTest::~SimulatedMachineTest() { mScope.reset(); }

void SimulatedMachineTest::TearDown() {
  EXPECT_TRUE(machine.WaitForThreadsToEnd(10s))
      << "threads still running: " << machine.GetLedger().ToString();
  EXPECT_TRUE(machine.GetLedger().IsClear())
      << "resources not released: " << machine.GetLedger().ToString() << "\n"
      << machine.JournalText();
  // Of the calls the journal still holds: a test that makes more than it keeps raises its capacity.
  if (!mRefusedReleasesExpected) {
    for (const sim::JournalEntry& entry : machine.Journal()) {
      EXPECT_FALSE(IsRefusedRelease(entry))
          << "the machine refused a release: " << entry.ToString() << "\n"
          << machine.JournalText();
    }
  }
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
