// The public journal scope: its lifetime against the calls that went through it, and the order in
// which scopes must end.
#include "platform/Platform.h"
#include "support/SimulatedMachineTest.h"

#include <biometrics/IdentifyFinger.h>
#include <biometrics/Varnik.h>
#include <biometrics/sim/JournalScope.h>
#include <biometrics/sim/Machine.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace Biometrics::testing {
namespace {

using namespace std::chrono_literals;

// CI's size; BIOMETRICS_SCOPE_RUNS sets a larger one to hunt the race.
int ScopeRuns() {
  const char* const runs = std::getenv("BIOMETRICS_SCOPE_RUNS");
  return runs != nullptr && *runs != '\0' ? std::atoi(runs) : 20;
}

sim::Fault FailingCall(const char* call) {
  sim::Fault fault;
  fault.call = call;
  fault.result = E_FAIL;
  return fault;
}

class JournalScopeTest : public SimulatedMachineTest {
 protected:
  // Identifies inside a scope that ends as soon as Identify returns.
  IdentifyStatus IdentifyInAScopeThatTimesOut(std::string& journalled) {
    machine.SetClockScale(1.0);
    std::optional<IdentifyStatus> status;
    {
      const sim::JournalScope scope;
      std::thread host([&] { status = IdentifyFinger().Identify(); });
      // The 60 000 ms pass quickly only once the worker waits in the framework.
      const bool pending = machine.WaitForPendingIdentify(10s);
      machine.SetClockScale(0.001);
      host.join();
      EXPECT_TRUE(pending);
      journalled = scope.JournalText();
    }
    return status.value_or(F_INTERNAL);
  }
};

// The worker, still waiting for a touch, outlives the scope: its calls go on through the scope's
// journal, which it keeps alive.
TEST_F(JournalScopeTest, AWorkerStillWaitingAfterATimeOutOutlivesTheScope) {
  ExpectRefusedReleases();  // the failed close below
  machine.AddFault(FailingCall("WinBioCancel"));
  machine.AddFault(FailingCall("WinBioCloseSession"));
  std::string journalled;
  ASSERT_EQ(IdentifyInAScopeThatTimesOut(journalled), F_TIMEOUT);
  ASSERT_TRUE(machine.WaitForPendingIdentify(0ms)) << "the worker no longer waits";

  sim::Touch touch;
  touch.kind = sim::TouchKind::Finger;
  machine.AddTouch(touch);
  ASSERT_TRUE(machine.WaitForThreadsToEnd(10s)) << machine.GetLedger().ToString();
  EXPECT_EQ(machine.GetLedger().focusHolds, 0U);
  EXPECT_NE(journalled.find("WinBioAcquireFocus()"), std::string::npos) << journalled;
  const std::vector<std::string> calls = machine.CallNames();
  for (const char* call : {"WinBioIdentify", "WinBioReleaseFocus"}) {
    EXPECT_NE(std::find(calls.begin(), calls.end(), call), calls.end()) << call;
  }
  // The session that the failed close left open.
  for (const sim::JournalEntry& entry : machine.Journal()) {
    if (entry.call == "WinBioOpenSession" && !entry.outputs.empty()) {
      const std::string& session = entry.outputs.front();  // "session=N"
      EXPECT_EQ(Platform::Current().WinBioCloseSession(static_cast<WINBIO_SESSION_HANDLE>(
                    std::stoul(session.substr(session.find('=') + 1)))),
                S_OK);
    }
  }
}

// The race as a host meets it: the time-out's cancel ends the worker while the scope ends.
TEST_F(JournalScopeTest, ScopesEndingRightAfterATimeOutLeaveTheWorkerAWorkingPlatform) {
  const int runs = ScopeRuns();
  for (int run = 0; run < runs; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    std::string journalled;
    ASSERT_EQ(IdentifyInAScopeThatTimesOut(journalled), F_TIMEOUT);
    ASSERT_TRUE(machine.WaitForThreadsToEnd(10s)) << machine.GetLedger().ToString();
  }
  EXPECT_TRUE(machine.GetLedger().IsClear()) << machine.GetLedger().ToString();
}

// Ending scopes in the order they were made would bring back a platform that is gone.
TEST(JournalScopeOrderTest, AScopeEndedBeforeTheOneMadeAfterItStopsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string message = "ended before a scope made after it; scopes must end in the reverse "
                              "order of their making";
  EXPECT_DEATH(
      {
        sim::Machine machine;
        std::optional<sim::MachineScope> first(std::in_place, machine);
        const sim::JournalScope second;
        first.reset();
      },
      message);
  EXPECT_DEATH(
      {
        std::optional<sim::JournalScope> first(std::in_place);
        std::optional<sim::JournalScope> second(std::in_place);
        first.reset();
        second.reset();
        static_cast<void>(Varnik().GetFingerPrintUnits());
      },
      message);
}

}  // namespace
}  // namespace Biometrics::testing
