#include "discovery/DiscoveryTestSupport.h"
#include "discovery/EnrollmentCheck.h"
#include "platform/Platform.h"
#include "support/SimulatedMachineTest.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace Biometrics::testing {
namespace {

using ::testing::ElementsAre;

constexpr WINBIO_UNIT_ID kUnit = 7;

const std::string kPrefix = "Biometrics::Varnik::UnitHasEnrollments ";
const std::string kTokenQueryFailed =
    "Biometrics::Varnik::GetCurrentUserIdentity WTSQueryUserToken: Cannot query token "
    "information: ";

struct Outcome {
  std::string name;
  std::function<void(sim::Machine&)> arrange;
  bool answer;
  std::vector<LogLine> lines;
  bool identityLookedUp;
  bool enumerated;
  std::size_t arraysFreed;
  bool sessionClosed;
};

const Outcome kOutcomes[] = {
    {"the session does not open",
     [](sim::Machine& m) {
       m.AddFault({"WinBioOpenSession", 1, E_ACCESSDENIED, 0, {}, {}, {}});
     },
     false,
     {Error(kPrefix + "WinBioOpenSession failed: 0x80070005")},
     false,
     false,
     0,
     false},
    {"the identity lookup fails",
     [](sim::Machine& m) { m.SetConsoleUser(std::nullopt); },
     false,
     {Error(kTokenQueryFailed + "0x800703F0"),
      Error(kPrefix + "GetCurrentUserIdentity Failed: 0x800703F0")},
     true,
     false,
     0,
     true},
    {"the identity lookup fails with last error 0",
     [](sim::Machine& m) {
       m.AddFault({"WTSQueryUserToken", 1, FALSE, 0, {}, {}, {}});
     },
     false,
     {Error(kTokenQueryFailed + "0x80004005"),
      Error(kPrefix + "GetCurrentUserIdentity Failed: 0x80004005")},
     true,
     false,
     0,
     true},
    {"the unit does not know the identity",
     [](sim::Machine& /*m*/) {},
     false,
     {Debug(kPrefix + "No Enrollments for this Unit/Identity combination"),
      Error(kPrefix + "WinBioEnumEnrollments Failed: 0x80098003")},
     true,
     true,
     0,
     true},
    {"the enumeration fails otherwise handing out an array",
     [](sim::Machine& m) {
       m.AddFault({"WinBioEnumEnrollments", 1, WINBIO_E_INVALID_UNIT, 0, false, 1, {}});
     },
     false,
     {Error(kPrefix + "WinBioEnumEnrollments Failed: 0x80098002")},
     true,
     true,
     1,
     true},
    {"known identity with nothing enrolled",
     [](sim::Machine& m) { m.Enroll(kUnit, kConsoleUser, {}); },
     false,
     {Debug(kPrefix + "Unit is NOT enrolled")},
     true,
     true,
     0,
     true},
    {"enrolled fingers",
     [](sim::Machine& m) {
       m.Enroll(kUnit, kConsoleUser, {1, 2});
     },
     true,
     {Debug(kPrefix + "Unit is enrolled")},
     true,
     true,
     1,
     true},
    {"enrolled but counted without an array",
     [](sim::Machine& m) {
       m.Enroll(kUnit, kConsoleUser, {1});
       m.AddFault({"WinBioEnumEnrollments", 1, S_OK, 0, true, 1, {}});
     },
     true,
     {Debug(kPrefix + "Unit is enrolled")},
     true,
     true,
     0,
     true},
    {"a positive success code with a count of 0",
     [](sim::Machine& m) {
       m.Enroll(kUnit, kConsoleUser, {});
       m.AddFault({"WinBioEnumEnrollments", 1, S_FALSE, 0, false, 0, {}});
     },
     false,
     {Debug(kPrefix + "Unit is NOT enrolled")},
     true,
     true,
     1,
     true},
};

void PrintTo(const Outcome& outcome, std::ostream* out) { *out << outcome.name; }

class EnrollmentCheckTest : public SimulatedMachineTest,
                            public ::testing::WithParamInterface<Outcome> {
 protected:
  EnrollmentCheckTest() {
    machine.AddUnit(FingerprintUnit(kUnit));
    machine.SetConsoleUser(kConsoleUser);
  }
};

std::size_t IndexOf(const std::vector<std::string>& names, const std::string& call) {
  return static_cast<std::size_t>(std::find(names.begin(), names.end(), call) - names.begin());
}

TEST_P(EnrollmentCheckTest, AnswersLogsAndReleases) {
  const Outcome& outcome = GetParam();
  outcome.arrange(machine);

  EXPECT_EQ(Discovery::UnitHasEnrollments(Platform::Current(), BiometricsLogger(), kUnit),
            outcome.answer);

  EXPECT_EQ(log.Biometrics(), outcome.lines);
  EXPECT_EQ(CountOf(machine, "WTSQueryUserToken"), outcome.identityLookedUp ? 1U : 0U);
  EXPECT_EQ(CountOf(machine, "WinBioEnumEnrollments"), outcome.enumerated ? 1U : 0U);
  EXPECT_EQ(CountOf(machine, "WinBioFree"), outcome.arraysFreed);
  EXPECT_EQ(CountOf(machine, "WinBioCloseSession"), outcome.sessionClosed ? 1U : 0U);

  // One session for the whole check: opened first, used by the enumeration, and closed last,
  // after the array is freed.
  const std::vector<std::string> names = machine.CallNames();
  ASSERT_FALSE(names.empty());
  EXPECT_EQ(names.front(), "WinBioOpenSession");
  if (outcome.sessionClosed) {
    EXPECT_EQ(names.back(), "WinBioCloseSession") << machine.JournalText();
  }
  if (outcome.enumerated) {
    EXPECT_EQ(ArgumentOf(machine, "WinBioEnumEnrollments", 0),
              ArgumentOf(machine, "WinBioCloseSession", 0));
    EXPECT_EQ(ArgumentOf(machine, "WinBioEnumEnrollments", 1),
              std::vector<std::string>{std::to_string(kUnit)});
  }
  if (outcome.arraysFreed > 0) {
    EXPECT_LT(IndexOf(names, "WinBioFree"), IndexOf(names, "WinBioCloseSession"));
  }
}

INSTANTIATE_TEST_SUITE_P(Outcomes, EnrollmentCheckTest, ::testing::ValuesIn(kOutcomes),
                         [](const ::testing::TestParamInfo<Outcome>& info) {
                           return RowName(info.param.name);
                         });

// The session is the framework's system pool for fingerprints, with no unit list and no database,
// and the enumeration asks about the console user.
class EnrollmentCheckSessionTest : public SimulatedMachineTest {};

TEST_F(EnrollmentCheckSessionTest, AsksAboutTheConsoleUserInASystemFingerprintSession) {
  machine.AddUnit(FingerprintUnit(kUnit));
  machine.SetConsoleUser(kConsoleUser);
  machine.Enroll(kUnit, kConsoleUser, {3});

  EXPECT_TRUE(Discovery::UnitHasEnrollments(Platform::Current(), BiometricsLogger(), kUnit));

  const std::vector<sim::JournalEntry> opened = CallsOf(machine, "WinBioOpenSession");
  ASSERT_EQ(opened.size(), 1U);
  EXPECT_THAT(opened[0].arguments, ElementsAre("8", "1", "0", "null", "0", "null", "out"));
  EXPECT_EQ(ArgumentOf(machine, "WinBioEnumEnrollments", 2),
            std::vector<std::string>{std::string("identity(type=3,sid=") + kConsoleUser + ")"});
}

}  // namespace
}  // namespace Biometrics::testing
