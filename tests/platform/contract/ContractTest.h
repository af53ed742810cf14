// The fixture of every contract test: a fresh instance of the test's backend, checked at the end
// for anything left unreleased. Each suite is instantiated once per backend of the build:
//   INSTANTIATE_TEST_SUITE_P(Contract, Suite, ::testing::ValuesIn(ContractBackends()),
//   BackendName);
#pragma once

#include "platform/Platform.h"
#include "platform/contract/ContractBackend.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace Biometrics::testing::contract {

class ContractTest : public ::testing::TestWithParam<ContractBackend> {
 protected:
  void SetUp() override;
  void TearDown() override;

  Platform& platform() { return mInstance->platform(); }
  [[nodiscard]] bool modelsPrivileges() const { return GetParam().modelsPrivileges; }
  [[nodiscard]] bool runsAsSystemAccount() const { return GetParam().runsAsSystemAccount; }
  void Arrange(MachineCondition condition) { mInstance->Arrange(condition); }
  // Ends the backend's instance, with its checks, and starts a fresh one: for rows that each need
  // a machine of their own.
  void RestartBackend();

 private:
  std::unique_ptr<BackendInstance> mInstance;
};

std::string BackendName(const ::testing::TestParamInfo<ContractBackend>& info);

}  // namespace Biometrics::testing::contract
