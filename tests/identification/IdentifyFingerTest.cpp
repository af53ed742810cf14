#include <biometrics/IdentifyFinger.h>
#include <biometrics/IdentifyStatus.h>

#include "support/SimulatedMachineTest.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace Biometrics::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::_;
using ::testing::AnyOf;
using ::testing::ElementsAre;

using Calls = std::vector<std::string>;
using Lines = std::vector<LogLine>;

constexpr WINBIO_UNIT_ID kUnit = 1;
constexpr WINBIO_BIOMETRIC_SUBTYPE kRightIndexFinger = 2;
const char* const kUser = "S-1-5-21-7-8-9-1001";

// Stands for the session handle in expected text: the handle is known only once the session is
// open, and is then taken from what the framework reported.
const char* const kSession = "<session>";

const char* const kEnter = "Biometrics::IdentifyFinger::Identify ENTER";
const char* const kWorkerSessionLine =
    "Biometrics::KestIdentifyThread WinBioIdentify: Session Handle: <session>";
const char* const kMatchSuccess = "Biometrics::KestIdentifyThread WinBioIdentify: match success ";

std::string ExitLine(const std::string& returned) {
  return "Biometrics::IdentifyFinger::Identify EXIT Return Value " + returned;
}

std::string ExitStatusLine(const std::string& exitCode) {
  return "Biometrics::IdentifyFinger::KestIdentify Thread exit status: " + exitCode;
}

// Every call of one ordinary identification, in the order the journal keeps them (as they return).
const Calls kIdentification = {"WinBioOpenSession", "CreateThread",       "WinBioAcquireFocus",
                               "WinBioIdentify",    "WinBioReleaseFocus", "WaitForSingleObject",
                               "GetExitCodeThread", "CloseHandle",        "WinBioCloseSession"};

// The calls Identify itself makes, on the host thread, as opposed to the worker's.
const Calls kControllerCalls = {"WinBioOpenSession", "CreateThread", "WaitForSingleObject",
                                "GetExitCodeThread", "WinBioCancel", "CloseHandle",
                                "WinBioCloseSession"};

std::string WithSession(std::string text, const std::string& session) {
  const std::string marker = kSession;
  for (std::size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at)) {
    text.replace(at, marker.size(), session);
    at += session.size();
  }
  return text;
}

Lines WithSession(Lines lines, const std::string& session) {
  for (LogLine& line : lines) {
    line.text = WithSession(line.text, session);
  }
  return lines;
}

sim::Touch TouchOf(sim::TouchKind kind) {
  sim::Touch touch;
  touch.kind = kind;
  return touch;
}

sim::Fault FaultOf(const char* call, std::int64_t result, DWORD lastError = 0) {
  sim::Fault fault;
  fault.call = call;
  fault.result = result;
  fault.lastError = lastError;
  return fault;
}

// A machine with one fingerprint unit on which the console user has enrolled a finger, so that a
// plain touch identifies.
class IdentifyFingerTest : public SimulatedMachineTest {
 protected:
  IdentifyFingerTest() {
    sim::UnitDescription unit;
    unit.unitId = kUnit;
    unit.manufacturer = L"Synaptics";
    unit.model = L"FS7600";
    machine.AddUnit(unit);
    machine.SetConsoleUser(kUser);
    machine.Enroll(kUnit, kUser, {kRightIndexFinger});
  }

  // The handle the framework stored for the first session opened since the journal was cleared.
  [[nodiscard]] std::optional<std::string> FindOpenedSession() const {
    for (const sim::JournalEntry& entry : machine.Journal()) {
      if (entry.call != "WinBioOpenSession") {
        continue;
      }
      for (const std::string& output : entry.outputs) {
        if (output.rfind("session=", 0) == 0) {
          return output.substr(8);
        }
      }
    }
    return std::nullopt;
  }

