// The simulated machine's own contract, exercised through the Platform interface the library uses.
#include "platform/Platform.h"
#include "platform/sim/SimPlatform.h"
#include "support/DirectIdentify.h"
#include "support/SimulatedMachineTest.h"

#include <biometrics/Biometrics.h>
#include <biometrics/sim/Machine.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace Biometrics::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

constexpr const char* kUser = "S-1-5-21-1-2-3-1001";
constexpr const char* kOtherUser = "S-1-5-21-1-2-3-1002";
// S-1-5-21-1-2-3-1001, written out byte by byte.
const std::vector<BYTE> kUserSid = {1, 5, 0, 0, 0, 0, 0, 5, 21, 0, 0,    0, 1, 0,
                                    0, 0, 2, 0, 0, 0, 3, 0, 0,  0, 0xE9, 3, 0, 0};

// Identifies on a host thread of the test's own, as a library worker would.
std::future<IdentifyResult> StartIdentify(Platform& platform, WINBIO_SESSION_HANDLE session) {
  return std::async(std::launch::async,
                    [&platform, session] { return Identify(platform, session); });
}

std::vector<BYTE> SidOf(const WINBIO_IDENTITY& identity) {
  const BYTE* data = identity.Value.AccountSid.Data;
  return {data, data + std::min<std::size_t>(identity.Value.AccountSid.Size, 68)};
}

std::string Hex(HRESULT value) {
  std::ostringstream text;
  text << "0x" << std::uppercase << std::hex << static_cast<std::uint32_t>(value);
  return text.str();
}

class SimulatedMachine : public SimulatedMachineTest {
 protected:
  Platform& platform = Platform::Current();

  // Unit 1 with kUser enrolled (right and left index); unit 2 knows kUser, nothing enrolled.
  void SetUpTwoUnits() {
    sim::UnitDescription first;
    first.unitId = 1;
    first.manufacturer = L"Synaptics";
    machine.AddUnit(first);
    sim::UnitDescription second;
    second.unitId = 2;
    machine.AddUnit(second);
    machine.SetConsoleUser(kUser);
    machine.Enroll(1, kUser, {2, 7});
    machine.Enroll(2, kUser, {});
  }

  WINBIO_SESSION_HANDLE Open() {
    WINBIO_SESSION_HANDLE session = 0;
    EXPECT_EQ(platform.WinBioOpenSession(WINBIO_TYPE_FINGERPRINT, WINBIO_POOL_SYSTEM,
                                         WINBIO_FLAG_DEFAULT, nullptr, 0, nullptr, &session),
              S_OK);
    return session;
  }
};

// --- Identify: what ends the wait ---------------------------------------------------------------

struct ReleaseRow {
  const char* name;
  std::function<void(sim::Machine&, Platform&, WINBIO_SESSION_HANDLE)> release;
  HRESULT result;
  WINBIO_UNIT_ID unitId;  // 0: not written
  WINBIO_BIOMETRIC_SUBTYPE subFactor;
  WINBIO_REJECT_DETAIL rejectDetail;
  bool sessionStillOpen;
};

sim::Touch TouchOf(sim::TouchKind kind) {
  sim::Touch touch;
  touch.kind = kind;
  return touch;
}

