// The simulated machine's clock: machine time, scaled to real time.
#include "platform/sim/SimulatedMachineFixture.h"

#include <biometrics/sim/Machine.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <stdexcept>

namespace Biometrics::testing {
namespace {

using namespace std::chrono_literals;

TEST_F(SimulatedMachine, TouchWaitsForItsMachineTimeAndSurvivesACancelledIdentify) {
  SetUpTwoUnits();
  sim::Touch touch = TouchOf(sim::TouchKind::Finger);
  touch.after = 3600s;  // an hour of machine time: not within this test at scale 1
  machine.AddTouch(touch);
  const WINBIO_SESSION_HANDLE session = Open();

  std::future<IdentifyResult> first = StartIdentify(platform, session);
  ASSERT_TRUE(machine.WaitForPendingIdentify(10s));
  EXPECT_EQ(platform.WinBioCancel(session), S_OK);
  EXPECT_EQ(Hex(first.get().result), Hex(WINBIO_E_CANCELED));

  // The hour now passes in microseconds, and the touch the first identify left is still queued.
  machine.SetClockScale(1e-9);
  EXPECT_EQ(Hex(StartIdentify(platform, session).get().result), Hex(S_OK));
  EXPECT_EQ(platform.WinBioCloseSession(session), S_OK);
}

TEST_F(SimulatedMachine, ClockScaleReadsBackAsLastSet) {
  EXPECT_EQ(machine.ClockScale(), 1.0);
  machine.SetClockScale(0.25);
  EXPECT_EQ(machine.ClockScale(), 0.25);
  EXPECT_THROW(machine.SetClockScale(-1.0), std::invalid_argument);
  EXPECT_EQ(machine.ClockScale(), 0.25);
}

}  // namespace
}  // namespace Biometrics::testing