  [[nodiscard]] std::string OpenedSession() const {
    const std::optional<std::string> session = FindOpenedSession();
    if (!session) {
      ADD_FAILURE() << "no session opened:\n" << machine.JournalText();
    }
    return session.value_or("?");
  }

  // The journal's call names, except the last-error reads.
  [[nodiscard]] Calls CallsMade() const {
    Calls calls;
    for (const std::string& name : machine.CallNames()) {
      if (name != "GetLastError") {
        calls.push_back(name);
      }
    }
    return calls;
  }

  [[nodiscard]] Calls CallsAmong(const Calls& wanted) const {
    Calls calls;
    for (const std::string& name : machine.CallNames()) {
      for (const std::string& candidate : wanted) {
        if (name == candidate) {
          calls.push_back(name);
        }
      }
    }
    return calls;
  }

  // The arguments of each call of that name, in order.
  [[nodiscard]] std::vector<Calls> ArgumentsOf(const std::string& call) const {
    std::vector<Calls> arguments;
    for (const sim::JournalEntry& entry : machine.Journal()) {
      if (entry.call == call) {
        arguments.push_back(entry.arguments);
      }
    }
    return arguments;
  }

  // The lines that Identify logs on the host thread, and those the worker logs on its own.
  [[nodiscard]] Lines ControllerLines() const {
    return LinesStartingWith("Biometrics::IdentifyFinger::");
  }
  [[nodiscard]] Lines WorkerLines() const {
    return LinesStartingWith("Biometrics::KestIdentifyThread");
  }

 private:
  [[nodiscard]] Lines LinesStartingWith(const std::string& prefix) const {
    Lines lines;
    for (const LogLine& line : log.IdentifyFinger()) {
      if (line.text.rfind(prefix, 0) == 0) {
        lines.push_back(line);
      }
    }
    return lines;
  }
};

// --- How the worker's outcome reaches the host ---------------------------------------------------

struct OutcomeRow {
  std::string name;
  std::vector<sim::Touch> touches;
  std::vector<sim::Fault> faults;
  bool focusGranted;
  IdentifyStatus status;
  Lines workerLines;
  std::string exitCode;  // as the controller logs it
  std::string returned;  // as the exit message shows it
  Calls calls;
};

void PrintTo(const OutcomeRow& row, std::ostream* out) { *out << row.name; }

