#include <biometrics/Identification.h>
#include <biometrics/IdentifyFinger.h>
#include <biometrics/IdentifyStatus.h>

#include "platform/Platform.h"
#include "support/SimulatedMachineTest.h"

#include <log4cxx/logger.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace Biometrics::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::_;
using ::testing::AnyOf;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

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

// One step of an identification as it happened: a line logged, or a platform call that returned.
struct Step {
  Step(LogLine logged) : line(std::move(logged)) {}  // NOLINT(google-explicit-constructor)
  Step(const char* name) : call(name) {}             // NOLINT(google-explicit-constructor)
  Step(std::string name) : call(std::move(name)) {}  // NOLINT(google-explicit-constructor)

  std::optional<LogLine> line;
  std::string call;

  friend bool operator==(const Step& left, const Step& right) {
    return left.line == right.line && left.call == right.call;
  }
};
using Story = std::vector<Step>;

void PrintTo(const Step& step, std::ostream* out) {
  if (step.line) {
    PrintTo(*step.line, out);
  } else {
    *out << "call " << step.call;
  }
}

Story WithSession(Story story, const std::string& session) {
  for (Step& step : story) {
    if (step.line) {
      step.line->text = WithSession(step.line->text, session);
    }
  }
  return story;
}

Story Concatenated(std::initializer_list<Story> parts) {
  Story story;
  for (const Story& part : parts) {
    story.insert(story.end(), part.begin(), part.end());
  }
  return story;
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

  // The lines and the calls (all but the last-error reads, or those named, made after the
  // journal's sequence `since`) as one story, in the order they happened: a line comes after each
  // call that had returned when it was written, and before the others.
  [[nodiscard]] Story StoryOf(const Lines& lines, const std::optional<Calls>& calls = std::nullopt,
                              std::uint64_t since = 0) const {
    Story story;
    auto line = lines.begin();
    const auto linesBefore = [&](std::uint64_t sequence) {
      for (; line != lines.end() && line->position < sequence; ++line) {
        story.emplace_back(*line);
      }
    };
    for (const sim::JournalEntry& entry : machine.Journal()) {
      linesBefore(entry.sequence);
      const bool wanted = calls
                              ? std::find(calls->begin(), calls->end(), entry.call) != calls->end()
                              : entry.call != "GetLastError";
      if (wanted && entry.sequence > since) {
        story.emplace_back(entry.call);
      }
    }
    linesBefore(UINT64_MAX);
    return story;
  }
  // What Identify itself did on the host thread, as opposed to the worker.
  [[nodiscard]] Story ControllerStory(std::uint64_t since = 0) const {
    return StoryOf(ControllerLines(), kControllerCalls, since);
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
  bool systemAccount;  // only the system account is given the focus
  IdentifyStatus status;
  Story worker;          // what the worker logs and calls, in order
  std::string exitCode;  // as the controller logs it
  std::string returned;  // as the exit message shows it
};

void PrintTo(const OutcomeRow& row, std::ostream* out) { *out << row.name; }

// The worker's story when it identifies: the focus, its session, the identify and its outcome.
Story Identifies(const LogLine& outcome) {
  return {"WinBioAcquireFocus", Debug(kWorkerSessionLine), "WinBioIdentify", outcome,
          "WinBioReleaseFocus"};
}

std::vector<OutcomeRow> OutcomeRows() {
  const sim::Touch finger = TouchOf(sim::TouchKind::Finger);
  return {
      {"Match", {finger}, {}, true, F_SUCCESS, Identifies(Debug(kMatchSuccess)), "0", "0"},
      {"MatchWithPositiveSuccessCode",
       {finger},
       {FaultOf("WinBioIdentify", S_FALSE)},
       true,
       F_SUCCESS,
       Identifies(Debug(kMatchSuccess)),
       "0",
       "0"},
      {"UnknownFinger",
       {TouchOf(sim::TouchKind::UnknownFinger)},
       {},
       true,
       F_UNKNOWN_ID,
       Identifies(Debug("Biometrics::KestIdentifyThread WinBioIdentify: Match FAILED: "
                        "WINBIO_E_UNKNOWN_ID hres = 0x80098003\n")),
       "4294967292",
       "-4"},
      {"BadCapture",
       {TouchOf(sim::TouchKind::BadCapture)},
       {},
       true,
       F_RETRY,
       Identifies(Debug("Biometrics::KestIdentifyThread WinBioIdentify: Match FAILED: "
                        "WINBIO_E_BAD_CAPTURE hres = 0x80098008\n")),
       "4294967293",
       "-3"},
      {"CanceledByTheFramework",
       {},
       {FaultOf("WinBioIdentify", WINBIO_E_CANCELED)},
       true,
       F_CANCELED,
       Identifies(Debug("Biometrics::KestIdentifyThread WinBioIdentify: Match Canceled: "
                        "WINBIO_E_CANCELED Session Handle: <session> hres = 0x80098004\n")),
       "4294967291",
       "-5"},
      {"OtherFailureCode",
       {},
       {FaultOf("WinBioIdentify", E_OUTOFMEMORY)},
       true,
       F_INTERNAL,
       Identifies(Debug(
           "Biometrics::KestIdentifyThread WinBioIdentify: match FAILED: hres = 0x8007000E\n")),
       "4294967294",
       "-2"},
      {"AnOrdinaryAccountIsRefusedTheFocus",
       {finger},
       {},
       false,
       F_INTERNAL,
       {"WinBioAcquireFocus",
        Error("Biometrics::KestIdentifyThread WinBioAcquireFocus: Access Denied ")},
       "4294967294",
       "-2"},
      // E_HANDLE differs from E_ACCESSDENIED in the last bit only: only the exact code stops.
      {"FocusFailsWithAnotherCode",
       {finger},
       {FaultOf("WinBioAcquireFocus", E_HANDLE)},
       true,
       F_SUCCESS,
       Identifies(Debug(kMatchSuccess)),
       "0",
       "0"},
  };
}

class WorkerOutcomeTest : public IdentifyFingerTest,
                          public ::testing::WithParamInterface<OutcomeRow> {};

TEST_P(WorkerOutcomeTest, ReachesTheHostAsStatusAndMessages) {
  const OutcomeRow& row = GetParam();
  machine.SetSystemAccount(row.systemAccount);
  for (const sim::Touch& touch : row.touches) {
    machine.AddTouch(touch);
  }
  for (const sim::Fault& fault : row.faults) {
    machine.AddFault(fault);
  }

  IdentifyFinger identification;
  EXPECT_EQ(identification.Identify(), row.status);

  // The session is open before the worker starts, and logged only once it is; the exit status
  // only once it is read; the exit message only once the session is closed.
  const std::string session = OpenedSession();
  EXPECT_EQ(StoryOf(log.IdentifyFinger()),
            WithSession(Concatenated({{Debug(kEnter), "WinBioOpenSession", "CreateThread"},
                                      row.worker,
                                      {"WaitForSingleObject", "GetExitCodeThread",
                                       Debug(ExitStatusLine(row.exitCode)), "CloseHandle",
                                       "WinBioCloseSession", Debug(ExitLine(row.returned))}}),
                        session));
  EXPECT_TRUE(log.Biometrics().empty());

  EXPECT_THAT(ArgumentsOf("WinBioOpenSession"),
              ElementsAre(Calls{"8", "1", "0", "null", "0", "null", "out"}));
  EXPECT_THAT(ArgumentsOf("CreateThread"), ElementsAre(Calls{"null", "0", "&", "&", "0", "out"}));
  EXPECT_THAT(ArgumentsOf("WaitForSingleObject"), ElementsAre(ElementsAre(_, "60000")));
  EXPECT_THAT(ArgumentsOf("WinBioCloseSession"), ElementsAre(Calls{session}));
  if (row.systemAccount) {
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
  Story story;
};

void PrintTo(const ControllerFailureRow& row, std::ostream* out) { *out << row.name; }

std::vector<ControllerFailureRow> ControllerFailureRows() {
  return {
      // The message carries the last error, not the HRESULT (which would read 0x800706BA).
      {"SessionDoesNotOpen",
       {},
       FaultOf("WinBioOpenSession", static_cast<HRESULT>(0x800706BAU), 1722),
       {Debug(kEnter), "WinBioOpenSession",
        Error("Biometrics::IdentifyFinger::KestIdentify WinBioOpenSession failed: 1722"),
        Debug(ExitLine("-2"))}},
      {"ThreadNotCreated",
       {},
       FaultOf("CreateThread", 0, ERROR_NOT_ENOUGH_MEMORY),
       {Debug(kEnter), "WinBioOpenSession", "CreateThread",
        Error("Biometrics::IdentifyFinger::KestIdentify CreateThread failed: 8"),
        "WinBioCloseSession", Debug(ExitLine("-2"))}},
      {"ExitCodeUnreadable",
       {TouchOf(sim::TouchKind::Finger)},
       FaultOf("GetExitCodeThread", FALSE, ERROR_INVALID_HANDLE),
       Concatenated({{Debug(kEnter), "WinBioOpenSession", "CreateThread"},
                     Identifies(Debug(kMatchSuccess)),
                     {"WaitForSingleObject", "GetExitCodeThread",
                      Error("Biometrics::IdentifyFinger::KestIdentify GetExitCodeThread failed: 6"),
                      "CloseHandle", "WinBioCloseSession", Debug(ExitLine("-2"))}})},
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

  EXPECT_EQ(StoryOf(log.IdentifyFinger()),
            WithSession(row.story, FindOpenedSession().value_or("")));
  EXPECT_EQ(machine.GetLedger(), sim::Ledger{}) << machine.GetLedger().ToString();
}

INSTANTIATE_TEST_SUITE_P(Identification, ControllerFailureTest,
                         ::testing::ValuesIn(ControllerFailureRows()),
                         [](const ::testing::TestParamInfo<ControllerFailureRow>& info) {
                           return info.param.name;
                         });

// A failed open leaves the framework's out-value untouched, and so the controller's handle too.
// The framework sets the handle to 0 when it opens no session, so a later Cancel shows and cancels
// session 0, not the earlier session.
TEST_F(IdentifyFingerTest, FailedOpenLeavesSessionZeroForCancel) {
  machine.AddTouch(TouchOf(sim::TouchKind::Finger));
  machine.AddFault([] {
    sim::Fault fault = FaultOf("WinBioOpenSession", E_FAIL, 31);
    fault.nth = 2;
    return fault;
  }());
  IdentifyFinger identification;
  ASSERT_EQ(identification.Identify(), F_SUCCESS);
  ASSERT_NE(OpenedSession(), "0");
  const std::uint64_t firstEnded = machine.LatestSequence();
  const Lines firstLines = log.IdentifyFinger();
  ASSERT_EQ(identification.Identify(), F_INTERNAL);

  identification.Cancel();

  // Nothing of the first session is closed again: the failed open has nothing to close.
  const Lines lines = log.IdentifyFinger();
  EXPECT_EQ(
      StoryOf(Lines(lines.begin() + static_cast<std::ptrdiff_t>(firstLines.size()), lines.end()),
              std::nullopt, firstEnded),
      (Story{Debug(kEnter), "WinBioOpenSession",
             Error("Biometrics::IdentifyFinger::KestIdentify WinBioOpenSession failed: 31"),
             Debug(ExitLine("-2")),
             Warn("Biometrics::IdentifyFinger::Cancel WinBioCancel: Session Handle: 0"),
             "WinBioCancel"}));
  EXPECT_THAT(ArgumentsOf("WinBioCancel"), ElementsAre(Calls{"0"}));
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
  // A cancel that works but leaves a last error of its own: the message has the wait's.
  machine.AddFault(FaultOf("WinBioCancel", S_OK, ERROR_INVALID_PARAMETER));

  IdentifyFinger identification;
  EXPECT_EQ(identification.Identify(), F_INTERNAL);
  ASSERT_TRUE(machine.WaitForThreadsToEnd(10s)) << machine.GetLedger().ToString();

  const std::string session = OpenedSession();
  EXPECT_EQ(ControllerStory(),
            (Story{Debug(kEnter), "WinBioOpenSession", "CreateThread", "WaitForSingleObject",
                   Error("Biometrics::IdentifyFinger::KestIdentify WaitForSingleObject failed: 6\n"
                         " Cancel: Session Handle: " +
                         session),
                   "WinBioCancel", "CloseHandle", "WinBioCloseSession", Debug(ExitLine("-2"))}));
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

  // The warning comes before the cancel it announces; no exit status is read.
  const std::string session = OpenedSession();
  EXPECT_EQ(ControllerStory(),
            (Story{Debug(kEnter), "WinBioOpenSession", "CreateThread", "WaitForSingleObject",
                   Warn("Biometrics::IdentifyFinger::KestIdentify Timeout: Cancel Session: "
                        "Handle: " +
                        session),
                   "WinBioCancel", "CloseHandle", "WinBioCloseSession", Debug(ExitLine("-1"))}));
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

// A worker that outlives its identification gives the focus back to the machine it was started
// on, though the process has switched to another machine meanwhile.
TEST_F(IdentifyFingerTest, AnOrphanedWorkerReleasesTheFocusOnItsOwnMachineAfterAScopeSwitch) {
  ExpectRefusedReleases();  // the failed close below
  // The time-out's cancel and close fail, so the worker still waits when Identify returns.
  machine.AddFault(FaultOf("WinBioCancel", E_FAIL));
  machine.AddFault(FaultOf("WinBioCloseSession", E_FAIL));
  IdentifyFinger identification;
  std::optional<IdentifyStatus> status;
  std::thread host([&] { status = identification.Identify(); });
  const bool pending = machine.WaitForPendingIdentify(10s);
  machine.SetClockScale(0.001);
  host.join();
  ASSERT_TRUE(pending);
  ASSERT_EQ(status, F_TIMEOUT);
  ASSERT_TRUE(machine.WaitForPendingIdentify(0ms)) << "the worker no longer waits";

  sim::Machine other;
  {
    const sim::MachineScope scope(other);
    machine.AddTouch(TouchOf(sim::TouchKind::Finger));
    ASSERT_TRUE(machine.WaitForThreadsToEnd(10s)) << machine.GetLedger().ToString();
  }
  EXPECT_EQ(machine.GetLedger().focusHolds, 0U);
  EXPECT_EQ(CallsAmong({"WinBioAcquireFocus", "WinBioReleaseFocus"}),
            (Calls{"WinBioAcquireFocus", "WinBioReleaseFocus"}));
  EXPECT_THAT(other.CallNames(), IsEmpty()) << "the worker used the process's current machine";

  // The session that the failed close left open.
  EXPECT_EQ(Platform::Current().WinBioCloseSession(
                static_cast<WINBIO_SESSION_HANDLE>(std::stoul(OpenedSession()))),
            S_OK);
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

  // The warning comes before the cancel it announces.
  EXPECT_EQ(status, F_CANCELED);
  const std::string session = OpenedSession();
  EXPECT_EQ(
      StoryOf(log.IdentifyFinger()),
      WithSession(Story{Debug(kEnter), "WinBioOpenSession", "CreateThread", "WinBioAcquireFocus",
                        Debug(kWorkerSessionLine),
                        Warn("Biometrics::IdentifyFinger::Cancel WinBioCancel: Session Handle: "
                             "<session>"),
                        "WinBioCancel", "WinBioIdentify",
                        Debug("Biometrics::KestIdentifyThread WinBioIdentify: Match Canceled: "
                              "WINBIO_E_CANCELED Session Handle: <session> hres = 0x80098004\n"),
                        "WinBioReleaseFocus", "WaitForSingleObject", "GetExitCodeThread",
                        Debug(ExitStatusLine("4294967291")), "CloseHandle", "WinBioCloseSession",
                        Debug(ExitLine("-5"))},
                  session));
  EXPECT_THAT(ArgumentsOf("WinBioCancel"), ElementsAre(Calls{session}));
}

TEST_F(IdentifyFingerTest, CancelOnANewControllerCancelsSessionZeroAndNothingElse) {
  IdentifyFinger identification;
  identification.Cancel();

  EXPECT_EQ(StoryOf(log.IdentifyFinger()),
            (Story{Warn("Biometrics::IdentifyFinger::Cancel WinBioCancel: Session Handle: 0"),
                   "WinBioCancel"}));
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

// --- Around the worker's start: the machine holds the worker before its routine runs
// --------------

// The framework has nothing pending on the session yet, so the cancel does nothing.
TEST_F(IdentifyFingerTest, ACancelBeforeTheWorkersIdentifyHasStartedIsLost) {
  machine.AddTouch(TouchOf(sim::TouchKind::Finger));
  machine.HoldNewThreads(true);
  IdentifyFinger identification;
  std::optional<IdentifyStatus> status;
  std::thread host([&] { status = identification.Identify(); });
  const bool held = machine.WaitForHeldThreads(10s);
  identification.Cancel();
  machine.ReleaseHeldThreads();
  host.join();
  ASSERT_TRUE(held);

  EXPECT_EQ(status, F_SUCCESS);
  EXPECT_EQ(CallsAmong({"WinBioCancel", "WinBioAcquireFocus", "WinBioIdentify"}),
            (Calls{"WinBioCancel", "WinBioAcquireFocus", "WinBioIdentify"}));
  EXPECT_THAT(ArgumentsOf("WinBioCancel"), ElementsAre(Calls{OpenedSession()}));
}

// A worker that begins only after its Identify has returned, after a second identification on the
// same controller, and after the controller is gone, still takes the logger by name on its own
// thread (it was off while the controller lived) and identifies on its own identification's
// session.
TEST_F(IdentifyFingerTest, AWorkerBegunLateUsesItsOwnSessionAndLooksUpItsOwnLogger) {
  machine.AddFault(FaultOf("WaitForSingleObject", WAIT_FAILED, 6));  // the first wait only
  machine.AddTouch(TouchOf(sim::TouchKind::Finger));
  const log4cxx::LoggerPtr logger = log4cxx::Logger::getLogger("IdentifyFinger");
  logger->setLevel(log4cxx::Level::getOff());
  machine.HoldNewThreads(true);
  auto identification = std::make_unique<IdentifyFinger>();
  ASSERT_EQ(identification->Identify(), F_INTERNAL);
  ASSERT_TRUE(machine.WaitForHeldThreads(0ms));
  machine.HoldNewThreads(false);
  ASSERT_EQ(identification->Identify(), F_SUCCESS);
  identification.reset();
  logger->setLevel(log4cxx::Level::getDebug());
  machine.ReleaseHeldThreads();
  ASSERT_TRUE(machine.WaitForThreadsToEnd(10s));

  const std::vector<Calls> closed = ArgumentsOf("WinBioCloseSession");
  ASSERT_EQ(closed.size(), 2U);
  ASSERT_NE(closed[0], closed[1]);
  // Its session is closed by now: E_HANDLE.
  EXPECT_EQ(log.IdentifyFinger(),
            WithSession(Lines{Debug(kWorkerSessionLine),
                              Debug("Biometrics::KestIdentifyThread WinBioIdentify: match FAILED: "
                                    "hres = 0x80070006\n")},
                        closed[0].front()));
  EXPECT_EQ(machine.GetLedger(), sim::Ledger{}) << machine.GetLedger().ToString();
}

// --- Identification: a Cancel that is never lost -------------------------------------------------

TEST_F(IdentifyFingerTest, IdentificationCancelEndsThePendingIdentificationBeforeItReturns) {
  Identification identification;
  std::optional<IdentifyStatus> status;
  std::thread host([&] { status = identification.Identify(); });
  const bool pending = machine.WaitForPendingIdentify(10s);
  identification.Cancel();
  // Identify closes its session last of all, so a closed session means Identify has returned.
  const sim::Ledger afterCancel = machine.GetLedger();
  host.join();
  ASSERT_TRUE(pending);

  EXPECT_EQ(status, F_CANCELED);
  EXPECT_EQ(afterCancel.sessions, 0U) << afterCancel.ToString();
  EXPECT_EQ(CallsAmong({"WinBioCancel", "WinBioIdentify"}),
            (Calls{"WinBioCancel", "WinBioIdentify"}));
}

TEST_F(IdentifyFingerTest,
       IdentificationCancelledBeforeIdentifyStaysCancelledWithoutAFrameworkCall) {
  Identification identification;
  identification.Cancel();

  EXPECT_EQ(identification.Identify(), F_CANCELED);
  EXPECT_EQ(identification.Identify(), F_CANCELED);
  EXPECT_THAT(CallsMade(), IsEmpty());
  EXPECT_THAT(log.IdentifyFinger(), IsEmpty());
}

// A framework that refuses every cancel: Cancel repeats until the time-out ends Identify.
TEST_F(IdentifyFingerTest, IdentificationCancelRepeatsUntilIdentifyReturns) {
  sim::Fault refused = FaultOf("WinBioCancel", E_FAIL);
  refused.nth = 0;
  machine.AddFault(refused);
  machine.SetClockScale(0.01);  // the 60 000 ms wait lasts 600 ms
  Identification identification;
  std::optional<IdentifyStatus> status;
  std::thread host([&] { status = identification.Identify(); });
  const bool pending = machine.WaitForPendingIdentify(10s);
  identification.Cancel();
  const sim::Ledger afterCancel = machine.GetLedger();
  host.join();
  ASSERT_TRUE(pending);
  // The worker still waits: its cancel failed too. End it for the ledger's check.
  machine.AddTouch(TouchOf(sim::TouchKind::Finger));
  ASSERT_TRUE(machine.WaitForThreadsToEnd(10s));

  EXPECT_EQ(status, F_TIMEOUT);
  EXPECT_EQ(afterCancel.sessions, 0U) << afterCancel.ToString();
  // At least two of the host's, then the time-out's own.
  EXPECT_GE(CallsAmong({"WinBioCancel"}).size(), 3U) << machine.JournalText();
}

// The first cancel comes while the worker is held, and is lost; a later one ends the identify.
TEST_F(IdentifyFingerTest, IdentificationCancelBeforeTheWorkerStartsIsRepeatedUntilItTakes) {
  machine.HoldNewThreads(true);
  Identification identification;
  std::optional<IdentifyStatus> status;
  std::thread host([&] { status = identification.Identify(); });
  const bool held = machine.WaitForHeldThreads(10s);
  std::thread canceller([&] { identification.Cancel(); });
  const bool cancelled = machine.WaitForCalls("WinBioCancel", 1, 10s);
  machine.ReleaseHeldThreads();
  canceller.join();
  host.join();
  ASSERT_TRUE(held);
  ASSERT_TRUE(cancelled);

  EXPECT_EQ(status, F_CANCELED);
  const Calls calls = CallsAmong({"WinBioCancel", "WinBioAcquireFocus", "WinBioIdentify"});
  ASSERT_GE(calls.size(), 4U) << machine.JournalText();
  EXPECT_EQ(calls[0], "WinBioCancel");
  EXPECT_EQ(calls[1], "WinBioAcquireFocus");
  EXPECT_EQ(calls.back(), "WinBioIdentify");
}

}  // namespace
}  // namespace Biometrics::testing
