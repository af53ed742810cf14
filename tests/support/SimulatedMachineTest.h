// A fresh simulated machine for each test, installed as the platform, with the library's log
// captured; at the end every thread the machine started must have ended and every resource the
// library obtained must have been released.
#pragma once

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

  sim::Machine machine;
  LogCapture log;

 private:
  std::optional<sim::MachineScope> mScope;
};

}  // namespace Biometrics::testing