std::vector<OutcomeRow> OutcomeRows() {
  const sim::Touch finger = TouchOf(sim::TouchKind::Finger);
  const Calls withoutIdentify = {"WinBioOpenSession",   "CreateThread",      "WinBioAcquireFocus",
                                 "WaitForSingleObject", "GetExitCodeThread", "CloseHandle",
                                 "WinBioCloseSession"};
  return {
      {"Match",
       {finger},
       {},
       true,
       F_SUCCESS,
       {Debug(kWorkerSessionLine), Debug(kMatchSuccess)},
       "0",
       "0",
       kIdentification},
      {"MatchWithPositiveSuccessCode",
       {finger},
       {FaultOf("WinBioIdentify", S_FALSE)},
       true,
       F_SUCCESS,
       {Debug(kWorkerSessionLine), Debug(kMatchSuccess)},
       "0",
       "0",
       kIdentification},
      {"UnknownFinger",
       {TouchOf(sim::TouchKind::UnknownFinger)},
       {},
       true,
       F_UNKNOWN_ID,
       {Debug(kWorkerSessionLine),
        Debug("Biometrics::KestIdentifyThread WinBioIdentify: Match FAILED: WINBIO_E_UNKNOWN_ID "
              "hres = 0x80098003\n")},
       "4294967292",
       "-4",
       kIdentification},
      {"BadCapture",
       {TouchOf(sim::TouchKind::BadCapture)},
       {},
       true,
       F_RETRY,
       {Debug(kWorkerSessionLine),
        Debug("Biometrics::KestIdentifyThread WinBioIdentify: Match FAILED: WINBIO_E_BAD_CAPTURE "
              "hres = 0x80098008\n")},
       "4294967293",
       "-3",
       kIdentification},
      {"CanceledByTheFramework",
       {},
       {FaultOf("WinBioIdentify", WINBIO_E_CANCELED)},
       true,
       F_CANCELED,
       {Debug(kWorkerSessionLine),
        Debug("Biometrics::KestIdentifyThread WinBioIdentify: Match Canceled: WINBIO_E_CANCELED "
              "Session Handle: <session> hres = 0x80098004\n")},
       "4294967291",
       "-5",
       kIdentification},
      {"OtherFailureCode",
       {},
       {FaultOf("WinBioIdentify", E_OUTOFMEMORY)},
       true,
       F_INTERNAL,
       {Debug(kWorkerSessionLine),
        Debug("Biometrics::KestIdentifyThread WinBioIdentify: match FAILED: hres = 0x8007000E\n")},
       "4294967294",
       "-2",
       kIdentification},
      {"FocusRefused",
       {finger},
       {},
       false,
       F_INTERNAL,
       {Error("Biometrics::KestIdentifyThread WinBioAcquireFocus: Access Denied ")},
       "4294967294",
       "-2",
       withoutIdentify},
      // E_HANDLE differs from E_ACCESSDENIED in the last bit only: only the exact code stops.
      {"FocusFailsWithAnotherCode",
       {finger},
       {FaultOf("WinBioAcquireFocus", E_HANDLE)},
       true,
       F_SUCCESS,
       {Debug(kWorkerSessionLine), Debug(kMatchSuccess)},
       "0",
       "0",
       kIdentification},
  };
}

class WorkerOutcomeTest : public IdentifyFingerTest,
                          public ::testing::WithParamInterface<OutcomeRow> {};

TEST_P(WorkerOutcomeTest, ReachesTheHostAsStatusAndMessages) {
  const OutcomeRow& row = GetParam();
  machine.SetFocusGranted(row.focusGranted);
  for (const sim::Touch& touch : row.touches) {
    machine.AddTouch(touch);
  }
  for (const sim::Fault& fault : row.faults) {
    machine.AddFault(fault);
  }

  IdentifyFinger identification;
  EXPECT_EQ(identification.Identify(), row.status);

  const std::string session = OpenedSession();
  Lines expected = {Debug(kEnter)};
  for (const LogLine& line : WithSession(row.workerLines, session)) {
    expected.push_back(line);
  }
  expected.push_back(Debug(ExitStatusLine(row.exitCode)));
  expected.push_back(Debug(ExitLine(row.returned)));
  EXPECT_EQ(log.IdentifyFinger(), expected);
  EXPECT_TRUE(log.Biometrics().empty());

  EXPECT_EQ(CallsMade(), row.calls);
  EXPECT_THAT(ArgumentsOf("WinBioOpenSession"),
              ElementsAre(Calls{"8", "1", "0", "null", "0", "null", "out"}));
  EXPECT_THAT(ArgumentsOf("WaitForSingleObject"), ElementsAre(ElementsAre(_, "60000")));
  EXPECT_THAT(ArgumentsOf("WinBioCloseSession"), ElementsAre(Calls{session}));
  if (row.focusGranted) {
    EXPECT_THAT(ArgumentsOf("WinBioIdentify"),
                ElementsAre(Calls{session, "out", "out", "out", "out"}));
  }
}

INSTANTIATE_TEST_SUITE_P(Identification, WorkerOutcomeTest, ::testing::ValuesIn(OutcomeRows()),
                         [](const ::testing::TestParamInfo<OutcomeRow>& info) {
                           return info.param.name;
                         });

// --- The controller's own failures ---------------------------------------------------------------

struct ControllerFailureRow {
  std::string name;
  std::vector<sim::Touch> touches;
  sim::Fault fault;
  Lines lines;
  Calls calls;
};