TEST_F(SimulatedMachine, PendingIdentifyEndsOnlyWhenSomethingReleasesIt) {
  const std::vector<ReleaseRow> rows = {
      {"finger of the console user lands",
       [](sim::Machine& m, Platform&, WINBIO_SESSION_HANDLE) {
         m.AddTouch(TouchOf(sim::TouchKind::Finger));
       },
       S_OK, 1, 2, 0, true},
      {"finger on the unit named by the touch, enrolled there",
       [](sim::Machine& m, Platform&, WINBIO_SESSION_HANDLE) {
         sim::Touch touch = TouchOf(sim::TouchKind::Finger);
         touch.unitId = 1;
         touch.subFactor = 7;
         m.AddTouch(touch);
       },
       S_OK, 1, 7, 0, true},
      {"finger not enrolled on that unit",
       [](sim::Machine& m, Platform&, WINBIO_SESSION_HANDLE) {
         sim::Touch touch = TouchOf(sim::TouchKind::Finger);
         touch.unitId = 2;
         m.AddTouch(touch);
       },
       WINBIO_E_UNKNOWN_ID, 0, 0, 0, true},
      {"finger of a user nobody enrolled",
       [](sim::Machine& m, Platform&, WINBIO_SESSION_HANDLE) {
         sim::Touch touch = TouchOf(sim::TouchKind::Finger);
         touch.user = kOtherUser;
         m.AddTouch(touch);
       },
       WINBIO_E_UNKNOWN_ID, 0, 0, 0, true},
      {"bad capture",
       [](sim::Machine& m, Platform&, WINBIO_SESSION_HANDLE) {
         sim::Touch touch = TouchOf(sim::TouchKind::BadCapture);
         touch.rejectDetail = 5;
         m.AddTouch(touch);
       },
       WINBIO_E_BAD_CAPTURE, 0, 0, 5, true},
      {"unknown finger",
       [](sim::Machine& m, Platform&, WINBIO_SESSION_HANDLE) {
         m.AddTouch(TouchOf(sim::TouchKind::UnknownFinger));
       },
       WINBIO_E_UNKNOWN_ID, 0, 0, 0, true},
      {"session cancelled",
       [](sim::Machine&, Platform& p, WINBIO_SESSION_HANDLE session) {
         EXPECT_EQ(p.WinBioCancel(session), S_OK);
       },
       WINBIO_E_CANCELED, 0, 0, 0, true},
      {"session closed",
       [](sim::Machine&, Platform& p, WINBIO_SESSION_HANDLE session) {
         EXPECT_EQ(p.WinBioCloseSession(session), S_OK);
       },
       WINBIO_E_CANCELED, 0, 0, 0, false},
  };
  SetUpTwoUnits();
  for (const ReleaseRow& row : rows) {
    SCOPED_TRACE(row.name);
    const WINBIO_SESSION_HANDLE session = Open();
    std::future<IdentifyResult> identify = StartIdentify(platform, session);
    ASSERT_TRUE(machine.WaitForPendingIdentify(10s));
    EXPECT_EQ(identify.wait_for(0s), std::future_status::timeout) << "returned without a release";
    row.release(machine, platform, session);
    const IdentifyResult call = identify.get();

    EXPECT_EQ(Hex(call.result), Hex(row.result));
    EXPECT_EQ(call.unitId, row.unitId);
    EXPECT_EQ(call.subFactor, row.subFactor);
    EXPECT_EQ(call.rejectDetail, row.rejectDetail);
    if (row.result == S_OK) {
      EXPECT_EQ(call.identity.Type, WINBIO_ID_TYPE_SID);
      EXPECT_EQ(SidOf(call.identity), kUserSid);
    } else {
      EXPECT_EQ(call.identity.Type, WINBIO_ID_TYPE_NULL);
    }
    EXPECT_FALSE(machine.WaitForPendingIdentify(0ms)) << "still pending after it returned";
    if (row.sessionStillOpen) {
      EXPECT_EQ(platform.WinBioCloseSession(session), S_OK);
    }
  }
}

TEST_F(SimulatedMachine, IdentifyReportsItsMatchInTheJournal) {
  SetUpTwoUnits();
  machine.AddTouch(TouchOf(sim::TouchKind::Finger));
  const WINBIO_SESSION_HANDLE session = Open();
  machine.ClearJournal();
  EXPECT_EQ(StartIdentify(platform, session).get().result, S_OK);
  EXPECT_EQ(platform.WinBioCloseSession(session), S_OK);

  const std::string handle = std::to_string(session);
  EXPECT_EQ(machine.JournalText(),
            "WinBioIdentify(" + handle +
                ", out, out, out, out) -> 0x0 {unit=1, "
                "identity=identity(type=3,sid=S-1-5-21-1-2-3-1001), subfactor=2}\n"
                "WinBioCloseSession(" +
                handle + ") -> 0x0\n");
}

