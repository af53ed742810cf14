// The framework's calls on the simulated machine: what ends a pending identify, and how each call
// answers what the platform would refuse.
#include "platform/sim/SimulatedMachineFixture.h"

#include <biometrics/sim/Machine.h>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <future>
#include <string>
#include <vector>

namespace Biometrics::testing {
namespace {

using namespace std::chrono_literals;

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

}  // namespace
}  // namespace Biometrics::testing