void PrintTo(const ControllerFailureRow& row, std::ostream* out) { *out << row.name; }

std::vector<ControllerFailureRow> ControllerFailureRows() {
  return {
      // The message carries the last error, not the HRESULT (which would read 0x800706BA).
      {"SessionDoesNotOpen",
       {},
       FaultOf("WinBioOpenSession", static_cast<HRESULT>(0x800706BAU), 1722),
       {Debug(kEnter),
        Error("Biometrics::IdentifyFinger::KestIdentify WinBioOpenSession failed: 1722"),
        Debug(ExitLine("-2"))},
       {"WinBioOpenSession"}},
      {"ThreadNotCreated",
       {},
       FaultOf("CreateThread", 0, ERROR_NOT_ENOUGH_MEMORY),
       {Debug(kEnter), Error("Biometrics::IdentifyFinger::KestIdentify CreateThread failed: 8"),
        Debug(ExitLine("-2"))},
       {"WinBioOpenSession", "CreateThread", "WinBioCloseSession"}},
      {"ExitCodeUnreadable",
       {TouchOf(sim::TouchKind::Finger)},
       FaultOf("GetExitCodeThread", FALSE, ERROR_INVALID_HANDLE),
       {Debug(kEnter), Debug(kWorkerSessionLine), Debug(kMatchSuccess),
        Error("Biometrics::IdentifyFinger::KestIdentify GetExitCodeThread failed: 6"),
        Debug(ExitLine("-2"))},
       kIdentification},
  };
}

class ControllerFailureTest : public IdentifyFingerTest,
                              public ::testing::WithParamInterface<ControllerFailureRow> {};

TEST_P(ControllerFailureTest, IsInternalAndReleasesWhatWasObtained) {
  const ControllerFailureRow& row = GetParam();
  for (const sim::Touch& touch : row.touches) {
    machine.AddTouch(touch);
  }
  machine.AddFault(row.fault);

  IdentifyFinger identification;
  EXPECT_EQ(identification.Identify(), F_INTERNAL);

  EXPECT_EQ(log.IdentifyFinger(), WithSession(row.lines, FindOpenedSession().value_or("")));
  EXPECT_EQ(CallsMade(), row.calls);
  EXPECT_EQ(machine.GetLedger(), sim::Ledger{}) << machine.GetLedger().ToString();
}

INSTANTIATE_TEST_SUITE_P(Identification, ControllerFailureTest,
                         ::testing::ValuesIn(ControllerFailureRows()),
                         [](const ::testing::TestParamInfo<ControllerFailureRow>& info) {
                           return info.param.name;
                         });

// A failed open leaves the framework's out-value untouched, and so the controller's handle too.
TEST_F(IdentifyFingerTest, FailedOpenKeepsTheLatestSessionHandleForCancel) {
  machine.AddTouch(TouchOf(sim::TouchKind::Finger));
  machine.AddFault([] {
    sim::Fault fault = FaultOf("WinBioOpenSession", E_FAIL, 31);
    fault.nth = 2;
    return fault;
  }());
  IdentifyFinger identification;
  ASSERT_EQ(identification.Identify(), F_SUCCESS);
  const std::string session = OpenedSession();
  ASSERT_EQ(identification.Identify(), F_INTERNAL);

  identification.Cancel();

  EXPECT_THAT(
      ControllerLines(),
      ElementsAre(
          _, _, _, Debug(kEnter),
          Error("Biometrics::IdentifyFinger::KestIdentify WinBioOpenSession failed: 31"),
          Debug(ExitLine("-2")),
          Warn("Biometrics::IdentifyFinger::Cancel WinBioCancel: Session Handle: " + session)));
  EXPECT_THAT(ArgumentsOf("WinBioCancel"), ElementsAre(Calls{session}));
}

