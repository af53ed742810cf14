// The real Windows backend as a contract backend. Its framework is the stand-in winbio.dll that
// the Wine job puts into System32, which reads the contract scenario on its first call: each test
// runs in a process of its own, and names the scenario before the first framework call.
#include "platform/contract/ContractBackend.h"
#include "platform/windows/WindowsPlatform.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

namespace Biometrics::testing::contract {

namespace {

class WindowsInstance : public BackendInstance {
 public:
  explicit WindowsInstance(const std::string& scenarioFile) {
    EXPECT_EQ(_putenv_s("BIOMETRICS_WINBIO_SCENARIO", scenarioFile.c_str()), 0);
  }

  Platform& platform() override { return mPlatform; }

  // The real session and token services cannot be put in these states from a test.
  void Arrange(MachineCondition /*condition*/) override {
    ADD_FAILURE() << "the Windows backend cannot arrange machine conditions";
  }

  // The real platform keeps no ledger a test could read; every row releases what it obtains
  // through its own guards.
  void ExpectEverythingReleased() override {}

 private:
  Windows::WindowsPlatform mPlatform;
};

}  // namespace

ContractBackend WindowsBackend() {
  ContractBackend backend;
  backend.name = "Windows";
  backend.scenarioFile = ContractScenarioFile();
  backend.modelsPrivileges = false;
  backend.start = [](const ContractBackend& self) -> std::unique_ptr<BackendInstance> {
    return std::make_unique<WindowsInstance>(self.scenarioFile);
  };
  return backend;
}

}  // namespace Biometrics::testing::contract
