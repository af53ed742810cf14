// The simulated machine's control surface and its life: settings it refuses, its journal and
// ledger, and what its end releases.
#include "platform/sim/SimulatedMachineFixture.h"

#include <biometrics/IdentifyFinger.h>
#include <biometrics/sim/Machine.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace Biometrics::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

TEST_F(SimulatedMachine, DestroyingTheMachineEndsAPendingIdentify) {
  auto local = std::make_unique<sim::Machine>();
  std::future<IdentifyResult> identify;
  {
    sim::MachineScope scope(*local);
    Platform& current = Platform::Current();
    WINBIO_SESSION_HANDLE session = 0;
    ASSERT_EQ(current.WinBioOpenSession(8, 1, 0, nullptr, 0, nullptr, &session), S_OK);
    identify = StartIdentify(current, session);
    ASSERT_TRUE(local->WaitForPendingIdentify(10s));
  }
  local.reset();
  EXPECT_EQ(Hex(identify.get().result), Hex(WINBIO_E_CANCELED));
}

TEST_F(SimulatedMachine, DestroyingTheMachineReleasesAHeldThread) {
  std::atomic<bool> begun{false};
  {
    sim::Machine local;
    const sim::MachineScope scope(local);
    local.HoldNewThreads(true);
    Platform& current = Platform::Current();
    HANDLE thread = current.CreateThread(nullptr, 0, MarksItsStart, &begun, 0, nullptr);
    ASSERT_TRUE(local.WaitForHeldThreads(10s));
    EXPECT_TRUE(current.CloseHandle(thread));
  }
  EXPECT_TRUE(begun.load());
}

// A host thread in Identify waits for the worker: ending the worker would send it on through a
// machine about to be freed, so the process stops instead, saying why.
TEST(SimulatedMachineLifeTest, DestroyingTheMachineWhileIdentifyWaitsStopsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        std::optional<sim::Machine> local = sim::Machine::FromScenarioFile(
            std::string(BIOMETRICS_TEST_SCENARIOS) + "/cli-waits.json");
        std::optional<sim::MachineScope> scope(std::in_place, *local);
        std::thread identifying([] { static_cast<void>(IdentifyFinger().Identify()); });
        const bool waiting = local->WaitForCalls("WaitForSingleObject", 1, 10s);
        identifying.detach();
        scope.reset();
        if (waiting) {
          local.reset();
        }
      },
      "biometrics: a simulated Machine was destroyed while a host thread waits in it \\(in "
      "Identify, say\\); cancel the identification and join that thread before the Machine "
      "goes");
}

TEST_F(SimulatedMachine, RefusesSettingsThatDescribeNoMachine) {
  const std::vector<std::pair<const char*, std::function<void()>>> rows = {
      {"fault of an unknown call", [this] { machine.AddFault(MakeFault("WinBioOpen", 1, 0, 0)); }},
      {"fault result wider than 32 bits",
       [this] { machine.AddFault(MakeFault("WinBioOpenSession", 1, 0x100000000, 0)); }},
      {"console user that is not a SID", [this] { machine.SetConsoleUser("S-1-5-"); }},
      {"enrollment of a SID with 16 sub-authorities",
       [this] { machine.Enroll(1, "S-1-5-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15-16", {}); }},
      {"touch by a user that is not a SID",
       [this] {
         sim::Touch touch;
         touch.user = "1001";
         machine.AddTouch(touch);
       }},
      {"clock scale of 0", [this] { machine.SetClockScale(0.0); }},
      {"clock scale past a day for a 60 000 ms wait", [this] { machine.SetClockScale(1440.001); }},
      {"unit text of 257 characters",
       [this] {
         sim::UnitDescription unit;
         unit.model.assign(257, L'm');
         machine.AddUnit(unit);
       }},
  };
  for (const auto& [name, change] : rows) {
    SCOPED_TRACE(name);
    EXPECT_THROW(change(), std::invalid_argument);
  }
}