// What a worker logs when the controller stopped waiting for it and cancelled its session. The
// cancel (or the close) ends its identify; only if the worker was so slow that its identify started
// after the session had been closed does the framework refuse the handle instead.
::testing::Matcher<Lines> OrphanedWorkerLines(const std::string& session) {
  return ElementsAre(
      Debug(WithSession(kWorkerSessionLine, session)),
      AnyOf(Debug(WithSession("Biometrics::KestIdentifyThread WinBioIdentify: Match Canceled: "
                              "WINBIO_E_CANCELED Session Handle: <session> hres = 0x80098004\n",
                              session)),
            Debug("Biometrics::KestIdentifyThread WinBioIdentify: match FAILED: hres = "
                  "0x80070006\n")));
}

// --- Waits that do not end with the worker
// ---------------------------------------------------------

TEST_F(IdentifyFingerTest, FailedWaitCancelsAndClosesWhileTheWorkerEndsByItself) {
  machine.AddFault(FaultOf("WaitForSingleObject", WAIT_FAILED, ERROR_INVALID_HANDLE));

  IdentifyFinger identification;
  EXPECT_EQ(identification.Identify(), F_INTERNAL);
  ASSERT_TRUE(machine.WaitForThreadsToEnd(10s)) << machine.GetLedger().ToString();

  const std::string session = OpenedSession();
  EXPECT_EQ(ControllerLines(),
            (Lines{Debug(kEnter),
                   Error("Biometrics::IdentifyFinger::KestIdentify WaitForSingleObject failed: 6\n"
                         " Cancel: Session Handle: " +
                         session),
                   Debug(ExitLine("-2"))}));
  EXPECT_EQ(CallsAmong(kControllerCalls),
            (Calls{"WinBioOpenSession", "CreateThread", "WaitForSingleObject", "WinBioCancel",
                   "CloseHandle", "WinBioCloseSession"}));
  EXPECT_THAT(ArgumentsOf("WinBioCancel"), ElementsAre(Calls{session}));
  EXPECT_THAT(WorkerLines(), OrphanedWorkerLines(session));
  EXPECT_EQ(machine.GetLedger(), sim::Ledger{}) << machine.GetLedger().ToString();
}

TEST_F(IdentifyFingerTest, NobodyTouchingTimesOutAfterSixtySecondsAndTheWorkerEndsByItself) {
  IdentifyFinger identification;
  std::optional<IdentifyStatus> status;
  std::thread host([&] { status = identification.Identify(); });
  // Only once the worker is blocked in the framework does the clock run fast, so the 60 000 ms
  // pass while a real identify is pending.
  const bool pending = machine.WaitForPendingIdentify(10s);
  machine.SetClockScale(0.001);
  host.join();
  ASSERT_TRUE(pending);
  EXPECT_EQ(status, F_TIMEOUT);
  ASSERT_TRUE(machine.WaitForThreadsToEnd(10s)) << machine.GetLedger().ToString();

  const std::string session = OpenedSession();
  EXPECT_EQ(
      ControllerLines(),
      (Lines{Debug(kEnter),
             Warn("Biometrics::IdentifyFinger::KestIdentify Timeout: Cancel Session: Handle: " +
                  session),
             Debug(ExitLine("-1"))}));
  EXPECT_EQ(CallsAmong(kControllerCalls),
            (Calls{"WinBioOpenSession", "CreateThread", "WaitForSingleObject", "WinBioCancel",
                   "CloseHandle", "WinBioCloseSession"}));
  EXPECT_THAT(ArgumentsOf("WaitForSingleObject"), ElementsAre(ElementsAre(_, "60000")));
  EXPECT_THAT(ArgumentsOf("WinBioCancel"), ElementsAre(Calls{session}));
  EXPECT_EQ(WorkerLines(),
            WithSession(Lines{Debug(kWorkerSessionLine),
                              Debug("Biometrics::KestIdentifyThread WinBioIdentify: Match "
                                    "Canceled: WINBIO_E_CANCELED Session Handle: <session> hres = "
                                    "0x80098004\n")},
                        session));
  EXPECT_EQ(machine.GetLedger(), sim::Ledger{}) << machine.GetLedger().ToString();
}

