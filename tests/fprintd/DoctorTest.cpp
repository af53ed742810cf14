// The readiness check on fprintd: the system bus, fprintd, its devices, logind's console user,
// polkit's answer and the enrollments, each row as the real stack answers it.
#include "platform/Platform.h"
#include "platform/fprintd/FprintdPlatform.h"
#include "support/FprintdStack.h"

#include <biometrics/Readiness.h>

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace Biometrics::testing {
namespace {

// One row as the report has it: every field that a reader or a program sees.
std::string RowText(const ReadinessCheck& check) {
  std::string text = std::string(CheckKindName(check.kind)) + " | " + check.name + " | " +
                     CheckOutcomeName(check.outcome) + " | " + CodeKindName(check.answer.kind);
  if (check.answer.kind != CodeKind::NONE) {
    text += " " + check.answer.call + " " + check.answer.text;
  }
  if (!check.answer.asHResult.empty()) {
    text += " (" + check.answer.asHResult + ")";
  }
  text += " | " + check.cause;
  if (!check.remedy.empty()) {
    text += " -> " + check.remedy;
  }
  return text;
}

std::vector<std::string> Rows(const ReadinessReport& report) {
  std::vector<std::string> rows;
  for (const ReadinessCheck& check : report.checks) {
    rows.push_back(RowText(check));
  }
  return rows;
}

// The rows every case shares, and those that differ from one to the next.
const std::string kBackend =
    "backend | backend | ok | none | fprintd (net.reactivated.Fprint on the system bus) and logind";
const std::string kFprintdRunning =
    "backend | fprintd | ok | none | fprintd is running (net.reactivated.Fprint is on the system "
    "bus)";
const std::string kFramework =
    "framework | framework | ok | hresult WinBioEnumBiometricUnits 0x0 | the biometric framework "
    "answers";
const std::string kOneUnit =
    "units | fingerprint units | ok | hresult WinBioEnumBiometricUnits 0x0 | 1 fingerprint unit: 1";
const std::string kSession =
    "console_session | console session | ok | value WTSGetActiveConsoleSessionId 1 | session 1 is "
    "attached to the physical console";
const std::string kToken =
    "user_token | console user's token | ok | value WTSQueryUserToken 1 | the process may read the "
    "console user's token";
const std::string kRoot =
    "user_sid | console user's SID | ok | value GetLengthSid 16 | the console user is S-1-22-1-0";
const std::string kIdentification =
    "identification | identification | ok | value WaitForSingleObject 0 | a session opens and a "
    "worker thread starts and ends, as an identification needs";
const std::string kFocus =
    "focus | sensor focus | ok | hresult WinBioAcquireFocus 0x0 | the focus was taken and given "
    "back";
const std::string kPolkitRemedy =
    "add a polkit rule that grants this process's user net.reactivated.fprint.device.verify, and "
    "net.reactivated.fprint.device.setusername when it asks for a user other than itself "
    "(docs/linux.md has one)";

std::string BusRow(const std::string& address) {
  return "backend | system bus | ok | none | the system bus answers at " + address;
}

struct DoctorRow {
  const char* name;
  std::function<void(FprintdStack&)> arrange;
  bool ready;
  std::vector<std::string> rows;  // "{bus}" stands for the stack's bus row
};

void PrintTo(const DoctorRow& row, std::ostream* out) { *out << row.name; }

class FprintdDoctor : public ::testing::TestWithParam<DoctorRow> {};

TEST_P(FprintdDoctor, EachRowSaysWhatTheLinuxStackAnswered) {
  const DoctorRow& row = GetParam();
  FprintdStack stack;
  const ScopedSystemBus bus(stack.BusAddress());
  row.arrange(stack);
  fprintd::FprintdPlatform platform;
  const ScopedPlatformOverride scope(platform);
  const ReadinessReport report = CheckReadiness();
  std::vector<std::string> expected = row.rows;
  for (std::string& line : expected) {
    if (line == "{bus}") {
      line = BusRow("unix:path=" + stack.Directory() + "/system_bus_socket");
    }
  }
  EXPECT_EQ(Rows(report), expected);
  EXPECT_EQ(report.IsReady(), row.ready);
  const fprintd::FprintdPlatform::Holdings held = platform.Holding();
  EXPECT_EQ(held.sessions + held.arrays + held.handles, 0U);
}

void EnrollTheConsoleUser(FprintdStack& stack) {
  stack.Enroll(FprintdStack::UserA, "right-index-finger");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FprintdDoctor,
    ::testing::Values(
        DoctorRow{
            "Ready",
            EnrollTheConsoleUser,
            true,
            {kBackend, "{bus}", kFprintdRunning, kFramework, kOneUnit, kSession, kToken, kRoot,
             "unit | unit 1 | ok | hresult WinBioEnumEnrollments 0x0 | enrolled: right index "
             "finger",
             kIdentification, kFocus}},
        DoctorRow{"NoConsoleUser",
                  [](FprintdStack& stack) {
                    EnrollTheConsoleUser(stack);
                    stack.SetConsoleUser(std::nullopt);
                  },
                  false,
                  {kBackend, "{bus}", kFprintdRunning, kFramework, kOneUnit,
                   "console_session | console session | failed | value "
                   "WTSGetActiveConsoleSessionId 4294967295 | logind has no active session on "
                   "seat0 (0xFFFFFFFF): the enrollment check has no user to ask about -> log in at "
                   "the machine's own screen and keyboard (seat0); a remote login such as SSH does "
                   "not count",
                   "user_token | console user's token | skipped | none | needs the console "
                   "session, which failed",
                   "user_sid | console user's SID | skipped | none | needs the console user's "
                   "token, which failed",
                   "unit | unit 1 | skipped | hresult WinBioOpenSession 0x0 | the enrollments were "
                   "not asked for: the console user is not known",
                   kIdentification, kFocus}},
        DoctorRow{
            "PolkitRefusing",
            [](FprintdStack& stack) {
              EnrollTheConsoleUser(stack);
              stack.SetPolkit(false);
            },
            false,
            {kBackend, "{bus}", kFprintdRunning, kFramework, kOneUnit, kSession, kToken, kRoot,
             "unit | unit 1 | failed | hresult WinBioEnumEnrollments 0x80070005 | polkit "
             "does not allow this process to ask fprintd: discovery marks this unit not "
             "enrolled -> " +
                 kPolkitRemedy,
             kIdentification,
             "focus | sensor focus | failed | hresult WinBioAcquireFocus 0x80070005 | polkit "
             "does not allow this process to verify fingers "
             "(net.reactivated.fprint.device.verify): an identification would end with "
             "F_INTERNAL at once -> " +
                 kPolkitRemedy}},
        DoctorRow{
            "NoEnrollments",
            [](FprintdStack& /*stack*/) {},
            true,
            {kBackend, "{bus}", kFprintdRunning, kFramework, kOneUnit, kSession, kToken, kRoot,
             "unit | unit 1 | warning | hresult WinBioEnumEnrollments 0x80098003 | nothing "
             "enrolled for this user on this unit -> enroll a finger of this user on this "
             "device: fprintd-enroll as the user, or fprintd-enroll -f right-index-finger "
             "USER as root",
             kIdentification, kFocus}},
        DoctorRow{"FprintdStopped",
                  [](FprintdStack& stack) {
                    EnrollTheConsoleUser(stack);
                    stack.StopFprintd();
                  },
                  false,
                  {kBackend, "{bus}",
                   "backend | fprintd | failed | none | fprintd is installed, but it is not "
                   "running and this system bus cannot start it: every framework call fails -> "
                   "start it (systemctl start fprintd), or make the system bus read its "
                   "activation file (net.reactivated.Fprint.service)",
                   "framework | framework | skipped | none | needs fprintd, which failed",
                   "units | fingerprint units | skipped | none | needs the framework, which failed",
                   kSession, kToken, kRoot,
                   "identification | identification | skipped | none | needs the framework, which "
                   "failed",
                   "focus | sensor focus | skipped | none | needs the framework, which failed"}}),
    [](const ::testing::TestParamInfo<DoctorRow>& info) { return std::string(info.param.name); });

TEST(FprintdDoctorWithoutABus, TheBusRowFailsAndEverythingThatNeedsItIsSkipped) {
  const std::string address = "unix:path=/nonexistent/biometrics-doctor/system_bus_socket";
  const ScopedSystemBus bus(address);
  fprintd::FprintdPlatform platform;
  const ScopedPlatformOverride scope(platform);
  const ReadinessReport report = CheckReadiness();
  EXPECT_EQ(Rows(report),
            (std::vector<std::string>{
                kBackend,
                "backend | system bus | failed | none | no system bus answers at " + address +
                    ": neither fprintd nor logind can be asked -> start the system bus (systemctl "
                    "start dbus), or set DBUS_SYSTEM_BUS_ADDRESS to its address; for a simulated "
                    "machine give --demo (BIOMETRICS_DEMO=1) or --scenario FILE",
                "backend | fprintd | skipped | none | needs the system bus, which failed",
                "framework | framework | skipped | none | needs the system bus, which failed",
                "units | fingerprint units | skipped | none | needs the framework, which failed",
                "console_session | console session | skipped | none | needs the system bus, which "
                "failed",
                "user_token | console user's token | skipped | none | needs the system bus, which "
                "failed",
                "user_sid | console user's SID | skipped | none | needs the system bus, which "
                "failed",
                "identification | identification | skipped | none | needs the framework, which "
                "failed",
                "focus | sensor focus | skipped | none | needs the framework, which failed"}));
  EXPECT_FALSE(report.IsReady());
}

}  // namespace
}  // namespace Biometrics::testing
