// The library on the real Windows backend, end to end: every platform call goes to kernel32,
// advapi32, wtsapi32 and the C runtime, and the framework calls go to the winbio.dll found in
// System32. The test job puts a stand-in there that answers from a scenario named by
// BIOMETRICS_WINBIO_SCENARIO, read when the DLL is first called; so each test, which ctest runs in
// a process of its own, names its scenario before the library makes its first framework call. The
// session and token services are the real ones: under Wine the console user is
// S-1-5-21-0-0-0-1000, and the scenarios enroll that user.
#include "platform/journal/JournalingPlatform.h"
#include "platform/Platform.h"
#include "platform/windows/WindowsPlatform.h"
#include "support/LogCapture.h"
#include "support/ScopedLocale.h"

#include <biometrics/IdentifyFinger.h>
#include <biometrics/Readiness.h>
#include <biometrics/Varnik.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <future>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace Biometrics::testing {
namespace {

using namespace std::chrono_literals;

class WindowsBackend {
 public:
  explicit WindowsBackend(const std::string& scenario) {
    if (!scenario.empty()) {
      const std::string path = std::string(BIOMETRICS_WINDOWS_TEST_SCENARIOS) + "/" + scenario;
      EXPECT_EQ(_putenv_s("BIOMETRICS_WINBIO_SCENARIO", path.c_str()), 0);
    }
  }

