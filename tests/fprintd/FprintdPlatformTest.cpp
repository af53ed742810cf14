// The Linux backend against the real fprintd: a private stack per test (support/FprintdStack), its
// virtual sensors driven through their socket commands, prints enrolled through fprintd itself.
#include "platform/Guards.h"
#include "platform/Platform.h"
#include "platform/fprintd/Bus.h"
#include "platform/fprintd/FprintdPlatform.h"
#include "platform/fprintd/Results.h"
#include "support/DirectIdentify.h"
#include "support/FprintdStack.h"

#include <biometrics/IdentifyFinger.h>

#include <sdbus-c++/sdbus-c++.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace Biometrics::testing {
namespace {

using namespace std::chrono_literals;
using fprintd::FprintdPlatform;

// An identify that nothing ends within this is taken as hung.
constexpr auto kIdentifyLimit = 30s;

// The stack seats UserA (root) at the console; UserB is nobody.
constexpr std::uint32_t kConsoleUid = 0;
constexpr std::uint32_t kOtherUid = 65534;
const std::string kConsoleUser = FprintdStack::UserA;
const std::string kOtherUser = FprintdStack::UserB;

WINBIO_IDENTITY IdentityOf(const std::vector<BYTE>& sid) {
  WINBIO_IDENTITY identity{};
  std::memset(&identity, 0, sizeof identity);
  identity.Type = WINBIO_ID_TYPE_SID;
  identity.Value.AccountSid.Size = static_cast<ULONG>(sid.size());
  std::memcpy(identity.Value.AccountSid.Data, sid.data(), sid.size());
  return identity;
}

std::vector<WINBIO_UNIT_SCHEMA> Units(Platform& platform, HRESULT* result = nullptr) {
  FrameworkArrayGuard<WINBIO_UNIT_SCHEMA> array(platform);
  SIZE_T count = 0;
  const HRESULT answered =
      platform.WinBioEnumBiometricUnits(WINBIO_TYPE_FINGERPRINT, array.out(), &count);
  if (result != nullptr) {
    *result = answered;
  }
  return array.get() == nullptr ? std::vector<WINBIO_UNIT_SCHEMA>()
                                : std::vector<WINBIO_UNIT_SCHEMA>(array.get(), array.get() + count);
}

// Claims a device on a connection of the test's own, as another program would, and releases it
// when it goes.
class OtherProgramsClaim {
 public:
  explicit OtherProgramsClaim(const std::string& devicePath)
      : mConnection(sdbus::createSystemBusConnection()),
        mDevice(sdbus::createProxy(*mConnection, fprintd::kFprintd, devicePath)) {
    mDevice->callMethod("Claim")
        .onInterface(fprintd::kDeviceInterface)
        .withArguments(std::string("root"));
  }
  ~OtherProgramsClaim() {
    try {
      mDevice->callMethod("Release").onInterface(fprintd::kDeviceInterface);
    } catch (const sdbus::Error&) {  // NOLINT(bugprone-empty-catch): the test has its answer
    }
  }
  OtherProgramsClaim(const OtherProgramsClaim&) = delete;
  OtherProgramsClaim& operator=(const OtherProgramsClaim&) = delete;
  OtherProgramsClaim(OtherProgramsClaim&&) = delete;
  OtherProgramsClaim& operator=(OtherProgramsClaim&&) = delete;

 private:
  std::unique_ptr<sdbus::IConnection> mConnection;
  std::unique_ptr<sdbus::IProxy> mDevice;
};

// Whether another program could claim the device now: nothing of the backend's still holds it.
::testing::AssertionResult Unclaimed(const std::string& devicePath) {
  try {
    const OtherProgramsClaim claim(devicePath);
    return ::testing::AssertionSuccess();
  } catch (const sdbus::Error& error) {
    return ::testing::AssertionFailure() << devicePath << " is still held: " << error.getName();
  }
}

class FprintdPlatformTest : public ::testing::Test {
 protected:
  void Start(int sensors) {
    mBus.reset();
    mStack.reset();
    mStack.emplace(FprintdStack::Options{sensors});
    mBus.emplace(mStack->BusAddress());
  }
  FprintdStack& stack() { return *mStack; }
  std::string DevicePath(int sensor) { return mStack->DevicePath(sensor); }

