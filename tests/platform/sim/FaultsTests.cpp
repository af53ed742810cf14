// The simulated machine's faults: which call fails, on which of its calls, during which operation.
#include "platform/sim/SimulatedMachineFixture.h"

#include <biometrics/Biometrics.h>
#include <biometrics/sim/Machine.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace Biometrics::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAreArray;

// --- Faults -----------------------------------------------------------------------------------

struct FaultRow {
  const char* name;
  sim::Fault fault;
  // Makes the call once, releases whatever it obtained, and describes what it saw.
  std::function<std::string(Platform&, sim::Machine&)> call;
  std::vector<std::string> seen;  // one per call, in order
};

TEST_F(SimulatedMachine, FaultsReplaceTheCallsTheyName) {
  const auto lastError = [](Platform& p) {
    return " lasterror=" + std::to_string(p.GetLastError());
  };
  sim::Fault nullArray = MakeFault("WinBioEnumBiometricUnits", 1, 0, 0);
  nullArray.nullArray = true;
  nullArray.count = 3;
  sim::Fault failedWithArray = MakeFault("WinBioEnumBiometricUnits", 1, 0x80004005, 0);
  failedWithArray.nullArray = false;
  failedWithArray.count = 2;
  const auto enumUnits = [](Platform& p, sim::Machine& m) {
    WINBIO_UNIT_SCHEMA* array = nullptr;
    SIZE_T count = 0;
    const HRESULT result = p.WinBioEnumBiometricUnits(8, &array, &count);
    std::string seen = Hex(result) + (array == nullptr ? " array=null" : " array=&") +
                       " count=" + std::to_string(count) +
                       " arrays=" + std::to_string(m.GetLedger().frameworkArrays);
    if (array != nullptr) {
      seen += array[0].UnitId == 1 ? " first=1" : " first=?";
      EXPECT_EQ(p.WinBioFree(array), S_OK);
    }
    return seen;
  };

  const auto token = std::make_shared<HANDLE>(nullptr);
  const std::vector<FaultRow> rows = {
      {"the second open fails and leaves the handle",
       MakeFault("WinBioOpenSession", 2, 0x80070005, 5),
       [=](Platform& p, sim::Machine&) {
         WINBIO_SESSION_HANDLE session = 0;
         const HRESULT result = p.WinBioOpenSession(8, 1, 0, nullptr, 0, nullptr, &session);
         if (session == 0) {
           return Hex(result) + lastError(p) + " session=unchanged";
         }
         p.WinBioCloseSession(session);
         return Hex(result);
       },
       {"0x0", "0x80070005 lasterror=5 session=unchanged", "0x0"}},
      {"every focus request works but answers S_FALSE",
       MakeFault("WinBioAcquireFocus", 0, 1, 0),
       [](Platform& p, sim::Machine& m) {
         const HRESULT result = p.WinBioAcquireFocus();
         const std::string seen =
             Hex(result) + " holds=" + std::to_string(m.GetLedger().focusHolds);
         p.WinBioReleaseFocus();
         return seen;
       },
       {"0x1 holds=1", "0x1 holds=1"}},
      {"a token query fails with no token",
       MakeFault("WTSQueryUserToken", 1, 0, 1008),
       [=](Platform& p, sim::Machine& m) {
         HANDLE token = nullptr;
         const BOOL result = p.WTSQueryUserToken(1, &token);
         std::string seen = std::to_string(result) + (result ? std::string() : lastError(p)) +
                            " tokens=" + std::to_string(m.GetLedger().tokenHandles);
         if (token != nullptr) {
           p.CloseHandle(token);
         }
         return seen;
       },
       {"0 lasterror=1008 tokens=0", "1 tokens=1"}},
      {"a thread is not created and nothing starts",
       MakeFault("CreateThread", 1, 0, ERROR_NOT_ENOUGH_MEMORY),
       [=](Platform& p, sim::Machine& m) {
         DWORD id = 0;
         HANDLE thread = p.CreateThread(nullptr, 0, ReturnsSeven, nullptr, 0, &id);
         if (thread == nullptr) {
           return "null" + lastError(p) +
                  " running=" + std::to_string(m.GetLedger().runningThreads);
         }
         EXPECT_EQ(p.WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
         DWORD code = 0;
         p.GetExitCodeThread(thread, &code);
         p.CloseHandle(thread);
         return "thread exitcode=" + std::to_string(code);
       },
       {"null lasterror=8 running=0", "thread exitcode=7"}},
      {"every wait fails",
       MakeFault("WaitForSingleObject", 0, 0xFFFFFFFF, 6),
       [=](Platform& p, sim::Machine& m) {
         HANDLE thread = p.CreateThread(nullptr, 0, ReturnsSeven, nullptr, 0, nullptr);
         const DWORD result = p.WaitForSingleObject(thread, INFINITE);
         const std::string seen = std::to_string(result) + lastError(p);
         EXPECT_TRUE(m.WaitForThreadsToEnd(10s));
         p.CloseHandle(thread);
         return seen;
       },
       {"4294967295 lasterror=6", "4294967295 lasterror=6"}},
      {"a unit list answers success, a null array and a count of 3",
       nullArray,
       enumUnits,
       {"0x0 array=null count=3 arrays=0", "0x0 array=& count=1 arrays=1 first=1"}},
      {"a failed unit list still hands out an array to free",
       failedWithArray,
       enumUnits,
       {"0x80004005 array=& count=2 arrays=1 first=1", "0x0 array=& count=1 arrays=1 first=1"}},
      {"a handle is not closed the first time",
       MakeFault("CloseHandle", 1, 0, 6),
       [=](Platform& p, sim::Machine& m) {
         if (*token == nullptr) {
           EXPECT_TRUE(p.WTSQueryUserToken(1, token.get()));
         }
         const BOOL result = p.CloseHandle(*token);
         std::string seen = std::to_string(result) + (result ? std::string() : lastError(p)) +
                            " tokens=" + std::to_string(m.GetLedger().tokenHandles);
         if (result) {
           *token = nullptr;
         }
         return seen;
       },
       {"0 lasterror=6 tokens=1", "1 tokens=0"}},
  };
  for (const FaultRow& row : rows) {
    SCOPED_TRACE(row.name);
    sim::Machine local;
    sim::MachineScope scope(local);
    local.AddUnit(sim::UnitDescription{});
    local.SetConsoleUser(kUser);
    local.AddFault(row.fault);
    std::vector<std::string> seen;
    for (std::size_t call = 0; call < row.seen.size(); ++call) {
      seen.push_back(row.call(Platform::Current(), local));
    }
    EXPECT_THAT(seen, ElementsAreArray(row.seen));
    EXPECT_TRUE(local.WaitForThreadsToEnd(10s));
    EXPECT_TRUE(local.GetLedger().IsClear()) << local.GetLedger().ToString();
  }
}

// A fault is found by its call's name and no other: each call, faulted by name, leaves the fault's
// last error behind.
TEST_F(SimulatedMachine, EachCallFindsTheFaultsNamedForIt) {
  using Call = std::function<void(Platform&)>;
  const std::vector<std::pair<std::string, Call>> rows = {
      {"WinBioEnumBiometricUnits",
       [](Platform& p) {
         WINBIO_UNIT_SCHEMA* array = nullptr;
         SIZE_T count = 0;
         p.WinBioEnumBiometricUnits(8, &array, &count);
       }},
      {"WinBioFree", [](Platform& p) { p.WinBioFree(nullptr); }},
      {"WinBioOpenSession",
       [](Platform& p) {
         WINBIO_SESSION_HANDLE session = 0;
         p.WinBioOpenSession(8, 1, 0, nullptr, 0, nullptr, &session);
       }},
      {"WinBioCloseSession", [](Platform& p) { p.WinBioCloseSession(0); }},
      {"WinBioEnumEnrollments",
       [](Platform& p) { p.WinBioEnumEnrollments(0, 1, nullptr, nullptr, nullptr); }},
      {"WinBioAcquireFocus", [](Platform& p) { p.WinBioAcquireFocus(); }},
      {"WinBioIdentify", [](Platform& p) { Identify(p, 0); }},
      {"WinBioReleaseFocus", [](Platform& p) { p.WinBioReleaseFocus(); }},
      {"WinBioCancel", [](Platform& p) { p.WinBioCancel(0); }},
      {"WTSGetActiveConsoleSessionId", [](Platform& p) { p.WTSGetActiveConsoleSessionId(); }},
      {"WTSQueryUserToken",
       [](Platform& p) {
         HANDLE token = nullptr;
         p.WTSQueryUserToken(1, &token);
       }},
      {"GetTokenInformation",
       [](Platform& p) { p.GetTokenInformation(nullptr, TokenUser, nullptr, 0, nullptr); }},
      {"CopySid", [](Platform& p) { p.CopySid(0, nullptr, nullptr); }},
      {"GetLengthSid", [](Platform& p) { p.GetLengthSid(nullptr); }},
      {"CloseHandle", [](Platform& p) { p.CloseHandle(nullptr); }},
      {"CreateThread",
       [](Platform& p) { p.CreateThread(nullptr, 0, ReturnsSeven, nullptr, 0, nullptr); }},
      {"WaitForSingleObject", [](Platform& p) { p.WaitForSingleObject(nullptr, 0); }},
      {"GetExitCodeThread",
       [](Platform& p) {
         DWORD code = 0;
         p.GetExitCodeThread(nullptr, &code);
       }},
      {"GetLastError", [](Platform& p) { p.GetLastError(); }},
      {"wcstombs_s",
       [](Platform& p) {
         size_t converted = 0;
         std::array<char, 4> buffer{};
         p.wcstombs_s(&converted, buffer.data(), buffer.size(), L"a", buffer.size());
       }},
      {"MultiByteToWideChar",
       [](Platform& p) { p.MultiByteToWideChar(CP_ACP, 0, "a", -1, nullptr, 0); }},
  };
  constexpr DWORD kFaultsOwn = 4242;
  for (const auto& [name, call] : rows) {
    SCOPED_TRACE(name);
    sim::Machine local;
    const sim::MachineScope scope(local);
    Platform& p = Platform::Current();
    // A negative HRESULT replaces the call, so nothing waits or is obtained.
    const bool framework = name.rfind("WinBio", 0) == 0;
    local.AddFault(MakeFault(name.c_str(), 1, framework ? 0x80004005 : kFaultsOwn, kFaultsOwn));
    // Some other last error first, left by a call that is not the one faulted.
    if (name == "GetLengthSid") {
      p.CloseHandle(nullptr);
    } else {
      p.GetLengthSid(nullptr);
    }
    call(p);
    EXPECT_EQ(p.GetLastError(), kFaultsOwn);
    EXPECT_TRUE(local.GetLedger().IsClear()) << local.GetLedger().ToString();
  }
}

// A fault `during` an operation counts that operation's calls only, the worker's among the
// identification's. The library runs an identification, then a discovery, then the doctor.
struct DuringRow {
  const char* name;
  sim::Fault fault;
  IdentifyStatus identified;
  bool firstUnitEnrolled;
  std::size_t failedCalls;  // journal entries of the fault's call that answered E_ACCESSDENIED
};

sim::Fault AccessDenied(const char* call, std::uint32_t nth, std::optional<sim::Operation> during) {
  sim::Fault fault;
  fault.call = call;
  fault.nth = nth;
  fault.result = E_ACCESSDENIED;
  fault.during = during;
  return fault;
}

TEST_F(SimulatedMachine, FaultDuringAnOperationCountsOnlyThatOperationsCalls) {
  using sim::Operation;
  const DuringRow rows[] = {
      {"over the machine's life", AccessDenied("WinBioOpenSession", 1, std::nullopt), F_INTERNAL,
       true, 1},
      {"the discovery's first session", AccessDenied("WinBioOpenSession", 1, Operation::Discovery),
       F_SUCCESS, false, 1},
      {"the identification's session",
       AccessDenied("WinBioOpenSession", 1, Operation::Identification), F_INTERNAL, true, 1},
      {"the worker's focus", AccessDenied("WinBioAcquireFocus", 1, Operation::Identification),
       F_INTERNAL, true, 1},
      {"every session of the doctor", AccessDenied("WinBioOpenSession", 0, Operation::Doctor),
       F_SUCCESS, true, 2},
      {"an operation that never calls it",
       AccessDenied("WinBioAcquireFocus", 0, Operation::Discovery), F_SUCCESS, true, 0},
  };
  for (const DuringRow& row : rows) {
    SCOPED_TRACE(row.name);
    sim::Machine local;
    const sim::MachineScope scope(local);
    sim::UnitDescription unit;
    local.AddUnit(unit);
    local.SetConsoleUser(kUser);
    local.Enroll(1, kUser, {2});
    sim::Touch touch;
    touch.repeat = true;
    local.AddTouch(touch);
    local.AddFault(row.fault);

    EXPECT_EQ(IdentifyFinger().Identify(), row.identified);
    const std::vector<CBiometricUnit> units = Varnik().GetFingerPrintUnits();
    ASSERT_EQ(units.size(), 1U);
    EXPECT_EQ(units[0].isEnrolled(), row.firstUnitEnrolled);
    static_cast<void>(CheckReadiness());
    ASSERT_TRUE(local.WaitForThreadsToEnd(10s));

    std::size_t failed = 0;
    for (const sim::JournalEntry& entry : local.Journal()) {
      failed += entry.call == row.fault.call && entry.result == "0x80070005" ? 1U : 0U;
    }
    EXPECT_EQ(failed, row.failedCalls) << local.JournalText();
  }
}

TEST_F(SimulatedMachine, NegativeFaultOnIdentifyAnswersAtOnce) {
  SetUpTwoUnits();
  machine.AddFault(MakeFault("WinBioIdentify", 1, 0x80004005, 0));
  const WINBIO_SESSION_HANDLE session = Open();
  EXPECT_EQ(Hex(StartIdentify(platform, session).get().result), Hex(E_FAIL));
  EXPECT_EQ(platform.WinBioCloseSession(session), S_OK);
}

}  // namespace
}  // namespace Biometrics::testing
