// A fresh simulated machine for each test, installed as the platform, with the library's log
// captured (each line with its position in the machine's journal); at the end every thread the
// machine started must have ended, every resource the library obtained must have been released,
// and the machine must have refused no release.
#pragma once

#include "platform/WinApi.h"
#include "support/LogCapture.h"

#include <biometrics/sim/Machine.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace Biometrics::testing {

class SimulatedMachineTest : public ::testing::Test {
 protected:
  SimulatedMachineTest();
  ~SimulatedMachineTest() override;
  void TearDown() override;

  // A scenario file of tests/scenarios, by name ("two-units.json").
  static std::string ScenarioPath(const std::string& name);
  // Replaces the machine by one loaded from tests/scenarios; the scope follows it.
  void LoadScenario(const std::string& name);
  // Replaces the machine by one that scenario text describes; the scope follows it.
  void LoadScenarioText(const std::string& json);
  // For a test that makes the machine refuse a release on purpose.
  void ExpectRefusedReleases() { mRefusedReleasesExpected = true; }

  sim::Machine machine;
  LogCapture log{[this] { return machine.LatestSequence(); }};

 private:
  std::optional<sim::MachineScope> mScope;
  bool mRefusedReleasesExpected = false;
};

// Whether the entry is a release (a free, a close, the focus given back) that the machine refused:
// a second free of one array, a close of a handle already closed.
bool IsRefusedRelease(const sim::JournalEntry& entry);

}  // namespace Biometrics::testing