  // Opens a session and identifies on a thread of its own; the session closes with the test.
  std::future<IdentifyResult> StartIdentify() {
    EXPECT_EQ(mPlatform.WinBioOpenSession(WINBIO_TYPE_FINGERPRINT, WINBIO_POOL_SYSTEM,
                                          WINBIO_FLAG_DEFAULT, nullptr, 0, nullptr, mSession.out()),
              S_OK);
    return std::async(std::launch::async,
                      [this, session = mSession.get()] { return Identify(mPlatform, session); });
  }

  FprintdPlatform mPlatform;
  std::optional<FprintdStack> mStack;
  std::optional<ScopedSystemBus> mBus;
  SessionGuard mSession{mPlatform};  // closed first
};

TEST_F(FprintdPlatformTest, EveryDeviceIsAUnitWithWhatFprintdTellsAndNothingElse) {
  struct Row {
    const char* name;
    int sensors;
    std::vector<WINBIO_UNIT_ID> units;
  };
  const std::vector<Row> rows = {
      {"no device", 0, {}}, {"one device", 1, {1}}, {"two devices", 2, {1, 2}}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Start(row.sensors);
    HRESULT result = E_FAIL;
    const std::vector<WINBIO_UNIT_SCHEMA> units = Units(mPlatform, &result);
    EXPECT_EQ(result, S_OK);
    std::vector<WINBIO_UNIT_ID> ids;
    for (const WINBIO_UNIT_SCHEMA& unit : units) {
      ids.push_back(unit.UnitId);
      EXPECT_EQ(unit.PoolType, WINBIO_POOL_SYSTEM);
      EXPECT_EQ(unit.BiometricFactor, WINBIO_TYPE_FINGERPRINT);
      EXPECT_EQ(unit.Capabilities, 0U) << "fprintd declares no capability";
      EXPECT_EQ(unit.SensorSubType, fprintd::WINBIO_FP_SENSOR_SUBTYPE_SWIPE);
      EXPECT_NE(std::wstring(unit.Description), L"");
      EXPECT_EQ(std::wstring(unit.Manufacturer), L"");
      EXPECT_EQ(std::wstring(unit.SerialNumber), L"");
      EXPECT_EQ(unit.FirmwareVersion.MajorVersion, 0U);
    }
    EXPECT_EQ(ids, row.units);
    // Stable while fprintd runs.
    std::vector<WINBIO_UNIT_ID> again;
    for (const WINBIO_UNIT_SCHEMA& unit : Units(mPlatform)) {
      again.push_back(unit.UnitId);
    }
    EXPECT_EQ(again, ids);
  }
}

TEST_F(FprintdPlatformTest, EnrollmentsAreTheAccountsFingersOnThatDevice) {
  Start(2);
  stack().Enroll(kConsoleUser, "right-index-finger", 0);
  stack().Enroll(kConsoleUser, "left-thumb", 0);
  stack().Enroll(kOtherUser, "right-thumb", 1);
  struct Row {
    const char* name;
    WINBIO_UNIT_ID unit;
    std::vector<BYTE> sid;
    HRESULT result;
    std::vector<WINBIO_BIOMETRIC_SUBTYPE> subFactors;
  };
  const std::vector<Row> rows = {
      {"the console user's fingers", 1, fprintd::SidOfUid(kConsoleUid), S_OK, {2, 6}},
      {"a device only another user enrolled on",
       2,
       fprintd::SidOfUid(kConsoleUid),
       WINBIO_E_UNKNOWN_ID,
       {}},
      {"that other user", 2, fprintd::SidOfUid(kOtherUid), S_OK, {1}},
      {"a SID that is not a Unix user's",
       1,
       {1, 1, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0},
       WINBIO_E_UNKNOWN_ID,
       {}},
      {"a unit fprintd does not have",
       9,
       fprintd::SidOfUid(kConsoleUid),
       WINBIO_E_INVALID_UNIT,
       {}},
  };
  SessionGuard session(mPlatform);
  ASSERT_EQ(mPlatform.WinBioOpenSession(WINBIO_TYPE_FINGERPRINT, WINBIO_POOL_SYSTEM,
                                        WINBIO_FLAG_DEFAULT, nullptr, 0, nullptr, session.out()),
            S_OK);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    WINBIO_IDENTITY identity = IdentityOf(row.sid);
    FrameworkArrayGuard<WINBIO_BIOMETRIC_SUBTYPE> array(mPlatform);
    SIZE_T count = 0;
    EXPECT_EQ(
        mPlatform.WinBioEnumEnrollments(session.get(), row.unit, &identity, array.out(), &count),
        row.result);
    std::vector<WINBIO_BIOMETRIC_SUBTYPE> subFactors;
    if (array.get() != nullptr) {
      subFactors.assign(array.get(), array.get() + count);
    }
    std::sort(subFactors.begin(), subFactors.end());
    EXPECT_EQ(subFactors, row.subFactors);
  }
}

