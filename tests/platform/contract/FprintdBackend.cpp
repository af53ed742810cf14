// The Linux backend as a contract backend: the real fprintd on a private stack with two virtual
// sensors, the console user (root) enrolled on the first with sub-factors 2 and 7, and no finger
// on either sensor.
#include "platform/contract/ContractBackend.h"
#include "platform/fprintd/FprintdPlatform.h"
#include "support/FprintdStack.h"

#include <sdbus-c++/sdbus-c++.h>

#include <gtest/gtest.h>

#include <memory>

namespace Biometrics::testing::contract {

namespace {

class FprintdInstance : public BackendInstance {
 public:
  FprintdInstance() : mStack(FprintdStack::Options{2}), mBus(mStack.BusAddress()) {
    mStack.Enroll(FprintdStack::UserA, "right-index-finger", 0);
    mStack.Enroll(FprintdStack::UserA, "left-index-finger", 0);
    mStack.SetPolkitActions(
        {"net.reactivated.fprint.device.verify", "net.reactivated.fprint.device.setusername"});
  }

  Platform& platform() override { return mPlatform; }

  // fprintd runs as root and logind always seats someone on this stack.
  void Arrange(MachineCondition /*condition*/) override {
    ADD_FAILURE() << "the fprintd backend cannot arrange machine conditions";
  }

  void ExpectEverythingReleased() override {
    const fprintd::FprintdPlatform::Holdings held = mPlatform.Holding();
    EXPECT_EQ(held.sessions, 0U) << "sessions left open";
    EXPECT_EQ(held.arrays, 0U) << "framework arrays not freed";
    EXPECT_EQ(held.handles, 0U) << "token or thread handles not closed";
    // Another program can claim every device: nothing of the backend's holds one.
    for (int sensor = 0; sensor < mStack.SensorCount(); ++sensor) {
      try {
        const auto connection = sdbus::createSystemBusConnection();
        const auto device =
            sdbus::createProxy(*connection, "net.reactivated.Fprint", mStack.DevicePath(sensor));
        device->callMethod("Claim")
            .onInterface("net.reactivated.Fprint.Device")
            .withArguments(std::string("root"));
        device->callMethod("Release").onInterface("net.reactivated.Fprint.Device");
      } catch (const sdbus::Error& error) {
        ADD_FAILURE() << mStack.DevicePath(sensor) << " is still held: " << error.getName();
      }
    }
  }

 private:
  FprintdStack mStack;
  ScopedSystemBus mBus;
  fprintd::FprintdPlatform mPlatform;  // after the stack: it goes first
};

}  // namespace

ContractBackend FprintdBackend() {
  ContractBackend backend;
  backend.name = "Fprintd";
  backend.scenarioFile = ContractScenarioFile();
  backend.modelsPrivileges = false;
  // Any process may ask logind who is at the console.
  backend.runsAsSystemAccount = true;
  backend.consoleUser = "S-1-22-1-0";
  backend.unknownUser = "S-1-22-1-1";
  backend.knowsUsersWithoutEnrollments = false;
  backend.start = [](const ContractBackend& /*self*/) -> std::unique_ptr<BackendInstance> {
    return std::make_unique<FprintdInstance>();
  };
  return backend;
}

}  // namespace Biometrics::testing::contract