  Windows::WindowsPlatform platform;
  ScopedPlatformOverride scope{platform};
  LogCapture log;
};

// --- Identification ------------------------------------------------------------------------------

struct IdentifyRow {
  const char* name;
  const char* scenario;
  IdentifyStatus status;
  std::vector<LogLine> lines;
};

void PrintTo(const IdentifyRow& row, std::ostream* out) { *out << row.name; }

std::string IdentifyRowName(const ::testing::TestParamInfo<IdentifyRow>& info) {
  return info.param.name;
}

class WindowsIdentification : public ::testing::TestWithParam<IdentifyRow> {};

TEST_P(WindowsIdentification, EndsWithItsStatusAndMessages) {
  const IdentifyRow& row = GetParam();
  WindowsBackend backend(row.scenario);
  IdentifyFinger identification;
  EXPECT_EQ(identification.Identify(), row.status);
  EXPECT_EQ(backend.log.IdentifyFinger(), row.lines);
}

const std::string kWorker = "Biometrics::KestIdentifyThread";
const std::string kController = "Biometrics::IdentifyFinger::KestIdentify";

INSTANTIATE_TEST_SUITE_P(
    StandInFramework, WindowsIdentification,
    ::testing::Values(
        IdentifyRow{"Match",
                    "touch-finger.json",
                    F_SUCCESS,
                    {Debug("Biometrics::IdentifyFinger::Identify ENTER"),
                     Debug(kWorker + " WinBioIdentify: Session Handle: 1"),
                     Debug(kWorker + " WinBioIdentify: match success "),
                     Debug(kController + " Thread exit status: 0"),
                     Debug("Biometrics::IdentifyFinger::Identify EXIT Return Value 0")}},
        IdentifyRow{
            "BadCapture",
            "touch-bad_capture.json",
            F_RETRY,
            {Debug("Biometrics::IdentifyFinger::Identify ENTER"),
             Debug(kWorker + " WinBioIdentify: Session Handle: 1"),
             Debug(kWorker +
                   " WinBioIdentify: Match FAILED: WINBIO_E_BAD_CAPTURE hres = 0x80098008\n"),
             Debug(kController + " Thread exit status: 4294967293"),
             Debug("Biometrics::IdentifyFinger::Identify EXIT Return Value -3")}},
        IdentifyRow{
            "UnknownFinger",
            "touch-unknown_finger.json",
            F_UNKNOWN_ID,
            {Debug("Biometrics::IdentifyFinger::Identify ENTER"),
             Debug(kWorker + " WinBioIdentify: Session Handle: 1"),
             Debug(kWorker +
                   " WinBioIdentify: Match FAILED: WINBIO_E_UNKNOWN_ID hres = 0x80098003\n"),
             Debug(kController + " Thread exit status: 4294967292"),
             Debug("Biometrics::IdentifyFinger::Identify EXIT Return Value -4")}},
        IdentifyRow{"FocusDenied",
                    "focus-denied.json",
                    F_INTERNAL,
                    {Debug("Biometrics::IdentifyFinger::Identify ENTER"),
                     Error(kWorker + " WinBioAcquireFocus: Access Denied "),
                     Debug(kController + " Thread exit status: 4294967294"),
                     Debug("Biometrics::IdentifyFinger::Identify EXIT Return Value -2")}},
        // The framework's own last error reaches the message through the real GetLastError.
        IdentifyRow{"OpenSessionFails",
                    "open-session-fails.json",
                    F_INTERNAL,
                    {Debug("Biometrics::IdentifyFinger::Identify ENTER"),
                     Error(kController + " WinBioOpenSession failed: 5"),
                     Debug("Biometrics::IdentifyFinger::Identify EXIT Return Value -2")}}),
    IdentifyRowName);

// The 60 s limit is the real one here, so the worker is ended by a cancel from another thread, as
// a host does. A cancel that lands before the framework's identify has started is lost, and the
// real platform says nothing of that moment: the host thread cancels until the identification ends.
TEST(WindowsIdentificationCancel, ACancelFromAnotherThreadEndsAPendingIdentify) {
  WindowsBackend backend("never-touched.json");
  IdentifyFinger identification;
  std::future<IdentifyStatus> status =
      std::async(std::launch::async, [&] { return identification.Identify(); });
  int cancels = 0;
  while (status.wait_for(50ms) != std::future_status::ready && cancels < 400) {
    identification.Cancel();
    ++cancels;
  }
  ASSERT_EQ(status.wait_for(10s), std::future_status::ready) << "the cancels never ended it";
  EXPECT_EQ(status.get(), F_CANCELED);

  const std::vector<LogLine> lines = backend.log.IdentifyFinger();
  ASSERT_GE(lines.size(), 5U);
  EXPECT_EQ(lines.front(), Debug("Biometrics::IdentifyFinger::Identify ENTER"));
  EXPECT_EQ(lines[lines.size() - 2], Debug(kController + " Thread exit status: 4294967291"));
  EXPECT_EQ(lines.back(), Debug("Biometrics::IdentifyFinger::Identify EXIT Return Value -5"));
  const LogLine canceled = Debug(kWorker +
                                 " WinBioIdentify: Match Canceled: WINBIO_E_CANCELED Session "
                                 "Handle: 1 hres = 0x80098004\n");
  EXPECT_EQ(std::count(lines.begin(), lines.end(), canceled), 1);
  const LogLine cancel = Warn("Biometrics::IdentifyFinger::Cancel WinBioCancel: Session Handle: 1");
  EXPECT_EQ(static_cast<int>(std::count(lines.begin(), lines.end(), cancel)), cancels);
}

// The one test that waits the real minute: the real WaitForSingleObject's time-out, the cancel that
// ends the worker's identify, and a worker that finishes on its own after Identify has returned.
TEST(WindowsIdentificationTimeout, NobodyTouchesAReaderForTheWholeMinute) {
  WindowsBackend backend("never-touched.json");
  EXPECT_EQ(IdentifyFinger().Identify(), F_TIMEOUT);
  const LogLine canceled = Debug(kWorker +
                                 " WinBioIdentify: Match Canceled: WINBIO_E_CANCELED Session "
                                 "Handle: 1 hres = 0x80098004\n");
  // The worker is nobody's to wait for now; its last message says it has ended its identify.
  for (int tries = 0; tries < 200; ++tries) {
    const std::vector<LogLine> lines = backend.log.IdentifyFinger();
    if (std::find(lines.begin(), lines.end(), canceled) != lines.end()) {
      break;
    }
    std::this_thread::sleep_for(50ms);
  }
  std::vector<LogLine> lines = backend.log.IdentifyFinger();
  const std::vector<LogLine> controller = {
      Debug("Biometrics::IdentifyFinger::Identify ENTER"),
      Warn(kController + " Timeout: Cancel Session: Handle: 1"),
      Debug("Biometrics::IdentifyFinger::Identify EXIT Return Value -1")};
  const std::vector<LogLine> worker = {Debug(kWorker + " WinBioIdentify: Session Handle: 1"),
                                       canceled};
  const auto from = [&lines](const std::string& prefix) {
    std::vector<LogLine> picked;
    for (const LogLine& line : lines) {
      if (line.text.rfind(prefix, 0) == 0) {
        picked.push_back(line);
      }
    }
    return picked;
  };
  EXPECT_EQ(from("Biometrics::IdentifyFinger::"), controller);
  EXPECT_EQ(from(kWorker), worker);
}

// --- Discovery -----------------------------------------------------------------------------------

struct UnitView {
  bool enrolled;
  bool secure;
  bool enabled;
  BioFactorTypes factor;