TEST_F(SimulatedMachine, CancelWithNothingPendingIsLost) {
  SetUpTwoUnits();
  const WINBIO_SESSION_HANDLE session = Open();
  EXPECT_EQ(platform.WinBioCancel(session), S_OK);

  std::future<IdentifyResult> identify = StartIdentify(platform, session);
  ASSERT_TRUE(machine.WaitForPendingIdentify(10s)) << "the earlier cancel ended a later identify";
  machine.AddTouch(TouchOf(sim::TouchKind::Finger));
  EXPECT_EQ(Hex(identify.get().result), Hex(S_OK));
  EXPECT_EQ(platform.WinBioCloseSession(session), S_OK);
}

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

TEST_F(SimulatedMachine, TouchIsUsedUpUnlessItRepeats) {
  struct Row {
    const char* name;
    bool repeat;
    HRESULT second;
  };
  const Row rows[] = {{"single touch", false, WINBIO_E_CANCELED}, {"repeating touch", true, S_OK}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    sim::Machine local;
    sim::MachineScope scope(local);
    Platform& current = Platform::Current();
    local.AddUnit(sim::UnitDescription{});
    local.SetConsoleUser(kUser);
    local.Enroll(1, kUser, {2});
    sim::Touch touch = TouchOf(sim::TouchKind::Finger);
    touch.repeat = row.repeat;
    local.AddTouch(touch);
    WINBIO_SESSION_HANDLE session = 0;
    ASSERT_EQ(current.WinBioOpenSession(8, 1, 0, nullptr, 0, nullptr, &session), S_OK);

    EXPECT_EQ(Hex(StartIdentify(current, session).get().result), Hex(S_OK));
    std::future<IdentifyResult> second = StartIdentify(current, session);
    if (!row.repeat) {
      ASSERT_TRUE(local.WaitForPendingIdentify(10s));
      EXPECT_EQ(current.WinBioCancel(session), S_OK);
    }
    EXPECT_EQ(Hex(second.get().result), Hex(row.second));
    EXPECT_EQ(current.WinBioCloseSession(session), S_OK);
    EXPECT_TRUE(local.GetLedger().IsClear()) << local.GetLedger().ToString();
  }
}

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

// --- Answers to single calls -------------------------------------------------------------------

struct AnswerRow {
  const char* name;
  std::function<void(sim::Machine&)> setUp;
  std::function<std::int64_t(Platform&)> call;
  std::int64_t result;
  DWORD lastError;  // checked when the call's result is not an HRESULT
};

