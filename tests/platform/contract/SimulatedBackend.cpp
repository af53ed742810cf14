// The simulated machine as a contract backend: a machine loaded from the contract scenario and
// installed as the process's platform for one test, with its ledger checked at the end.
#include "platform/contract/ContractBackend.h"

#include <biometrics/sim/Machine.h>

#include <gtest/gtest.h>

#include <chrono>
#include <optional>

namespace Biometrics::testing::contract {

namespace {

using namespace std::chrono_literals;

class SimulatedInstance : public BackendInstance {
 public:
  explicit SimulatedInstance(const std::string& scenarioFile)
      : mMachine(sim::Machine::FromScenarioFile(scenarioFile)), mScope(mMachine) {}

  Platform& platform() override { return Platform::Current(); }

  void Arrange(MachineCondition condition) override {
    switch (condition) {
      case MachineCondition::NotTheSystemAccount:
        mMachine.SetSystemAccount(false);
        break;
      case MachineCondition::NobodyAtTheConsole:
        mMachine.SetConsoleUser(std::nullopt);
        break;
    }
  }

  void ExpectEverythingReleased() override {
    EXPECT_TRUE(mMachine.WaitForThreadsToEnd(10s))
        << "threads still running: " << mMachine.GetLedger().ToString();
    EXPECT_TRUE(mMachine.GetLedger().IsClear())
        << "resources not released: " << mMachine.GetLedger().ToString() << "\n"
        << mMachine.JournalText();
  }

 private:
  sim::Machine mMachine;
  sim::MachineScope mScope;  // declared after the machine, so it ends first
};

}  // namespace

ContractBackend SimulatedBackend() {
  ContractBackend backend;
  backend.name = "Simulated";
  backend.scenarioFile = ContractScenarioFile();
  backend.modelsPrivileges = true;
  backend.runsAsSystemAccount = true;
  backend.start = [](const ContractBackend& self) -> std::unique_ptr<BackendInstance> {
    return std::make_unique<SimulatedInstance>(self.scenarioFile);
  };
  return backend;
}

}  // namespace Biometrics::testing::contract