TEST_F(FprintdPlatformTest, EachVerifyResultEndsTheIdentifyAndReleasesTheDevice) {
  struct Row {
    const char* name;
    const char* sensorCommand;
    HRESULT result;
    WINBIO_UNIT_ID unit;
    bool identity;
    WINBIO_BIOMETRIC_SUBTYPE subFactor;
    WINBIO_REJECT_DETAIL rejectDetail;
  };
  const std::vector<Row> rows = {
      {"the enrolled print", "SCAN root.right-index-finger", S_OK, 1, true, 2, 0},
      {"another print", "SCAN nobody", WINBIO_E_UNKNOWN_ID, 0, false, 0xFF, 0},
      {"retry scan", "RETRY 0", WINBIO_E_BAD_CAPTURE, 0, false, 0xFF,
       fprintd::WINBIO_FP_POOR_QUALITY},
      {"swipe too short", "RETRY 1", WINBIO_E_BAD_CAPTURE, 0, false, 0xFF,
       fprintd::WINBIO_FP_TOO_SHORT},
      {"finger not centered", "RETRY 2", WINBIO_E_BAD_CAPTURE, 0, false, 0xFF,
       fprintd::WINBIO_FP_TOO_SKEWED},
      {"remove and retry", "RETRY 3", WINBIO_E_BAD_CAPTURE, 0, false, 0xFF,
       fprintd::WINBIO_FP_POOR_QUALITY},
      {"a driver error", "ERROR 0", fprintd::WINBIO_E_DEVICE_FAILURE, 0, false, 0xFF, 0},
  };
  Start(1);
  stack().Enroll(kConsoleUser, "right-index-finger", 0);
  stack().SetPolkitActions({"net.reactivated.fprint.device.verify"});
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SessionGuard session(mPlatform);
    ASSERT_EQ(mPlatform.WinBioOpenSession(WINBIO_TYPE_FINGERPRINT, WINBIO_POOL_SYSTEM,
                                          WINBIO_FLAG_DEFAULT, nullptr, 0, nullptr, session.out()),
              S_OK);
    std::future<IdentifyResult> identify = std::async(std::launch::async, [&] {
      IdentifyResult call;
      call.subFactor = 0xFF;
      call.result = mPlatform.WinBioIdentify(session.get(), &call.unitId, &call.identity,
                                             &call.subFactor, &call.rejectDetail);
      return call;
    });
    // The sensor takes commands once the identify has claimed its device.
    stack().SensorCommand(row.sensorCommand, 0);
    ASSERT_EQ(identify.wait_for(kIdentifyLimit), std::future_status::ready) << "the identify hung";
    const IdentifyResult call = identify.get();
    EXPECT_EQ(call.result, row.result);
    EXPECT_EQ(call.unitId, row.unit);
    EXPECT_EQ(call.subFactor, row.subFactor);
    EXPECT_EQ(call.rejectDetail, row.rejectDetail);
    if (row.identity) {
      const std::vector<BYTE> console = fprintd::SidOfUid(kConsoleUid);
      EXPECT_EQ(call.identity.Type, WINBIO_ID_TYPE_SID);
      EXPECT_EQ(std::vector<BYTE>(
                    call.identity.Value.AccountSid.Data,
                    call.identity.Value.AccountSid.Data + call.identity.Value.AccountSid.Size),
                console);
    } else {
      EXPECT_EQ(call.identity.Type, WINBIO_ID_TYPE_NULL);
    }
    EXPECT_TRUE(Unclaimed(DevicePath(0)));
  }
}

