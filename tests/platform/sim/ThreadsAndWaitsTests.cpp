// The simulated machine's threads and waits.
#include "platform/sim/SimPlatform.h"
#include "platform/sim/SimulatedMachineFixture.h"

#include <biometrics/sim/Machine.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

namespace Biometrics::testing {
namespace {

using namespace std::chrono_literals;

// --- Threads and waits --------------------------------------------------------------------------

TEST_F(SimulatedMachine, WaitTimesOutOnABlockedThreadAndSucceedsOnceItEnds) {
  SetUpTwoUnits();
  machine.SetClockScale(0.0001);  // 60 000 machine ms pass in 6 real ms
  const WINBIO_SESSION_HANDLE session = Open();
  BlockedThread blocked{&platform, session};
  HANDLE thread = platform.CreateThread(nullptr, 0, IdentifiesUntilCancelled, &blocked, 0, nullptr);
  ASSERT_NE(thread, nullptr);

  EXPECT_EQ(platform.WaitForSingleObject(thread, 60000), WAIT_TIMEOUT);
  DWORD code = 0;
  EXPECT_TRUE(platform.GetExitCodeThread(thread, &code));
  EXPECT_EQ(code, STILL_ACTIVE);

  ASSERT_TRUE(machine.WaitForPendingIdentify(10s));
  EXPECT_EQ(platform.WinBioCancel(session), S_OK);
  EXPECT_EQ(platform.WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
  EXPECT_TRUE(platform.GetExitCodeThread(thread, &code));
  EXPECT_EQ(code, static_cast<DWORD>(WINBIO_E_CANCELED));
  EXPECT_TRUE(platform.CloseHandle(thread));
  EXPECT_EQ(platform.WinBioCloseSession(session), S_OK);
}

// A thread that has ended is joined by the machine at once, not at the next CreateThread or only
// when the machine goes: a host checked by a thread sanitizer sees no thread left unjoined.
TEST_F(SimulatedMachine, EndedThreadsAreJoinedWithoutWaitingForAnotherCall) {
  auto& simulated = dynamic_cast<sim::detail::SimPlatform&>(platform);
  for (int thread = 0; thread < 3; ++thread) {
    SCOPED_TRACE(thread);
    HANDLE handle = platform.CreateThread(nullptr, 0, ReturnsSeven, nullptr, 0, nullptr);
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(platform.WaitForSingleObject(handle, INFINITE), WAIT_OBJECT_0);
    EXPECT_TRUE(platform.CloseHandle(handle));
    EXPECT_TRUE(simulated.WaitForThreadsToBeJoined(10s)) << "an ended thread is still unjoined";
  }
}

// Held from CreateThread on, until released: turning the hold off releases nobody.
TEST_F(SimulatedMachine, HeldThreadBeginsItsRoutineOnlyWhenReleased) {
  machine.HoldNewThreads(true);
  std::atomic<bool> begun{false};
  HANDLE thread = platform.CreateThread(nullptr, 0, MarksItsStart, &begun, 0, nullptr);
  ASSERT_NE(thread, nullptr);
  EXPECT_TRUE(machine.WaitForHeldThreads(0ms));
  EXPECT_FALSE(machine.WaitForHeldThreads(0ms, 2));
  EXPECT_TRUE(machine.WaitForCalls("CreateThread", 1, 0ms));
  EXPECT_FALSE(machine.WaitForCalls("CreateThread", 2, 0ms));
  EXPECT_THROW(static_cast<void>(machine.WaitForCalls("CreateThreads", 1, 0ms)),
               std::invalid_argument);
  EXPECT_EQ(platform.WaitForSingleObject(thread, 0), WAIT_TIMEOUT);
  EXPECT_EQ(machine.GetLedger().runningThreads, 1U);
  machine.HoldNewThreads(false);
  EXPECT_TRUE(machine.WaitForHeldThreads(0ms));
  EXPECT_FALSE(begun.load());

  machine.ReleaseHeldThreads();
  EXPECT_EQ(platform.WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
  EXPECT_TRUE(begun.load());
  EXPECT_FALSE(machine.WaitForHeldThreads(0ms));
  EXPECT_TRUE(platform.CloseHandle(thread));
}

TEST_F(SimulatedMachine, ClosingAThreadHandleLeavesTheThreadRunning) {
  SetUpTwoUnits();
  const WINBIO_SESSION_HANDLE session = Open();
  BlockedThread blocked{&platform, session};
  HANDLE thread = platform.CreateThread(nullptr, 0, IdentifiesUntilCancelled, &blocked, 0, nullptr);
  ASSERT_TRUE(machine.WaitForPendingIdentify(10s));

  EXPECT_TRUE(platform.CloseHandle(thread));
  EXPECT_EQ(machine.GetLedger().threadHandles, 0U);
  EXPECT_EQ(machine.GetLedger().runningThreads, 1U);
  EXPECT_TRUE(machine.WaitForPendingIdentify(0ms)) << "closing the handle ended the identify";
  EXPECT_FALSE(platform.WaitForSingleObject(thread, 0) == WAIT_OBJECT_0);

  EXPECT_EQ(platform.WinBioCloseSession(session), S_OK);
  EXPECT_TRUE(machine.WaitForThreadsToEnd(10s));
}

}  // namespace
}  // namespace Biometrics::testing