TEST_F(SimulatedMachine, CallsAnswerAsThePlatformDoes) {
  const auto openSession = [](WINBIO_BIOMETRIC_TYPE factor, WINBIO_POOL_TYPE pool,
                              WINBIO_SESSION_FLAGS flags) {
    return [=](Platform& p) -> std::int64_t {
      WINBIO_SESSION_HANDLE session = 77;
      const HRESULT result =
          p.WinBioOpenSession(factor, pool, flags, nullptr, 0, nullptr, &session);
      EXPECT_EQ(session, 0U) << "a failed open must leave the handle 0";
      return result;
    };
  };
  const auto enumEnrollments = [](WINBIO_UNIT_ID unitId) {
    return [=](Platform& p) -> std::int64_t {
      WINBIO_SESSION_HANDLE session = 0;
      EXPECT_EQ(p.WinBioOpenSession(8, 1, 0, nullptr, 0, nullptr, &session), S_OK);
      // The identity of whoever the console shows, as the library builds it.
      WINBIO_IDENTITY identity{};
      HANDLE token = nullptr;
      EXPECT_TRUE(p.WTSQueryUserToken(p.WTSGetActiveConsoleSessionId(), &token));
      std::array<BYTE, sizeof(TOKEN_USER) + 68> buffer{};
      DWORD length = 0;
      EXPECT_TRUE(p.GetTokenInformation(token, TokenUser, buffer.data(),
                                        static_cast<DWORD>(buffer.size()), &length));
      TOKEN_USER user{};
      std::memcpy(&user, buffer.data(), sizeof user);
      EXPECT_TRUE(p.CopySid(68, identity.Value.AccountSid.Data, user.User.Sid));
      identity.Value.AccountSid.Size = p.GetLengthSid(user.User.Sid);
      identity.Type = WINBIO_ID_TYPE_SID;
      p.CloseHandle(token);
      WINBIO_BIOMETRIC_SUBTYPE* array = nullptr;
      SIZE_T count = 99;
      const HRESULT result = p.WinBioEnumEnrollments(session, unitId, &identity, &array, &count);
      if (array != nullptr) {
        EXPECT_EQ(p.WinBioFree(array), S_OK);
      }
      p.WinBioCloseSession(session);
      return static_cast<std::int64_t>(result) * 1000 + static_cast<std::int64_t>(count);
    };
  };
  const auto units = [](sim::Machine& m) {
    sim::UnitDescription unit;
    m.AddUnit(unit);
    m.SetConsoleUser(kUser);
    m.Enroll(1, kUser, {2, 7});
  };
  const auto threadCall = [](Platform& p, DWORD flags,
                             LPTHREAD_START_ROUTINE routine) -> std::int64_t {
    return p.CreateThread(nullptr, 0, routine, nullptr, flags, nullptr) == nullptr ? 0 : 1;
  };
  const LPTHREAD_START_ROUTINE returnsAtOnce = [](LPVOID) -> DWORD { return 0; };

  const std::vector<AnswerRow> rows = {
      {"open with a pool other than system or private", nullptr, openSession(8, 3, 0), E_INVALIDARG,
       0},
      {"open with flags", nullptr, openSession(8, 1, 1), E_INVALIDARG, 0},
      {"open for two factors at once", nullptr, openSession(8 | 2, 1, 0),
       WINBIO_E_UNSUPPORTED_FACTOR, 0},
      {"open without a place for the handle", nullptr,
       [](Platform& p) -> std::int64_t {
         return p.WinBioOpenSession(8, 1, 0, nullptr, 0, nullptr, nullptr);
       },
       E_POINTER, 0},
      {"close a session that was never opened", nullptr,
       [](Platform& p) -> std::int64_t { return p.WinBioCloseSession(0); }, E_HANDLE, 0},
      {"cancel a session that was never opened", nullptr,
       [](Platform& p) -> std::int64_t { return p.WinBioCancel(0); }, E_HANDLE, 0},
      {"identify on a session that was never opened", nullptr,
       [](Platform& p) -> std::int64_t {
         WINBIO_UNIT_ID unit = 0;
         WINBIO_IDENTITY identity{};
         WINBIO_BIOMETRIC_SUBTYPE sub = 0;
         WINBIO_REJECT_DETAIL reject = 0;
         return p.WinBioIdentify(0, &unit, &identity, &sub, &reject);
       },
       E_HANDLE, 0},
      {"enrollments of the console user, two fingers", units, enumEnrollments(1), S_OK * 1000 + 2,
       0},
      {"enrollments on a unit the machine lacks", units, enumEnrollments(9),
       static_cast<std::int64_t>(WINBIO_E_INVALID_UNIT) * 1000 + 99, 0},
      {"enrollments of a user the unit does not know",
       [](sim::Machine& m) {
         m.AddUnit(sim::UnitDescription{});
         m.SetConsoleUser(kUser);
       },
       enumEnrollments(1), static_cast<std::int64_t>(WINBIO_E_UNKNOWN_ID) * 1000 + 0, 0},
      {"enrollments of a known user with nothing there",
       [](sim::Machine& m) {
         m.AddUnit(sim::UnitDescription{});
         m.SetConsoleUser(kUser);
         m.Enroll(1, kUser, {});
       },
       enumEnrollments(1), S_OK * 1000 + 0, 0},
      {"units of a factor the machine has none of", units,
       [](Platform& p) -> std::int64_t {
         WINBIO_UNIT_SCHEMA* array = nullptr;
         SIZE_T count = 5;
         const HRESULT result = p.WinBioEnumBiometricUnits(WINBIO_TYPE_IRIS, &array, &count);
         EXPECT_EQ(array, nullptr);
         return static_cast<std::int64_t>(result) * 1000 + static_cast<std::int64_t>(count);
       },
       S_OK * 1000 + 0, 0},
      {"free something the framework never handed out", nullptr,
       [](Platform& p) -> std::int64_t {
         int local = 0;
         return p.WinBioFree(&local);
       },
       E_INVALIDARG, 0},
      {"focus refused outside a service", [](sim::Machine& m) { m.SetFocusGranted(false); },
       [](Platform& p) -> std::int64_t { return p.WinBioAcquireFocus(); }, E_ACCESSDENIED, 0},
      {"release of focus never taken", nullptr,
       [](Platform& p) -> std::int64_t { return p.WinBioReleaseFocus(); }, S_OK, 0},
      {"token query by a process that is not the system account",
       [](sim::Machine& m) {
         m.SetConsoleUser(kUser);
         m.SetSystemAccount(false);
       },
       [](Platform& p) -> std::int64_t {
         HANDLE token = nullptr;
         return p.WTSQueryUserToken(p.WTSGetActiveConsoleSessionId(), &token);
       },
       FALSE, ERROR_PRIVILEGE_NOT_HELD},
      {"token query with nobody logged on", nullptr,
       [](Platform& p) -> std::int64_t {
         HANDLE token = nullptr;
         return p.WTSQueryUserToken(p.WTSGetActiveConsoleSessionId(), &token);
       },
       FALSE, ERROR_NO_TOKEN},
      {"token query for another session than the console's",
       [](sim::Machine& m) { m.SetConsoleUser(kUser); },
       [](Platform& p) -> std::int64_t {
         HANDLE token = nullptr;
         return p.WTSQueryUserToken(p.WTSGetActiveConsoleSessionId() + 1, &token);
       },
       FALSE, ERROR_NO_TOKEN},
      {"no session attached to the console",
       [](sim::Machine& m) { m.SetConsoleSession(0xFFFFFFFF); },
       [](Platform& p) -> std::int64_t { return p.WTSGetActiveConsoleSessionId(); }, 0xFFFFFFFF, 0},
      {"close a handle never handed out", nullptr,
       [](Platform& p) -> std::int64_t { return p.CloseHandle(&p); }, FALSE, ERROR_INVALID_HANDLE},
      {"wait on a handle never handed out", nullptr,
       [](Platform& p) -> std::int64_t { return p.WaitForSingleObject(&p, 0); }, WAIT_FAILED,
       ERROR_INVALID_HANDLE},
      {"exit code of a handle never handed out", nullptr,
       [](Platform& p) -> std::int64_t {
         DWORD code = 0;
         return p.GetExitCodeThread(&p, &code);
       },
       FALSE, ERROR_INVALID_HANDLE},
      {"thread created suspended", nullptr,
       [=](Platform& p) { return threadCall(p, CREATE_SUSPENDED, returnsAtOnce); }, 0,
       ERROR_NOT_SUPPORTED},
      {"thread without a start routine", nullptr,
       [=](Platform& p) { return threadCall(p, 0, nullptr); }, 0, ERROR_INVALID_PARAMETER},
      {"length of something that is not a SID", nullptr,
       [](Platform& p) -> std::int64_t {
         std::array<BYTE, 8> notASid{2, 1};
         return p.GetLengthSid(notASid.data());
       },
       0, ERROR_INVALID_PARAMETER},
      {"copy of a SID into too little room", nullptr,
       [](Platform& p) -> std::int64_t {
         std::vector<BYTE> source = kUserSid;
         std::array<BYTE, 68> destination{};
         return p.CopySid(27, destination.data(), source.data());
       },
       FALSE, ERROR_INSUFFICIENT_BUFFER},
  };
  for (const AnswerRow& row : rows) {
    SCOPED_TRACE(row.name);
    sim::Machine local;
    sim::MachineScope scope(local);
    if (row.setUp) {
      row.setUp(local);
    }
    EXPECT_EQ(row.call(Platform::Current()), row.result);
    if (row.lastError != 0) {
      EXPECT_EQ(Platform::Current().GetLastError(), row.lastError);
    }
    EXPECT_TRUE(local.WaitForThreadsToEnd(10s));
    EXPECT_TRUE(local.GetLedger().IsClear()) << local.GetLedger().ToString();
  }
}