  friend bool operator==(const UnitView& left, const UnitView& right) {
    return left.enrolled == right.enrolled && left.secure == right.secure &&
           left.enabled == right.enabled && left.factor == right.factor;
  }
};

struct DiscoveryRow {
  const char* name;
  const char* scenario;
  std::vector<UnitView> units;
  std::vector<LogLine> lines;
};

void PrintTo(const DiscoveryRow& row, std::ostream* out) { *out << row.name; }

std::string DiscoveryRowName(const ::testing::TestParamInfo<DiscoveryRow>& info) {
  return info.param.name;
}

class WindowsDiscovery : public ::testing::TestWithParam<DiscoveryRow> {};

TEST_P(WindowsDiscovery, ListsTheUnitsWithTheirMessages) {
  const DiscoveryRow& row = GetParam();
  WindowsBackend backend(row.scenario);
  std::vector<UnitView> units;
  for (const CBiometricUnit& unit : Varnik().GetFingerPrintUnits()) {
    units.push_back({unit.isEnrolled(), unit.isSecure(), unit.isEnabled(), unit.getFactorType()});
  }
  EXPECT_EQ(units, row.units);
  EXPECT_EQ(backend.log.Biometrics(), row.lines);
}

const std::string kEnumerate = "Biometrics::Varnik::EnumerateFingerprintUnits";
const std::string kCheck = "Biometrics::Varnik::UnitHasEnrollments";

INSTANTIATE_TEST_SUITE_P(
    StandInFramework, WindowsDiscovery,
    ::testing::Values(
        DiscoveryRow{
            "ThreeUnitsTheConsoleUserEnrolledOnTheSecond",
            "three-units.json",
            {{false, true, true, FINGERPRINT},
             {true, false, true, FINGERPRINT},
             {false, false, true, FINGERPRINT}},
            {Debug(kEnumerate + " Number of FINGERPRINT Units =3"),
             Debug(kCheck + " No Enrollments for this Unit/Identity combination"),
             Error(kCheck + " WinBioEnumEnrollments Failed: 0x80098003"),
             Debug(kCheck + " Unit is enrolled"), Debug(kCheck + " Unit is NOT enrolled")}},
        DiscoveryRow{"NoUnits",
                     "no-units.json",
                     {},
                     {Debug(kEnumerate + " Number of FINGERPRINT Units =0"),
                      Error(kEnumerate + " No Biometric Units found")}},
        DiscoveryRow{
            "EnumerationFails",
            "enumeration-fails.json",
            {},
            {Error(kEnumerate + " WinBioEnumBiometricUnits failed: 0x80098002"),
             Error("Biometrics::Varnik::GetFingerPrintUnits EXIT Return Value 0x80098002")}}),
    DiscoveryRowName);

// --- The default platform ----------------------------------------------------------------------

struct DefaultRow {
  const char* name;
  const char* simulatedScenario;  // BIOMETRICS_SCENARIO; null: unset
  std::size_t units;
};

void PrintTo(const DefaultRow& row, std::ostream* out) { *out << row.name; }

std::string DefaultRowName(const ::testing::TestParamInfo<DefaultRow>& info) {
  return info.param.name;
}

class WindowsDefaultPlatform : public ::testing::TestWithParam<DefaultRow> {};

// The real framework (the stand-in) knows three units; the simulated machine's scenario two.
TEST_P(WindowsDefaultPlatform, IsTheRealMachineUnlessTheEnvironmentNamesAScenario) {
  const DefaultRow& row = GetParam();
  const std::string framework =
      std::string(BIOMETRICS_WINDOWS_TEST_SCENARIOS) + "/three-units.json";
  ASSERT_EQ(_putenv_s("BIOMETRICS_WINBIO_SCENARIO", framework.c_str()), 0);
  if (row.simulatedScenario != nullptr) {
    ASSERT_EQ(_putenv_s("BIOMETRICS_SCENARIO", row.simulatedScenario), 0);
  }
  EXPECT_EQ(Varnik().GetFingerPrintUnits().size(), row.units);
}

INSTANTIATE_TEST_SUITE_P(
    Environment, WindowsDefaultPlatform,
    ::testing::Values(DefaultRow{"Unset", nullptr, 3}, DefaultRow{"Empty", "", 3},
                      DefaultRow{"NamesAScenario", BIOMETRICS_TEST_SCENARIOS "/two-units.json", 2}),
    DefaultRowName);

// --- The C runtime's conversion
// --------------------------------------------------------------------

// The runtime sends a text too long for its buffer to the invalid-parameter handler, which ends the
// process by default; the backend must answer such texts itself. A handler of our own makes any
// call that still got there visible instead of fatal.
std::atomic<int> gInvalidParameterCalls{0};
void CountInvalidParameter(const wchar_t* /*expression*/, const wchar_t* /*function*/,
                           const wchar_t* /*file*/, unsigned int /*line*/, uintptr_t /*reserved*/) {
  ++gInvalidParameterCalls;
}

struct ConversionRow {
  const char* name;
  const char* locale;
  std::wstring text;  // converted with its terminator, unless `terminated` is false
  bool terminated;
  errno_t result;
  std::size_t bytes;  // the converted text's length, without the terminator
};

TEST(WindowsConversion, TextsThatDoNotFitFailWithoutReachingTheInvalidParameterHandler) {
  const _invalid_parameter_handler previous = _set_invalid_parameter_handler(CountInvalidParameter);
  Windows::WindowsPlatform platform;
  // Wine's C runtime (msvcrt) has no UTF-8 locale; code page 932 stands in for a multi-byte one,
  // with two bytes for each of these kana.
  const wchar_t kana = L'\u3042';
  const std::vector<ConversionRow> rows = {
      {"255 characters are kept whole", "C", std::wstring(255, L'a'), true, 0, 255},
      {"256 characters leave no room for the terminator", "C", std::wstring(256, L'a'), true,
       ERANGE, 0},
      {"256 characters without a terminator are read no further", "C", std::wstring(256, L'a'),
       false, ERANGE, 0},
      {"a character the locale cannot represent", "C", L"Synaptics \u20ac", true, EILSEQ, 0},
      {"127 double-byte characters and one more byte are kept", ".932",
       std::wstring(127, kana) + L"a", true, 0, 255},
      {"128 double-byte characters need 256 bytes", ".932", std::wstring(128, kana), true, ERANGE,
       0},
      {"the limit falls inside a double-byte character", ".932", std::wstring(127, kana) + L"ab",
       true, ERANGE, 0},
  };
  for (const ConversionRow& row : rows) {
    SCOPED_TRACE(row.name);
    const ScopedCharacterLocale locale(row.locale);
    ASSERT_TRUE(locale.Installed()) << row.locale;
    // Exactly as long as the row says, so that a read past it would leave the array.
    std::vector<wchar_t> text(row.text.begin(), row.text.end());
    if (row.terminated) {
      text.push_back(L'\0');
    }
    std::vector<char> narrow(256, 'x');
    std::size_t returned = 12345;
    EXPECT_EQ(platform.wcstombs_s(&returned, narrow.data(), narrow.size(), text.data(), 256),
              row.result);
    EXPECT_EQ(std::string(narrow.data()).size(), row.bytes);
    EXPECT_EQ(returned, row.result == 0 ? row.bytes + 1 : 0U);
  }
  EXPECT_EQ(gInvalidParameterCalls.load(), 0);
  _set_invalid_parameter_handler(previous);
}

// --- Without the framework -----------------------------------------------------------------------
// Run by the test job before the stand-in is put into System32: LoadLibraryExW then fails with
// ERROR_MOD_NOT_FOUND (126), and every framework call answers HRESULT_FROM_WIN32(126).

TEST(NoFramework, DiscoveryReportsTheMissingFrameworkAndListsNothing) {
  WindowsBackend backend("");
  EXPECT_TRUE(Varnik().GetFingerPrintUnits().empty());
  EXPECT_EQ(backend.log.Biometrics(),
            (std::vector<LogLine>{
                Error(kEnumerate + " WinBioEnumBiometricUnits failed: 0x8007007E"),
                Error("Biometrics::Varnik::GetFingerPrintUnits EXIT Return Value 0x8007007E")}));
}

TEST(NoFramework, IdentificationEndsAtOnceWithTheLoadError) {
  WindowsBackend backend("");
  EXPECT_EQ(IdentifyFinger().Identify(), F_INTERNAL);
  EXPECT_EQ(
      backend.log.IdentifyFinger(),
      (std::vector<LogLine>{Debug("Biometrics::IdentifyFinger::Identify ENTER"),
                            Error(kController + " WinBioOpenSession failed: 126"),
                            Debug("Biometrics::IdentifyFinger::Identify EXIT Return Value -2")}));
}

TEST(NoFramework, EveryFrameworkCallAnswersTheLoadErrorAndLeavesItAsTheLastError) {
  Windows::WindowsPlatform platform;
  constexpr HRESULT kModuleNotFound = static_cast<HRESULT>(0x8007007EU);
  WINBIO_SESSION_HANDLE session = 0;
  WINBIO_UNIT_SCHEMA* schemas = nullptr;
  SIZE_T count = 0;
  WINBIO_IDENTITY identity{};
  WINBIO_BIOMETRIC_SUBTYPE* subFactors = nullptr;
  WINBIO_UNIT_ID unitId = 0;
  WINBIO_BIOMETRIC_SUBTYPE subFactor = 0;
  WINBIO_REJECT_DETAIL rejectDetail = 0;
  struct Row {
    const char* name;
    HRESULT result;
  };
  const std::vector<Row> rows = {
      {"WinBioEnumBiometricUnits",
       platform.WinBioEnumBiometricUnits(WINBIO_TYPE_FINGERPRINT, &schemas, &count)},
      {"WinBioFree", platform.WinBioFree(&count)},
      {"WinBioOpenSession",
       platform.WinBioOpenSession(WINBIO_TYPE_FINGERPRINT, WINBIO_POOL_SYSTEM, WINBIO_FLAG_DEFAULT,
                                  nullptr, 0, nullptr, &session)},
      {"WinBioCloseSession", platform.WinBioCloseSession(1)},
      {"WinBioEnumEnrollments",
       platform.WinBioEnumEnrollments(1, 1, &identity, &subFactors, &count)},
      {"WinBioAcquireFocus", platform.WinBioAcquireFocus()},
      {"WinBioIdentify", platform.WinBioIdentify(1, &unitId, &identity, &subFactor, &rejectDetail)},
      {"WinBioReleaseFocus", platform.WinBioReleaseFocus()},
      {"WinBioCancel", platform.WinBioCancel(1)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.result, kModuleNotFound);
  }
  EXPECT_EQ(session, 0U);
  EXPECT_EQ(schemas, nullptr);
  ::SetLastError(ERROR_SUCCESS);
  static_cast<void>(platform.WinBioCancel(1));
  EXPECT_EQ(platform.GetLastError(), 126U);
}

// "name: outcome call code" for a check, or "name: outcome" for one that made no call.
std::string Seen(const ReadinessCheck& check) {
  const char* const outcomes[] = {"ok", "warning", "failed", "skipped"};
  std::string line = check.name + ": " + outcomes[static_cast<int>(check.outcome)];
  if (check.answer.kind != CodeKind::NONE) {
    line += " " + check.answer.call + " " + check.answer.text;
  }
  return line;
}

TEST(NoFramework, ReadinessNamesTheMissingFrameworkAndSkipsWhatNeedsIt) {
  WindowsBackend backend("");
  const ReadinessReport report = CheckReadiness();

  ASSERT_EQ(report.checks.size(), 7U);
  EXPECT_EQ(Seen(report.checks[0]), "framework: failed WinBioEnumBiometricUnits 0x8007007E");
  EXPECT_EQ(report.checks[0].cause, "the biometric framework is not installed");
  EXPECT_EQ(Seen(report.checks[1]), "fingerprint units: skipped");
  // The session and token services are Wine's own, which give any process the console user.
  EXPECT_EQ(report.checks[2].kind, CheckKind::CONSOLE_SESSION);
  EXPECT_EQ(report.checks[3].kind, CheckKind::USER_TOKEN);
  EXPECT_EQ(Seen(report.checks[4]), "console user's SID: ok GetLengthSid 28");
  EXPECT_EQ(report.consoleUser, std::optional<std::string>("S-1-5-21-0-0-0-1000"));
  EXPECT_EQ(Seen(report.checks[5]), "identification: skipped");
  EXPECT_EQ(Seen(report.checks[6]), "sensor focus: skipped");
  EXPECT_FALSE(report.IsReady());
  EXPECT_TRUE(backend.log.Biometrics().empty());
  EXPECT_TRUE(backend.log.IdentifyFinger().empty());
}

// --- The journal around the real backend ---------------------------------------------------------

// The journal's own work (its lock, its allocations) must not change what the caller reads next.
TEST(JournaledWindowsBackend, LeavesTheLastErrorThatTheCallSet) {
  Windows::WindowsPlatform platform;
  JournalingPlatform journaling(platform);
  ::SetLastError(ERROR_SUCCESS);
  EXPECT_EQ(journaling.CloseHandle(nullptr), FALSE);
  EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_EQ(journaling.GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  const std::vector<sim::JournalEntry> entries = journaling.Journal();
  ASSERT_EQ(entries.size(), 2U);
  EXPECT_EQ(entries[0].ToString(), "CloseHandle(null) -> 0");
  EXPECT_EQ(entries[1].ToString(), "GetLastError() -> 6");
}

}  // namespace
}  // namespace Biometrics::testing