// --- Cancel
// ----------------------------------------------------------------------------------------

TEST_F(IdentifyFingerTest, CancelFromAnotherThreadEndsThePendingIdentification) {
  IdentifyFinger identification;
  std::optional<IdentifyStatus> status;
  std::thread host([&] { status = identification.Identify(); });
  const bool pending = machine.WaitForPendingIdentify(10s);
  identification.Cancel();
  host.join();
  ASSERT_TRUE(pending);

  EXPECT_EQ(status, F_CANCELED);
  const std::string session = OpenedSession();
  EXPECT_EQ(
      log.IdentifyFinger(),
      WithSession(Lines{Debug(kEnter), Debug(kWorkerSessionLine),
                        Warn("Biometrics::IdentifyFinger::Cancel WinBioCancel: Session Handle: "
                             "<session>"),
                        Debug("Biometrics::KestIdentifyThread WinBioIdentify: Match Canceled: "
                              "WINBIO_E_CANCELED Session Handle: <session> hres = 0x80098004\n"),
                        Debug(ExitStatusLine("4294967291")), Debug(ExitLine("-5"))},
                  session));
  EXPECT_EQ(CallsMade(),
            (Calls{"WinBioOpenSession", "CreateThread", "WinBioAcquireFocus", "WinBioCancel",
                   "WinBioIdentify", "WinBioReleaseFocus", "WaitForSingleObject",
                   "GetExitCodeThread", "CloseHandle", "WinBioCloseSession"}));
  EXPECT_THAT(ArgumentsOf("WinBioCancel"), ElementsAre(Calls{session}));
}

TEST_F(IdentifyFingerTest, CancelOnANewControllerCancelsSessionZeroAndNothingElse) {
  IdentifyFinger identification;
  identification.Cancel();

  EXPECT_EQ(log.IdentifyFinger(),
            (Lines{Warn("Biometrics::IdentifyFinger::Cancel WinBioCancel: Session Handle: 0")}));
  EXPECT_EQ(CallsMade(), (Calls{"WinBioCancel"}));
  EXPECT_THAT(ArgumentsOf("WinBioCancel"), ElementsAre(Calls{"0"}));
}

TEST_F(IdentifyFingerTest, CancelAfterIdentifyReturnedLeavesTheNextIdentificationAlone) {
  machine.AddTouch(TouchOf(sim::TouchKind::Finger));
  machine.AddTouch(TouchOf(sim::TouchKind::Finger));
  IdentifyFinger identification;
  ASSERT_EQ(identification.Identify(), F_SUCCESS);
  const std::string closed = OpenedSession();
  machine.ClearJournal();

  identification.Cancel();
  EXPECT_EQ(identification.Identify(), F_SUCCESS);

  const std::string next = OpenedSession();
  const Lines run = {Debug(kEnter), Debug(kWorkerSessionLine), Debug(kMatchSuccess),
                     Debug(ExitStatusLine("0")), Debug(ExitLine("0"))};
  Lines expected = WithSession(run, closed);
  expected.push_back(
      Warn("Biometrics::IdentifyFinger::Cancel WinBioCancel: Session Handle: " + closed));
  for (const LogLine& line : WithSession(run, next)) {
    expected.push_back(line);
  }
  EXPECT_EQ(log.IdentifyFinger(), expected);
  Calls calls = {"WinBioCancel"};
  calls.insert(calls.end(), kIdentification.begin(), kIdentification.end());
  EXPECT_EQ(CallsMade(), calls);
  EXPECT_THAT(ArgumentsOf("WinBioCancel"), ElementsAre(Calls{closed}));
}

}  // namespace
}  // namespace Biometrics::testing