// fprintd names the finger it verifies after the match when the sensor was read before the
// verification began (a touch that came with the claim); polkit holding fprintd's check between
// the claim and the verification makes that order every time.
TEST_F(FprintdPlatformTest, AMatchNamesTheFingerWhenTheSensorWasReadBeforeTheVerifyBegan) {
  Start(1);
  stack().Enroll(kConsoleUser, "right-index-finger", 0);
  stack().HoldPolkitChecks(true);
  std::future<IdentifyResult> identify = StartIdentify();
  stack().WaitForHeldPolkitCheck();  // the list of the user's fingers
  stack().AnswerHeldPolkitChecks();
  stack().WaitForHeldPolkitCheck();  // the claim's
  stack().AnswerHeldPolkitChecks();
  stack().WaitForHeldPolkitCheck();  // the verification's: the device is open, not verifying
  stack().Scan(kConsoleUser, "right-index-finger", 0);
  stack().HoldPolkitChecks(false);
  stack().AnswerHeldPolkitChecks();
  ASSERT_EQ(identify.wait_for(kIdentifyLimit), std::future_status::ready) << "the identify hung";
  const IdentifyResult call = identify.get();
  EXPECT_EQ(call.result, S_OK);
  EXPECT_EQ(call.unitId, 1U);
  EXPECT_EQ(call.subFactor, 2);  // the right index finger
  EXPECT_TRUE(Unclaimed(DevicePath(0)));
}

TEST_F(FprintdPlatformTest, ACancelOrACloseFromAnotherThreadEndsThePendingIdentify) {
  Start(1);
  stack().Enroll(kConsoleUser, "right-index-finger", 0);
  for (const bool close : {false, true}) {
    SCOPED_TRACE(close ? "close" : "cancel");
    std::future<IdentifyResult> identify = StartIdentify();
    // The sensor answers once the identify holds the device: it is pending by then.
    stack().SensorCommand("LIST", 0);
    if (close) {
      EXPECT_EQ(mPlatform.WinBioCloseSession(*mSession.out()), S_OK);
      *mSession.out() = 0;
    } else {
      EXPECT_EQ(mPlatform.WinBioCancel(mSession.get()), S_OK);
    }
    ASSERT_EQ(identify.wait_for(kIdentifyLimit), std::future_status::ready) << "the identify hung";
    EXPECT_EQ(identify.get().result, WINBIO_E_CANCELED);
    EXPECT_TRUE(Unclaimed(DevicePath(0)));
    if (!close) {
      EXPECT_EQ(mPlatform.WinBioCloseSession(*mSession.out()), S_OK);
      *mSession.out() = 0;
    }
  }
}

