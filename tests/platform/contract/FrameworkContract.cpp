// The framework: units and their array, enrollments of an identity on a unit, and what ends an
// identify that no finger ends. The machine is the contract scenario: two fingerprint units, its
// console user enrolled on the first and known with nothing enrolled on the second, and a sensor
// that nobody touches.
#include "platform/Guards.h"
#include "platform/Sid.h"
#include "platform/contract/ContractTest.h"
#include "support/DirectIdentify.h"

#include <chrono>
#include <cstdint>
#include <cstring>
#include <future>
#include <optional>
#include <vector>

namespace Biometrics::testing::contract {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// An identify that nothing releases within this limit is taken as never released.
constexpr auto kReleaseLimit = 10s;
// How long an identify is given to start, or to return, between two tries.
constexpr auto kBetweenTries = 20ms;

WINBIO_IDENTITY IdentityOf(const std::vector<BYTE>& sid) {
  WINBIO_IDENTITY identity{};
  std::memset(&identity, 0, sizeof identity);  // the whole union, not only its first member
  identity.Type = WINBIO_ID_TYPE_SID;
  identity.Value.AccountSid.Size = static_cast<ULONG>(sid.size());
  std::memcpy(identity.Value.AccountSid.Data, sid.data(), sid.size());
  return identity;
}

// A session opened as the library opens one, closed at the end unless the test closed it.
class Session {
 public:
  explicit Session(Platform& platform) : mPlatform(platform) {
    EXPECT_EQ(platform.WinBioOpenSession(WINBIO_TYPE_FINGERPRINT, WINBIO_POOL_SYSTEM,
                                         WINBIO_FLAG_DEFAULT, nullptr, 0, nullptr, &mHandle),
              S_OK);
    EXPECT_NE(mHandle, 0U);
  }
  ~Session() {
    if (mHandle != 0) {
      EXPECT_EQ(mPlatform.WinBioCloseSession(mHandle), S_OK);
    }
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  Session(Session&&) = delete;
  Session& operator=(Session&&) = delete;

  [[nodiscard]] WINBIO_SESSION_HANDLE handle() const { return mHandle; }
  HRESULT Close() {
    const HRESULT result = mPlatform.WinBioCloseSession(mHandle);
    mHandle = 0;
    return result;
  }

 private:
  Platform& mPlatform;
  WINBIO_SESSION_HANDLE mHandle = 0;
};

// Identifies on a thread of the test's own, as the library's worker does.
std::future<IdentifyResult> StartIdentify(Platform& platform, WINBIO_SESSION_HANDLE session) {
  return std::async(std::launch::async,
                    [&platform, session] { return Identify(platform, session); });
}

// Nothing ends an identify on this machine but a cancel or a close, so one that returns while
// still unreleased breaks the contract. Gives it a moment to show that.
::testing::AssertionResult StillWaiting(std::future<IdentifyResult>& identify) {
  if (identify.wait_for(kBetweenTries) == std::future_status::timeout) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure()
         << "the identify returned 0x" << std::hex
         << static_cast<std::uint32_t>(identify.get().result) << " with nothing to end it";
}

// Nothing tells when an identify has started, and a cancel that comes before it is lost: cancels
// until the identify returns, within the limit.
std::optional<IdentifyResult> CancelUntilReleased(Platform& platform, WINBIO_SESSION_HANDLE session,
                                                  std::future<IdentifyResult>& identify) {
  const Clock::time_point deadline = Clock::now() + kReleaseLimit;
  do {
    EXPECT_EQ(platform.WinBioCancel(session), S_OK);
    if (identify.wait_for(kBetweenTries) == std::future_status::ready) {
      return identify.get();
    }
  } while (Clock::now() < deadline);
  return std::nullopt;
}

class Framework : public ContractTest {};

TEST_P(Framework, UnitsOfAFactorComeInAnArrayThatIsFreed) {
  struct Row {
    const char* name;
    WINBIO_BIOMETRIC_TYPE factor;
    std::vector<WINBIO_UNIT_ID> units;
  };
  const std::vector<Row> rows = {
      {"the fingerprint units, in the framework's order", WINBIO_TYPE_FINGERPRINT, {1, 2}},
      {"a factor the machine has no unit of", WINBIO_TYPE_IRIS, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FrameworkArrayGuard<WINBIO_UNIT_SCHEMA> array(platform());
    SIZE_T count = 0;
    EXPECT_GE(platform().WinBioEnumBiometricUnits(row.factor, array.out(), &count), 0);
    ASSERT_EQ(count, row.units.size());
    std::vector<WINBIO_UNIT_ID> units;
    for (SIZE_T index = 0; index < count; ++index) {
      units.push_back(array.get()[index].UnitId);
      EXPECT_EQ(array.get()[index].BiometricFactor, row.factor);
    }
    EXPECT_EQ(units, row.units);
  }
}

TEST_P(Framework, EnrollmentsAnswerForAnIdentityOnAUnit) {
  struct Row {
    const char* name;
    WINBIO_UNIT_ID unit;
    std::vector<BYTE> user;
    HRESULT result;
    std::vector<WINBIO_BIOMETRIC_SUBTYPE> subFactors;
  };
  const std::vector<BYTE> consoleUser = sim::detail::ParseSid(GetParam().consoleUser);
  const std::vector<BYTE> unknownUser = sim::detail::ParseSid(GetParam().unknownUser);
  std::vector<Row> rows = {
      {"the console user's fingers on the unit they enrolled on", 1, consoleUser, S_OK, {2, 7}},
      {"a user the unit's database does not know", 1, unknownUser, WINBIO_E_UNKNOWN_ID, {}},
  };
  if (GetParam().knowsUsersWithoutEnrollments) {
    rows.push_back(
        {"the console user, known on a unit with nothing enrolled", 2, consoleUser, S_OK, {}});
  }
  const Session session(platform());
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    WINBIO_IDENTITY identity = IdentityOf(row.user);
    FrameworkArrayGuard<WINBIO_BIOMETRIC_SUBTYPE> array(platform());
    SIZE_T count = 0;
    EXPECT_EQ(platform().WinBioEnumEnrollments(session.handle(), row.unit, &identity, array.out(),
                                               &count),
              row.result);
    if (row.result < 0) {
      continue;
    }
    ASSERT_EQ(count, row.subFactors.size());
    EXPECT_EQ(std::vector<WINBIO_BIOMETRIC_SUBTYPE>(array.get(), array.get() + count),
              row.subFactors);
  }
}

TEST_P(Framework, AFailedOpenLeavesTheHandleZero) {
  WINBIO_SESSION_HANDLE session = 0xDEADBEEF;
  const WINBIO_POOL_TYPE noSuchPool = 99;
  EXPECT_LT(platform().WinBioOpenSession(WINBIO_TYPE_FINGERPRINT, noSuchPool, WINBIO_FLAG_DEFAULT,
                                         nullptr, 0, nullptr, &session),
            0);
  EXPECT_EQ(session, 0U);
}

// The framework gives the focus to the Local System account alone. The Windows test process is an
// ordinary one, whose stand-in framework answers from the scenario: the row is the simulator's.
TEST_P(Framework, TheFocusIsForTheSystemAccountAlone) {
  if (!runsAsSystemAccount() || !modelsPrivileges()) {
    GTEST_SKIP() << GetParam().name << " cannot run as and outside the system account";
  }
  EXPECT_EQ(platform().WinBioAcquireFocus(), S_OK);
  EXPECT_EQ(platform().WinBioReleaseFocus(), S_OK);
  RestartBackend();
  Arrange(MachineCondition::NotTheSystemAccount);
  EXPECT_EQ(platform().WinBioAcquireFocus(), E_ACCESSDENIED);
  EXPECT_EQ(platform().WinBioReleaseFocus(), E_ACCESSDENIED);
}

TEST_P(Framework, CancelWithNothingPendingSucceedsAndIsLost) {
  std::future<IdentifyResult> identify;  // before the session: closing it ends the identify
  const Session session(platform());
  EXPECT_EQ(platform().WinBioCancel(session.handle()), S_OK);
  EXPECT_EQ(platform().WinBioCancel(session.handle()), S_OK);

  identify = StartIdentify(platform(), session.handle());
  EXPECT_TRUE(StillWaiting(identify)) << "an earlier cancel ended a later identify";
  const std::optional<IdentifyResult> released =
      CancelUntilReleased(platform(), session.handle(), identify);
  ASSERT_TRUE(released) << "no cancel ended the identify";
  EXPECT_EQ(released->result, WINBIO_E_CANCELED);
}

TEST_P(Framework, PendingIdentifyEndsCanceledByACancel) {
  std::future<IdentifyResult> identify;  // before the session: closing it ends the identify
  const Session session(platform());
  identify = StartIdentify(platform(), session.handle());
  ASSERT_TRUE(StillWaiting(identify));
  const std::optional<IdentifyResult> released =
      CancelUntilReleased(platform(), session.handle(), identify);
  ASSERT_TRUE(released) << "no cancel ended the identify";
  EXPECT_EQ(released->result, WINBIO_E_CANCELED);
}

TEST_P(Framework, PendingIdentifyEndsCanceledWhenItsSessionCloses) {
  // A session closes once. If it closed before the identify started, the identify met no session
  // and ended otherwise: try again on a new session, giving the identify longer to start.
  std::optional<HRESULT> last;
  const Clock::time_point deadline = Clock::now() + kReleaseLimit;
  for (auto head = kBetweenTries; Clock::now() < deadline; head *= 2) {
    std::future<IdentifyResult> identify;  // before the session: closing it ends the identify
    Session session(platform());
    identify = StartIdentify(platform(), session.handle());
    if (identify.wait_for(head) == std::future_status::ready) {
      FAIL() << "the identify returned 0x" << std::hex
             << static_cast<std::uint32_t>(identify.get().result) << " with nothing to end it";
    }
    EXPECT_EQ(session.Close(), S_OK);
    ASSERT_EQ(identify.wait_for(kReleaseLimit), std::future_status::ready)
        << "closing the session did not end the identify";
    last = identify.get().result;
    if (*last == WINBIO_E_CANCELED) {
      return;
    }
  }
  FAIL() << "no close ended a pending identify; the last identify returned 0x" << std::hex
         << static_cast<std::uint32_t>(last.value_or(S_OK));
}

INSTANTIATE_TEST_SUITE_P(Contract, Framework, ::testing::ValuesIn(ContractBackends()), BackendName);

}  // namespace
}  // namespace Biometrics::testing::contract