// --- Journal and ledger -----------------------------------------------------------------------

TEST_F(SimulatedMachine, JournalKeepsEveryCallInOrderWithItsValues) {
  ExpectRefusedReleases();  // the second close of the token
  SetUpTwoUnits();
  WINBIO_SESSION_HANDLE session = 0;
  WINBIO_UNIT_SCHEMA* units = nullptr;
  SIZE_T count = 0;
  platform.WinBioOpenSession(8, 7, 0, nullptr, 0, nullptr, &session);
  platform.WinBioOpenSession(8, 1, 0, nullptr, 0, nullptr, &session);
  platform.WinBioEnumBiometricUnits(8, &units, &count);
  platform.WinBioFree(units);
  HANDLE token = nullptr;
  platform.WTSQueryUserToken(platform.WTSGetActiveConsoleSessionId(), &token);
  platform.CloseHandle(token);
  platform.CloseHandle(token);
  platform.GetLastError();
  platform.WinBioCloseSession(session);

  const std::string handle = std::to_string(session);
  const std::string tokenText = "handle:" + std::to_string(reinterpret_cast<std::uintptr_t>(token));
  EXPECT_EQ(machine.JournalText(),
            "WinBioOpenSession(8, 7, 0, null, 0, null, out) -> 0x80070057\n"
            "WinBioOpenSession(8, 1, 0, null, 0, null, out) -> 0x0 {session=" +
                handle +
                "}\n"
                "WinBioEnumBiometricUnits(8, out, out) -> 0x0 {array=&, count=2}\n"
                "WinBioFree(&) -> 0x0\n"
                "WTSGetActiveConsoleSessionId() -> 1\n"
                "WTSQueryUserToken(1, out) -> 1 {token=" +
                tokenText +
                "}\n"
                "CloseHandle(" +
                tokenText +
                ") -> 1\n"
                "CloseHandle(" +
                tokenText +
                ") -> 0\n"
                "GetLastError() -> 6\n"
                "WinBioCloseSession(" +
                handle + ") -> 0x0\n");
  const std::vector<sim::JournalEntry> journal = machine.Journal();
  for (std::size_t index = 1; index < journal.size(); ++index) {
    EXPECT_LT(journal[index - 1].sequence, journal[index].sequence);
  }
  EXPECT_THAT(machine.CallNames(),
              ElementsAre("WinBioOpenSession", "WinBioOpenSession", "WinBioEnumBiometricUnits",
                          "WinBioFree", "WTSGetActiveConsoleSessionId", "WTSQueryUserToken",
                          "CloseHandle", "CloseHandle", "GetLastError", "WinBioCloseSession"));
}

// The journal's bound: the latest calls up to its capacity, the older ones dropped and counted,
// the numbering going on through drops and clears.
struct CapacityRow {
  const char* name;
  std::function<sim::Machine()> make;
  std::size_t calls;
  std::size_t kept;
  std::uint64_t dropped;
};