TEST_F(FprintdPlatformTest, WithTwoDevicesTheFirstResultWinsAndBothAreReleased) {
  Start(2);
  stack().Enroll(kConsoleUser, "right-index-finger", 0);
  stack().Enroll(kConsoleUser, "left-thumb", 1);
  struct Row {
    const char* name;
    int sensor;
    const char* sensorCommand;
    HRESULT result;
    WINBIO_UNIT_ID unit;
  };
  const std::vector<Row> rows = {
      {"a match on the first", 0, "SCAN root.right-index-finger", S_OK, 1},
      {"a match on the second", 1, "SCAN root.left-thumb", S_OK, 2},
      {"no match on the second", 1, "SCAN nobody", WINBIO_E_UNKNOWN_ID, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::future<IdentifyResult> identify = StartIdentify();
    // Both sensors open: the identify waits on both devices.
    stack().SensorCommand("LIST", 0);
    stack().SensorCommand("LIST", 1);
    stack().SensorCommand(row.sensorCommand, row.sensor);
    ASSERT_EQ(identify.wait_for(kIdentifyLimit), std::future_status::ready) << "the identify hung";
    const IdentifyResult call = identify.get();
    EXPECT_EQ(call.result, row.result);
    EXPECT_EQ(call.unitId, row.unit);
    EXPECT_TRUE(Unclaimed(DevicePath(0)));
    EXPECT_TRUE(Unclaimed(DevicePath(1)));
    EXPECT_EQ(mPlatform.WinBioCloseSession(*mSession.out()), S_OK);
    *mSession.out() = 0;
  }
}

TEST_F(FprintdPlatformTest, OnlyTheDevicesWithTheConsoleUsersPrintsAreClaimed) {
  Start(2);
  stack().Enroll(kConsoleUser, "left-thumb", 1);
  stack().Enroll(kOtherUser, "right-thumb", 0);
  std::future<IdentifyResult> identify = StartIdentify();
  stack().SensorCommand("LIST", 1);  // the identify holds the second device
  EXPECT_TRUE(Unclaimed(DevicePath(0)));
  EXPECT_EQ(mPlatform.WinBioCancel(mSession.get()), S_OK);
  ASSERT_EQ(identify.wait_for(kIdentifyLimit), std::future_status::ready) << "the identify hung";
  EXPECT_EQ(identify.get().result, WINBIO_E_CANCELED);
}

TEST_F(FprintdPlatformTest, ADeviceAnotherProgramHoldsLeavesTheIdentifyBusy) {
  Start(1);
  stack().Enroll(kConsoleUser, "right-index-finger", 0);
  const OtherProgramsClaim claim(DevicePath(0));
  std::future<IdentifyResult> identify = StartIdentify();
  ASSERT_EQ(identify.wait_for(kIdentifyLimit), std::future_status::ready) << "the identify hung";
  EXPECT_EQ(identify.get().result, fprintd::WINBIO_E_DEVICE_BUSY);
}

TEST_F(FprintdPlatformTest, WithoutPrintsOfTheConsoleUserTheIdentifyHasNoOneToFind) {
  Start(1);
  stack().Enroll(kOtherUser, "right-index-finger", 0);
  std::future<IdentifyResult> identify = StartIdentify();
  ASSERT_EQ(identify.wait_for(kIdentifyLimit), std::future_status::ready) << "the identify hung";
  EXPECT_EQ(identify.get().result, WINBIO_E_UNKNOWN_ID);
}

TEST_F(FprintdPlatformTest, TheFocusIsPolkitsAnswerForVerifying) {
  Start(1);
  stack().SetPolkitActions({});
  EXPECT_EQ(mPlatform.WinBioAcquireFocus(), E_ACCESSDENIED);
  stack().SetPolkitActions({"net.reactivated.fprint.device.verify"});
  EXPECT_EQ(mPlatform.WinBioAcquireFocus(), S_OK);
  EXPECT_EQ(mPlatform.WinBioReleaseFocus(), S_OK);
}

TEST_F(FprintdPlatformTest, TheConsoleSessionIsLogindsActiveSessionOnSeat0) {
  Start(0);
  const DWORD session = mPlatform.WTSGetActiveConsoleSessionId();
  EXPECT_NE(session, 0U);
  EXPECT_NE(session, 0xFFFFFFFFU);
  EXPECT_EQ(mPlatform.WTSGetActiveConsoleSessionId(), session) << "the same logind session";

  HandleGuard token(mPlatform);
  ASSERT_NE(mPlatform.WTSQueryUserToken(session, token.out()), FALSE) << mPlatform.GetLastError();
  std::vector<BYTE> buffer(sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE);
  DWORD needed = 0;
  ASSERT_NE(mPlatform.GetTokenInformation(token.get(), TokenUser, buffer.data(),
                                          static_cast<DWORD>(buffer.size()), &needed),
            FALSE);
  TOKEN_USER user{};
  std::memcpy(&user, buffer.data(), sizeof user);
  const DWORD length = mPlatform.GetLengthSid(user.User.Sid);
  const auto* sid = static_cast<const BYTE*>(user.User.Sid);
  EXPECT_EQ(std::vector<BYTE>(sid, sid + length), fprintd::SidOfUid(kConsoleUid));

  stack().SetConsoleUser(std::nullopt);
  EXPECT_EQ(mPlatform.WTSGetActiveConsoleSessionId(), 0xFFFFFFFFU);
  HANDLE none = nullptr;
  EXPECT_EQ(mPlatform.WTSQueryUserToken(session, &none), FALSE);
  EXPECT_EQ(mPlatform.GetLastError(), ERROR_NO_TOKEN);
}

TEST_F(FprintdPlatformTest, FprintdOrTheBusGoneDuringAnIdentifyGivesAClearErrorAndNoHang) {
  struct Row {
    const char* name;
    std::function<void(FprintdStack&)> end;
    std::vector<HRESULT> results;  // either, for the bus: fprintd may be seen leaving it first
  };
  const std::vector<Row> rows = {
      {"fprintd asked to stop",
       [](FprintdStack& stack) { stack.StopFprintd(); },
       {fprintd::kServiceNotActive}},
      {"fprintd killed",
       [](FprintdStack& stack) { stack.KillFprintd(); },
       {fprintd::kServiceNotActive}},
      {"the bus and every daemon killed",
       [](FprintdStack& stack) { ::kill(-stack.LauncherPid(), SIGKILL); },
       {fprintd::kServerUnavailable, fprintd::kServiceNotActive}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Start(1);
    stack().Enroll(kConsoleUser, "right-index-finger", 0);
    std::future<IdentifyResult> identify = StartIdentify();
    stack().SensorCommand("LIST", 0);  // the identify holds the device
    row.end(stack());
    ASSERT_EQ(identify.wait_for(kIdentifyLimit), std::future_status::ready) << "the identify hung";
    const HRESULT result = identify.get().result;
    EXPECT_NE(std::find(row.results.begin(), row.results.end(), result), row.results.end())
        << "0x" << std::hex << static_cast<std::uint32_t>(result);
    EXPECT_EQ(mPlatform.WinBioCloseSession(*mSession.out()), S_OK);
    *mSession.out() = 0;
    EXPECT_EQ(mPlatform.Holding().sessions, 0U);
  }
}

TEST_F(FprintdPlatformTest, FprintdGoneBeforeTheCallsGivesAClearError) {
  Start(1);
  stack().Enroll(kConsoleUser, "right-index-finger", 0);
  ASSERT_EQ(mPlatform.WinBioOpenSession(WINBIO_TYPE_FINGERPRINT, WINBIO_POOL_SYSTEM,
                                        WINBIO_FLAG_DEFAULT, nullptr, 0, nullptr, mSession.out()),
            S_OK);
  stack().StopFprintd();
  HRESULT result = S_OK;
  EXPECT_TRUE(Units(mPlatform, &result).empty());
  EXPECT_EQ(result, fprintd::kServiceNotActive);
  EXPECT_EQ(Identify(mPlatform, mSession.get()).result, fprintd::kServiceNotActive);
  // Started again, it is found again.
  stack().StartFprintd();
  EXPECT_EQ(Units(mPlatform, &result).size(), 1U);
}

// Through the library: what ends an identification that no finger ends.
TEST_F(FprintdPlatformTest, TheLibrarysIdentificationEndsAsItDoesOnEveryMachine) {
  struct Row {
    const char* name;
    std::function<void(FprintdStack&)> arrange;
    bool cancel;
    IdentifyStatus status;
  };
  const std::vector<Row> rows = {
      {"cancelled from another thread", [](FprintdStack& /*stack*/) {}, true, F_CANCELED},
      {"polkit refusing", [](FprintdStack& stack) { stack.SetPolkitActions({}); }, false,
       F_INTERNAL},
      {"nobody at the console", [](FprintdStack& stack) { stack.SetConsoleUser(std::nullopt); },
       false, F_INTERNAL},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Start(1);
    stack().Enroll(kConsoleUser, "right-index-finger", 0);
    row.arrange(stack());
    const ScopedPlatformOverride scope(mPlatform);
    IdentifyFinger identification;
    std::future<IdentifyStatus> identify =
        std::async(std::launch::async, [&identification] { return identification.Identify(); });
    if (row.cancel) {
      stack().SensorCommand("LIST", 0);  // the identify holds the device
      identification.Cancel();
    }
    ASSERT_EQ(identify.wait_for(kIdentifyLimit), std::future_status::ready) << "the identify hung";
    EXPECT_EQ(identify.get(), row.status);
    stack().SetPolkit(true);  // so that the check's own claim is not refused
    EXPECT_TRUE(Unclaimed(DevicePath(0)));
  }
}

// The library's own 60 s limit, once, on the real clock.
TEST_F(FprintdPlatformTest, NoFingerWithinTheLibrarysLimitEndsInATimeOutAndReleasesTheDevice) {
  Start(1);
  stack().Enroll(kConsoleUser, "right-index-finger", 0);
  stack().SetPolkitActions({"net.reactivated.fprint.device.verify"});
  const ScopedPlatformOverride scope(mPlatform);
  IdentifyFinger identification;
  std::future<IdentifyStatus> identify =
      std::async(std::launch::async, [&identification] { return identification.Identify(); });
  ASSERT_EQ(identify.wait_for(60s + kIdentifyLimit), std::future_status::ready)
      << "the identify hung";
  EXPECT_EQ(identify.get(), F_TIMEOUT);
  // The worker ends by itself once the cancel reaches fprintd.
  const auto deadline = std::chrono::steady_clock::now() + kIdentifyLimit;
  while (mPlatform.Holding().sessions != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  EXPECT_EQ(mPlatform.Holding().sessions, 0U);
  EXPECT_TRUE(Unclaimed(DevicePath(0)));
}

TEST(FprintdPlatformWithoutABus, EveryFrameworkCallFailsWithTheServerUnavailable) {
  const ScopedSystemBus bus("unix:path=/nonexistent/biometrics-test-bus");
  FprintdPlatform platform;
  HRESULT result = S_OK;
  EXPECT_TRUE(Units(platform, &result).empty());
  EXPECT_EQ(result, fprintd::kServerUnavailable);
  WINBIO_SESSION_HANDLE session = 7;
  EXPECT_EQ(platform.WinBioOpenSession(WINBIO_TYPE_FINGERPRINT, WINBIO_POOL_SYSTEM,
                                       WINBIO_FLAG_DEFAULT, nullptr, 0, nullptr, &session),
            fprintd::kServerUnavailable);
  EXPECT_EQ(session, 0U);
  EXPECT_EQ(platform.WinBioAcquireFocus(), fprintd::kServerUnavailable);
  EXPECT_EQ(platform.WTSGetActiveConsoleSessionId(), 0xFFFFFFFFU);
}

}  // namespace
}  // namespace Biometrics::testing
