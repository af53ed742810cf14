#include "platform/contract/ContractTest.h"

namespace Biometrics::testing::contract {

void ContractTest::SetUp() {
  mInstance = GetParam().start(GetParam());
  if (!mInstance) {
    GTEST_SKIP() << GetParam().name << " cannot run on this machine";
  }
}

void ContractTest::TearDown() {
  if (mInstance) {
    mInstance->ExpectEverythingReleased();
  }
  mInstance.reset();
}

void ContractTest::RestartBackend() {
  TearDown();
  SetUp();
}

std::string BackendName(const ::testing::TestParamInfo<ContractBackend>& info) {
  return info.param.name;
}

}  // namespace Biometrics::testing::contract