TEST_F(SimulatedMachine, JournalKeepsTheLatestCallsUpToItsCapacity) {
  const auto inCode = [](std::size_t capacity) {
    return [capacity] {
      sim::Machine made;
      made.SetJournalCapacity(capacity);
      return made;
    };
  };
  const std::vector<CapacityRow> rows = {
      {"by default", [] { return sim::Machine(); }, sim::kDefaultJournalCapacity + 5,
       sim::kDefaultJournalCapacity, 5},
      {"fewer calls than the capacity", inCode(10), 7, 7, 0},
      {"as many calls as the capacity", inCode(10), 10, 10, 0},
      {"more calls than the capacity", inCode(10), 25, 10, 15},
      {"a capacity of 0 keeps nothing", inCode(0), 3, 0, 3},
      {"from a scenario",
       [] { return sim::Machine::FromScenarioText(R"({"journal_capacity": 4})", "row.json"); }, 6,
       4, 2},
  };
  for (const CapacityRow& row : rows) {
    SCOPED_TRACE(row.name);
    sim::Machine local = row.make();
    sim::MachineScope scope(local);
    for (std::size_t call = 0; call < row.calls; ++call) {
      (void)Platform::Current().WTSGetActiveConsoleSessionId();
    }
    const std::vector<sim::JournalEntry> journal = local.Journal();
    ASSERT_EQ(journal.size(), row.kept);
    EXPECT_EQ(local.DroppedJournalEntries(), row.dropped);
    EXPECT_EQ(local.LatestSequence(), row.calls);
    if (!journal.empty()) {
      EXPECT_EQ(journal.front().sequence, row.dropped + 1) << "the oldest kept";
      EXPECT_EQ(journal.back().sequence, row.calls) << "the latest";
      EXPECT_EQ(journal.back().ToString(), "WTSGetActiveConsoleSessionId() -> 1");
    }

    local.ClearJournal();
    EXPECT_EQ(local.DroppedJournalEntries(), 0U);
    (void)Platform::Current().WTSGetActiveConsoleSessionId();
    EXPECT_EQ(local.LatestSequence(), row.calls + 1) << "numbering goes on after a clear";
    EXPECT_EQ(local.Journal().size(), row.kept == 0 ? 0U : 1U);
  }
}

TEST_F(SimulatedMachine, LoweringTheCapacityDropsTheOldestAtOnce) {
  machine.SetJournalCapacity(8);
  for (int call = 0; call < 6; ++call) {
    (void)platform.GetLastError();
  }
  machine.SetJournalCapacity(2);
  EXPECT_EQ(machine.DroppedJournalEntries(), 4U);
  const std::vector<sim::JournalEntry> journal = machine.Journal();
  ASSERT_EQ(journal.size(), 2U);
  EXPECT_EQ(journal[0].sequence, 5U);
  EXPECT_EQ(journal[1].sequence, 6U);
  machine.SetJournalCapacity(100);
  (void)platform.GetLastError();
  EXPECT_EQ(machine.Journal().size(), 3U) << "raising it keeps what is there";
}

TEST_F(SimulatedMachine, LedgerCountsEveryResourceUntilReleased) {
  SetUpTwoUnits();
  const WINBIO_SESSION_HANDLE session = Open();
  WINBIO_UNIT_SCHEMA* units = nullptr;
  SIZE_T count = 0;
  ASSERT_EQ(platform.WinBioEnumBiometricUnits(8, &units, &count), S_OK);
  HANDLE token = nullptr;
  ASSERT_TRUE(platform.WTSQueryUserToken(1, &token));
  ASSERT_EQ(platform.WinBioAcquireFocus(), S_OK);
  BlockedThread blocked{&platform, session};
  HANDLE thread = platform.CreateThread(nullptr, 0, IdentifiesUntilCancelled, &blocked, 0, nullptr);
  ASSERT_NE(thread, nullptr);
  ASSERT_TRUE(machine.WaitForPendingIdentify(10s));

  EXPECT_EQ(machine.GetLedger().ToString(),
            "sessions=1 frameworkArrays=1 tokenHandles=1 threadHandles=1 runningThreads=1 "
            "focusHolds=1");
  EXPECT_FALSE(machine.GetLedger().IsClear());

  platform.WinBioCancel(session);
  EXPECT_TRUE(machine.WaitForThreadsToEnd(10s));
  EXPECT_EQ(machine.GetLedger().runningThreads, 0U);
  platform.CloseHandle(thread);
  platform.WinBioReleaseFocus();
  platform.CloseHandle(token);
  platform.WinBioFree(units);
  platform.WinBioCloseSession(session);
  EXPECT_TRUE(machine.GetLedger().IsClear()) << machine.GetLedger().ToString();
  EXPECT_EQ(machine.GetLedger(), sim::Ledger{});
}

}  // namespace
}  // namespace Biometrics::testing