// --- Faults -----------------------------------------------------------------------------------

struct FaultRow {
  const char* name;
  sim::Fault fault;
  // Makes the call once, releases whatever it obtained, and describes what it saw.
  std::function<std::string(Platform&, sim::Machine&)> call;
  std::vector<std::string> seen;  // one per call, in order
};

sim::Fault MakeFault(const char* call, std::uint32_t nth, std::int64_t result, DWORD lastError) {
  sim::Fault fault;
  fault.call = call;
  fault.nth = nth;
  fault.result = result;
  fault.lastError = lastError;
  return fault;
}

DWORD WINAPI ReturnsSeven(LPVOID /*parameter*/) { return 7; }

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

struct BlockedThread {
  Platform* platform;
  WINBIO_SESSION_HANDLE session;
};

// Blocks in an identify until its session is cancelled; exits with the identify's result.
DWORD WINAPI IdentifiesUntilCancelled(LPVOID parameter) {
  const auto* blocked = static_cast<const BlockedThread*>(parameter);
  WINBIO_UNIT_ID unit = 0;
  WINBIO_IDENTITY identity{};
  WINBIO_BIOMETRIC_SUBTYPE sub = 0;
  WINBIO_REJECT_DETAIL reject = 0;
  return static_cast<DWORD>(
      blocked->platform->WinBioIdentify(blocked->session, &unit, &identity, &sub, &reject));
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

DWORD WINAPI MarksItsStart(LPVOID parameter) {
  static_cast<std::atomic<bool>*>(parameter)->store(true);
  return 7;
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

// --- Tokens and SIDs
// ------------------------------------------------------------------------------

TEST_F(SimulatedMachine, TokenUserPointsInsideTheCallersBuffer) {
  machine.SetConsoleUser(kUser);
  HANDLE token = nullptr;
  ASSERT_TRUE(platform.WTSQueryUserToken(1, &token));
  const DWORD needed = static_cast<DWORD>(sizeof(TOKEN_USER) + kUserSid.size());

  // Deliberately misaligned for TOKEN_USER: the machine must copy, not assign.
  std::array<BYTE, 1 + sizeof(TOKEN_USER) + 68> storage{};
  BYTE* buffer = storage.data() + 1;
  DWORD length = 0;
  ASSERT_TRUE(platform.GetTokenInformation(token, TokenUser, buffer, needed + 10, &length));
  EXPECT_EQ(length, needed);
  TOKEN_USER user{};
  std::memcpy(&user, buffer, sizeof user);
  EXPECT_EQ(user.User.Sid, buffer + sizeof(TOKEN_USER));
  EXPECT_EQ(user.User.Attributes, 0U);
  EXPECT_EQ(platform.GetLengthSid(user.User.Sid), kUserSid.size());
  EXPECT_EQ(std::vector<BYTE>(buffer + sizeof(TOKEN_USER), buffer + needed), kUserSid);

  std::array<BYTE, 68> copy{};
  EXPECT_TRUE(platform.CopySid(68, copy.data(), user.User.Sid));
  EXPECT_EQ(std::vector<BYTE>(copy.begin(), copy.begin() + 28), kUserSid);

  struct Row {
    const char* name;
    DWORD length;
  };
  const Row tooSmall[] = {{"no room", 0},
                          {"room for the record only", static_cast<DWORD>(sizeof(TOKEN_USER))},
                          {"one byte short", needed - 1}};
  for (const Row& row : tooSmall) {
    SCOPED_TRACE(row.name);
    std::array<BYTE, sizeof(TOKEN_USER) + 68> untouched{};
    untouched.fill(0xCC);
    DWORD returned = 0;
    EXPECT_FALSE(
        platform.GetTokenInformation(token, TokenUser, untouched.data(), row.length, &returned));
    EXPECT_EQ(platform.GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(returned, needed);
    EXPECT_THAT(untouched, ::testing::Each(0xCC));
  }
  EXPECT_TRUE(platform.CloseHandle(token));
}

}  // namespace
}  // namespace Biometrics::testing
