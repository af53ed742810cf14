// The journalling platform against the simulated machine: calls through it reach the caller as
// the machine answered them, and its journal reads exactly as the machine's own.
#include "platform/Platform.h"
#include "platform/Sid.h"
#include "platform/journal/JournalText.h"
#include "platform/journal/JournalingPlatform.h"
#include "platform/journal/ScriptedPlatform.h"
#include "platform/sim/SimPlatform.h"
#include "support/SimulatedMachineTest.h"

#include <biometrics/Varnik.h>
#include <biometrics/sim/JournalScope.h>
#include <biometrics/sim/Machine.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace Biometrics::testing {
namespace {

constexpr const char* kUser = "S-1-5-21-1-2-3-1001";
constexpr const char* kStranger = "S-1-5-21-9-9-9-1";

WINBIO_IDENTITY IdentityOf(const char* sid) {
  const sim::detail::SidBytes bytes = sim::detail::ParseSid(sid);
  WINBIO_IDENTITY identity{};
  identity.Type = WINBIO_ID_TYPE_SID;
  identity.Value.AccountSid.Size = static_cast<ULONG>(bytes.size());
  std::memcpy(identity.Value.AccountSid.Data, bytes.data(), bytes.size());
  return identity;
}

DWORD WINAPI ReturnsSeven(LPVOID /*parameter*/) { return 7; }

void TwoUnits(sim::Machine& machine) {
  sim::UnitDescription first;
  first.unitId = 1;
  first.manufacturer = L"Synaptics";
  first.serialNumber = L"SN-1";
  machine.AddUnit(first);
  sim::UnitDescription second;
  second.unitId = 2;
  machine.AddUnit(second);
  machine.SetConsoleUser(kUser);
  machine.Enroll(1, kUser, {2, 7});
  machine.Enroll(2, kUser, {});
}

void Discovers(Platform& platform) {
  WINBIO_UNIT_SCHEMA* units = nullptr;
  SIZE_T count = 0;
  platform.WinBioEnumBiometricUnits(WINBIO_TYPE_FINGERPRINT, &units, &count);
  platform.WinBioFree(units);
  const DWORD console = platform.WTSGetActiveConsoleSessionId();
  HANDLE token = nullptr;
  platform.WTSQueryUserToken(console, &token);
  DWORD needed = 0;
  platform.GetTokenInformation(token, TokenUser, nullptr, 0, &needed);
  platform.GetLastError();
  std::array<BYTE, 256> buffer{};
  platform.GetTokenInformation(token, TokenUser, buffer.data(), static_cast<DWORD>(buffer.size()),
                               &needed);
  TOKEN_USER user{};
  std::memcpy(&user, buffer.data(), sizeof user);
  const DWORD length = platform.GetLengthSid(user.User.Sid);
  std::array<BYTE, SECURITY_MAX_SID_SIZE> copy{};
  platform.CopySid(length, copy.data(), user.User.Sid);
  platform.CloseHandle(token);
  WINBIO_SESSION_HANDLE session = 0;
  platform.WinBioOpenSession(WINBIO_TYPE_FINGERPRINT, WINBIO_POOL_SYSTEM, WINBIO_FLAG_DEFAULT,
                             nullptr, 0, nullptr, &session);
  for (const char* sid : {kUser, kStranger}) {
    WINBIO_IDENTITY identity = IdentityOf(sid);
    for (WINBIO_UNIT_ID unit : {1U, 2U}) {
      WINBIO_BIOMETRIC_SUBTYPE* subFactors = nullptr;
      SIZE_T subFactorCount = 0;
      platform.WinBioEnumEnrollments(session, unit, &identity, &subFactors, &subFactorCount);
      if (subFactors != nullptr) {
        platform.WinBioFree(subFactors);
      }
    }
  }
  platform.WinBioCloseSession(session);
}

void FailsWithItsReasons(Platform& platform) {
  WINBIO_UNIT_SCHEMA* units = nullptr;
  SIZE_T count = 0;
  platform.WinBioEnumBiometricUnits(WINBIO_TYPE_FINGERPRINT, &units, &count);
  platform.WinBioEnumBiometricUnits(WINBIO_TYPE_FINGERPRINT, &units, &count);
  platform.WinBioFree(units);
  WINBIO_SESSION_HANDLE session = 0;
  platform.WinBioOpenSession(WINBIO_TYPE_FINGERPRINT, WINBIO_POOL_SYSTEM, WINBIO_FLAG_DEFAULT,
                             nullptr, 0, nullptr, &session);
  platform.GetLastError();
  platform.WinBioOpenSession(WINBIO_TYPE_FINGERPRINT, WINBIO_POOL_SYSTEM, WINBIO_FLAG_DEFAULT,
                             nullptr, 0, nullptr, nullptr);
  HANDLE token = nullptr;
  platform.WTSQueryUserToken(platform.WTSGetActiveConsoleSessionId(), &token);
  platform.GetLastError();
  platform.CloseHandle(nullptr);
  platform.GetLastError();
  platform.WinBioFree(nullptr);
  platform.WinBioAcquireFocus();
  std::array<char, 4> narrow{};
  size_t written = 0;
  platform.wcstombs_s(&written, narrow.data(), narrow.size(), L"too long", 8);
  platform.wcstombs_s(&written, narrow.data(), narrow.size(), L"ok", 2);
  std::array<wchar_t, 8> wide{};
  platform.MultiByteToWideChar(CP_ACP, 0, "abc", -1, nullptr, 0);
  platform.MultiByteToWideChar(CP_ACP, 0, "abc", -1, wide.data(), static_cast<int>(wide.size()));
  platform.MultiByteToWideChar(CP_ACP, 1, "abc", -1, wide.data(), static_cast<int>(wide.size()));
  platform.GetLastError();
}

void FailingMachine(sim::Machine& machine) {
  TwoUnits(machine);
  sim::Fault units;
  units.call = "WinBioEnumBiometricUnits";
  units.result = static_cast<std::int64_t>(E_FAIL);
  units.count = 3;
  machine.AddFault(units);
  sim::Fault session;
  session.call = "WinBioOpenSession";
  session.result = static_cast<std::int64_t>(E_ACCESSDENIED);
  session.lastError = 5;
  machine.AddFault(session);
  machine.SetSystemAccount(false);
  machine.SetFocusGranted(false);
}

void Identifies(Platform& platform) {
  WINBIO_SESSION_HANDLE session = 0;
  platform.WinBioOpenSession(WINBIO_TYPE_FINGERPRINT, WINBIO_POOL_SYSTEM, WINBIO_FLAG_DEFAULT,
                             nullptr, 0, nullptr, &session);
  platform.WinBioAcquireFocus();
  for (int attempt = 0; attempt < 3; ++attempt) {
    WINBIO_UNIT_ID unit = 0;
    WINBIO_IDENTITY identity{};
    WINBIO_BIOMETRIC_SUBTYPE subFactor = 0;
    WINBIO_REJECT_DETAIL reject = 0;
    platform.WinBioIdentify(session, &unit, &identity, &subFactor, &reject);
  }
  platform.WinBioReleaseFocus();
  platform.WinBioCancel(session);
  platform.WinBioCloseSession(session);
  platform.WinBioCloseSession(session);
}

void TouchedMachine(sim::Machine& machine) {
  TwoUnits(machine);
  sim::Touch finger;
  machine.AddTouch(finger);
  sim::Touch bad;
  bad.kind = sim::TouchKind::BadCapture;
  bad.rejectDetail = 4;
  machine.AddTouch(bad);
  sim::Touch unknown;
  unknown.kind = sim::TouchKind::UnknownFinger;
  machine.AddTouch(unknown);
}

// Every call fails by a fault, with a last error; the framework's two failures that carry
// out-values of their own among them.
void EveryCallFaulted(sim::Machine& machine) {
  TwoUnits(machine);
  for (const std::string_view call : sim::detail::PlatformCallNames()) {
    sim::Fault fault;
    fault.call = std::string(call);
    fault.nth = 0;
    fault.lastError = 5;
    fault.result = call.rfind("WinBio", 0) == 0 ? static_cast<std::int64_t>(E_FAIL) : 0;
    if (call == "WinBioEnumEnrollments") {
      fault.result = static_cast<std::int64_t>(WINBIO_E_UNKNOWN_ID);
    } else if (call == "WinBioIdentify") {
      fault.result = static_cast<std::int64_t>(WINBIO_E_BAD_CAPTURE);
    } else if (call == "WaitForSingleObject") {
      fault.result = static_cast<std::int64_t>(WAIT_FAILED);
    } else if (call == "wcstombs_s") {
      fault.result = 22;  // EINVAL
    }
    machine.AddFault(fault);
  }
}

void MakesEveryCall(Platform& platform) {
  Discovers(platform);
  Identifies(platform);
  FailsWithItsReasons(platform);
}

void RunsAThread(Platform& platform) {
  DWORD threadId = 0;
  HANDLE thread = platform.CreateThread(nullptr, 0, ReturnsSeven, nullptr, 0, &threadId);
  platform.WaitForSingleObject(thread, INFINITE);
  DWORD code = 0;
  platform.GetExitCodeThread(thread, &code);
  platform.CloseHandle(thread);
  platform.GetExitCodeThread(thread, &code);
  platform.WaitForSingleObject(thread, 0);
  platform.CreateThread(nullptr, 0, ReturnsSeven, nullptr, 4, &threadId);
  platform.GetLastError();
}

struct Row {
  const char* name;
  std::function<void(sim::Machine&)> machine;
  std::function<void(Platform&)> calls;
};

void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

const std::vector<Row>& Rows() {
  static const std::vector<Row> rows = {
      {"DiscoveryOfTwoUnits", TwoUnits, Discovers},
      {"FaultsAndRefusalsWithTheirLastErrors", FailingMachine, FailsWithItsReasons},
      {"IdentifiesAMatchABadCaptureAndAnUnknownFinger", TouchedMachine, Identifies},
      {"RunsAndWaitsForAThread", [](sim::Machine& /*machine*/) {}, RunsAThread},
      {"EveryCallFailingByAFault", EveryCallFaulted,
       [](Platform& platform) {
         MakesEveryCall(platform);
         RunsAThread(platform);
       }},
  };
  return rows;
}

class JournalingPlatformRows : public SimulatedMachineTest,
                               public ::testing::WithParamInterface<Row> {};

TEST_P(JournalingPlatformRows, JournalsEveryCallAsTheMachineItself) {
  ExpectRefusedReleases();  // the rows free and close what is not there, on purpose
  GetParam().machine(machine);
  JournalingPlatform journaling(Platform::Current());
  GetParam().calls(journaling);
  const std::vector<sim::JournalEntry> expected = machine.Journal();
  const std::vector<sim::JournalEntry> actual = journaling.Journal();
  ASSERT_FALSE(expected.empty());
  ASSERT_EQ(actual.size(), expected.size());
  for (std::size_t index = 0; index < expected.size(); ++index) {
    EXPECT_EQ(actual[index].sequence, expected[index].sequence);
    EXPECT_EQ(actual[index].ToString(), expected[index].ToString());
  }
}

// The same calls through the decorator around a backend that is not the machine, answering as
// the machine answered them: the two journals agree entry for entry, and every call's last error
// reaches its caller through the decorator.
TEST_P(JournalingPlatformRows, JournalsAScriptedBackendAsTheMachineJournalsItself) {
  ExpectRefusedReleases();
  GetParam().machine(machine);
  ScriptedPlatform recording(Platform::Current());
  GetParam().calls(recording);
  ScriptedPlatform script(recording.Script());
  JournalingPlatform journaling(script);
  GetParam().calls(journaling);
  script.CheckLastError();
  EXPECT_TRUE(script.Script().empty()) << script.Script().size() << " calls not made again";
  EXPECT_THAT(script.LastErrorsLost(), ::testing::IsEmpty());
  const std::vector<sim::JournalEntry> expected = machine.Journal();
  const std::vector<sim::JournalEntry> actual = journaling.Journal();
  ASSERT_EQ(actual.size(), expected.size());
  for (std::size_t index = 0; index < expected.size(); ++index) {
    EXPECT_EQ(actual[index].sequence, expected[index].sequence);
    EXPECT_EQ(actual[index].ToString(), expected[index].ToString());
  }
}

#ifdef _WIN32
// The journal's own work (its lock, its allocations) may change the thread's last error; here it
// always does, and each call still hands its caller the last error the backend left. Elsewhere
// the last error lives in the backend, which that work never calls.
TEST_P(JournalingPlatformRows, KeepsEachCallsLastErrorThoughTheJournalsOwnWorkChangesIt) {
  constexpr DWORD kDisturbed = 0xBAD;
  ExpectRefusedReleases();
  GetParam().machine(machine);
  ScriptedPlatform recording(Platform::Current());
  GetParam().calls(recording);
  ScriptedPlatform script(recording.Script());
  std::size_t kept = 0;
  JournalingPlatform journaling(script, sim::kDefaultJournalCapacity, [&kept] {
    ++kept;
    ScriptedPlatform::SetThreadError(kDisturbed);
  });
  GetParam().calls(journaling);
  script.CheckLastError();
  EXPECT_EQ(kept, recording.Script().size());
  EXPECT_THAT(script.LastErrorsLost(), ::testing::IsEmpty());
}
#endif

INSTANTIATE_TEST_SUITE_P(Table, JournalingPlatformRows, ::testing::ValuesIn(Rows()),
                         [](const ::testing::TestParamInfo<Row>& info) { return info.param.name; });

class JournalingPlatformTest : public SimulatedMachineTest {};

// The two entries that once read differently around the machine and around the real framework:
// a bad capture shows the reject detail it stores, and WINBIO_E_UNKNOWN_ID from the enrollment
// listing, stored or forced, shows no out-value, as the platform documents none on a failure.
TEST_F(JournalingPlatformTest, ABadCaptureAndAnUnknownIdentityReadTheSameOnEveryBackend) {
  ExpectRefusedReleases();  // Identifies closes its session twice
  TouchedMachine(machine);
  sim::Fault forced;
  forced.call = "WinBioEnumEnrollments";
  forced.nth = 1;
  forced.result = static_cast<std::int64_t>(WINBIO_E_UNKNOWN_ID);
  machine.AddFault(forced);
  JournalingPlatform journaling(Platform::Current());
  Discovers(journaling);
  Identifies(journaling);
  for (const auto& [journal, name] :
       {std::pair{machine.Journal(), "machine"}, std::pair{journaling.Journal(), "decorator"}}) {
    SCOPED_TRACE(name);
    std::vector<std::string> identified;
    std::size_t unknown = 0;
    for (const sim::JournalEntry& entry : journal) {
      if (entry.call == "WinBioIdentify" &&
          entry.result == sim::detail::HResultText(WINBIO_E_BAD_CAPTURE)) {
        identified = entry.outputs;
      }
      if (entry.call == "WinBioEnumEnrollments" &&
          entry.result == sim::detail::HResultText(WINBIO_E_UNKNOWN_ID)) {
        ++unknown;
        EXPECT_THAT(entry.outputs, ::testing::IsEmpty()) << entry.ToString();
      }
    }
    EXPECT_THAT(identified, ::testing::ElementsAre("rejectdetail=4"));
    EXPECT_EQ(unknown, 3U) << "one forced, two of a user the units do not know";
  }
}

// A call that stores nothing leaves the caller's out-values as they were, whatever the journal
// passed in their place.
TEST_F(JournalingPlatformTest, LeavesOutValuesThatTheCallDidNotStore) {
  sim::Fault units;
  units.call = "WinBioEnumBiometricUnits";
  units.result = static_cast<std::int64_t>(E_FAIL);
  machine.AddFault(units);
  sim::Fault refused;
  refused.call = "WinBioOpenSession";
  refused.result = static_cast<std::int64_t>(E_ACCESSDENIED);
  refused.lastError = 5;
  machine.AddFault(refused);
  JournalingPlatform journaling(Platform::Current());
  std::array<WINBIO_UNIT_SCHEMA, 1> callers{};
  WINBIO_UNIT_SCHEMA* array = callers.data();
  SIZE_T count = 9;
  EXPECT_EQ(journaling.WinBioEnumBiometricUnits(WINBIO_TYPE_FINGERPRINT, &array, &count), E_FAIL);
  EXPECT_EQ(array, callers.data());
  EXPECT_EQ(count, 9U);
  WINBIO_SESSION_HANDLE session = 42;
  EXPECT_EQ(journaling.WinBioOpenSession(WINBIO_TYPE_FINGERPRINT, WINBIO_POOL_SYSTEM,
                                         WINBIO_FLAG_DEFAULT, nullptr, 0, nullptr, &session),
            E_ACCESSDENIED);
  // The machine's 0 for a failed open, as the framework sets it: nothing of the journal's own.
  EXPECT_EQ(session, 0U);
  EXPECT_EQ(journaling.GetLastError(), 5U);
}

TEST_F(JournalingPlatformTest, KeepsTheLatestCallsAndCountsTheDropped) {
  JournalingPlatform journaling(Platform::Current(), 2);
  for (int call = 0; call < 5; ++call) {
    journaling.WTSGetActiveConsoleSessionId();
  }
  const std::vector<sim::JournalEntry> entries = journaling.Journal();
  ASSERT_EQ(entries.size(), 2U);
  EXPECT_EQ(entries[0].sequence, 4U);
  EXPECT_EQ(entries[1].sequence, 5U);
  EXPECT_EQ(journaling.DroppedJournalEntries(), 3U);
}

// The public scope puts the journal around the platform in effect for the library's own calls.
TEST_F(JournalingPlatformTest, ScopeJournalsTheLibrarysCallsAsTheMachineDoes) {
  TwoUnits(machine);
  std::string journalled;
  {
    const sim::JournalScope scope;
    EXPECT_EQ(Varnik().GetFingerPrintUnits().size(), 2U);
    journalled = scope.JournalText();
    EXPECT_EQ(scope.DroppedJournalEntries(), 0U);
  }
  EXPECT_EQ(journalled, machine.JournalText());
}

}  // namespace
}  // namespace Biometrics::testing
