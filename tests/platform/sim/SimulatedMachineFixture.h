// The simulated machine's tests share one fixture: a fresh machine installed as the platform, the
// users and SIDs the tests name, and the thread routines they start through the platform.
#pragma once

#include "platform/Platform.h"
#include "support/DirectIdentify.h"
#include "support/SimulatedMachineTest.h"

#include <biometrics/sim/Machine.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <future>
#include <sstream>
#include <string>
#include <vector>

namespace Biometrics::testing {

inline constexpr const char* kUser = "S-1-5-21-1-2-3-1001";
inline constexpr const char* kOtherUser = "S-1-5-21-1-2-3-1002";
// S-1-5-21-1-2-3-1001, written out byte by byte.
inline const std::vector<BYTE> kUserSid = {1, 5, 0, 0, 0, 0, 0, 5, 21, 0, 0,    0, 1, 0,
                                           0, 0, 2, 0, 0, 0, 3, 0, 0,  0, 0xE9, 3, 0, 0};

// Identifies on a host thread of the test's own, as a library worker would.
inline std::future<IdentifyResult> StartIdentify(Platform& platform,
                                                 WINBIO_SESSION_HANDLE session) {
  return std::async(std::launch::async,
                    [&platform, session] { return Identify(platform, session); });
}

inline std::vector<BYTE> SidOf(const WINBIO_IDENTITY& identity) {
  const BYTE* data = identity.Value.AccountSid.Data;
  return {data, data + std::min<std::size_t>(identity.Value.AccountSid.Size, 68)};
}

inline std::string Hex(HRESULT value) {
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

inline sim::Touch TouchOf(sim::TouchKind kind) {
  sim::Touch touch;
  touch.kind = kind;
  return touch;
}

inline sim::Fault MakeFault(const char* call, std::uint32_t nth, std::int64_t result,
                            DWORD lastError) {
  sim::Fault fault;
  fault.call = call;
  fault.nth = nth;
  fault.result = result;
  fault.lastError = lastError;
  return fault;
}

inline DWORD WINAPI ReturnsSeven(LPVOID /*parameter*/) { return 7; }

struct BlockedThread {
  Platform* platform;
  WINBIO_SESSION_HANDLE session;
};

// Blocks in an identify until its session is cancelled; exits with the identify's result.
inline DWORD WINAPI IdentifiesUntilCancelled(LPVOID parameter) {
  const auto* blocked = static_cast<const BlockedThread*>(parameter);
  WINBIO_UNIT_ID unit = 0;
  WINBIO_IDENTITY identity{};
  WINBIO_BIOMETRIC_SUBTYPE sub = 0;
  WINBIO_REJECT_DETAIL reject = 0;
  return static_cast<DWORD>(
      blocked->platform->WinBioIdentify(blocked->session, &unit, &identity, &sub, &reject));
}

inline DWORD WINAPI MarksItsStart(LPVOID parameter) {
  static_cast<std::atomic<bool>*>(parameter)->store(true);
  return 7;
}

}  // namespace Biometrics::testing
