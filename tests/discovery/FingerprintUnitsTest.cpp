#include <biometrics/CBiometricUnit.h>
#include <biometrics/Varnik.h>

#include "discovery/DiscoveryTestSupport.h"
#include "support/SimulatedMachineTest.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace Biometrics::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

const std::string kEnumerate = "Biometrics::Varnik::EnumerateFingerprintUnits ";
const std::string kCheck = "Biometrics::Varnik::UnitHasEnrollments ";
const std::string kExit = "Biometrics::Varnik::GetFingerPrintUnits EXIT Return Value 0x";

constexpr WINBIO_CAPABILITIES kSecureProcessing = 0x10000;

// What the host can see of a record.
struct Seen {
  BioFactorTypes factor;
  bool enrolled;
  bool secure;
  bool enabled;

  friend bool operator==(const Seen& left, const Seen& right) {
    return left.factor == right.factor && left.enrolled == right.enrolled &&
           left.secure == right.secure && left.enabled == right.enabled;
  }
  friend void PrintTo(const Seen& seen, std::ostream* out) {
    *out << "{factor " << seen.factor << (seen.enrolled ? ", enrolled" : ", not enrolled")
         << (seen.secure ? ", secure" : ", not secure")
         << (seen.enabled ? ", enabled}" : ", not enabled}");
  }
};

std::vector<Seen> SeenOf(const std::vector<CBiometricUnit>& units) {
  std::vector<Seen> seen;
  seen.reserve(units.size());
  for (const CBiometricUnit& unit : units) {
    seen.push_back({unit.getFactorType(), unit.isEnrolled(), unit.isSecure(), unit.isEnabled()});
  }
  return seen;
}

constexpr Seen kSecureNotEnrolled{FINGERPRINT, false, true, true};
constexpr Seen kEnrolled{FINGERPRINT, true, false, true};
constexpr Seen kNotEnrolled{FINGERPRINT, false, false, true};

class FingerprintUnitsTest : public SimulatedMachineTest {
 protected:
  FingerprintUnitsTest() { machine.SetConsoleUser(kConsoleUser); }

  // Units 11, 22 and 33: the first secure; the second with secure capture alone, and the
  // third with secure processing but another manufacturer, so neither of them secure. The console
  // user is enrolled only on the second; the third knows the user without enrollments, the first
  // does not know the user.
  void LoadThreeUnits() { LoadScenario("discovery-three-units.json"); }
};

// --- Enumerations that list nothing ----------------------------------------------------------

struct Empty {
  std::string name;
  std::function<void(sim::Machine&)> arrange;
  std::vector<LogLine> lines;
  std::size_t arraysFreed;
};

const Empty kEmpty[] = {
    {"no units",
     [](sim::Machine& /*m*/) {},
     {Debug(kEnumerate + "Number of FINGERPRINT Units =0"),
      Error(kEnumerate + "No Biometric Units found")},
     0},
    {"no units in an allocated array",
     [](sim::Machine& m) {
       m.AddFault({"WinBioEnumBiometricUnits", 1, S_OK, 0, false, 0, {}});
     },
     {Debug(kEnumerate + "Number of FINGERPRINT Units =0"),
      Error(kEnumerate + "No Biometric Units found")},
     1},
    {"a count above 0 without an array",
     [](sim::Machine& m) {
       m.AddUnit(FingerprintUnit(1));
       m.AddUnit(FingerprintUnit(2));
       m.AddFault({"WinBioEnumBiometricUnits", 1, S_OK, 0, true, 2, {}});
     },
     {Debug(kEnumerate + "Number of FINGERPRINT Units =2"),
      Error(kEnumerate + "No Biometric Units found")},
     0},
    {"the enumeration fails",
     [](sim::Machine& m) {
       m.AddUnit(FingerprintUnit(1));
       m.AddFault({"WinBioEnumBiometricUnits", 1, WINBIO_E_UNSUPPORTED_FACTOR, 0, {}, {}, {}});
     },
     {Error(kEnumerate + "WinBioEnumBiometricUnits failed: 0x80098001"), Error(kExit + "80098001")},
     0},
    {"the enumeration fails handing out an array",
     [](sim::Machine& m) {
       m.AddFault({"WinBioEnumBiometricUnits", 1, E_ACCESSDENIED, 0, false, 1, {}});
     },
     {Error(kEnumerate + "WinBioEnumBiometricUnits failed: 0x80070005"), Error(kExit + "80070005")},
     1},
};

void PrintTo(const Empty& row, std::ostream* out) { *out << row.name; }

class FingerprintUnitsEmptyTest : public FingerprintUnitsTest,
                                  public ::testing::WithParamInterface<Empty> {};

TEST_P(FingerprintUnitsEmptyTest, GivesAnEmptyListAndSaysWhyInTheLog) {
  GetParam().arrange(machine);
  Varnik varnik;

  EXPECT_THAT(varnik.GetFingerPrintUnits(), IsEmpty());

  EXPECT_EQ(log.Biometrics(), GetParam().lines);
  EXPECT_EQ(CountOf(machine, "WinBioFree"), GetParam().arraysFreed);
  EXPECT_EQ(CountOf(machine, "WinBioOpenSession"), 0U) << "no unit was checked";
  const std::vector<sim::JournalEntry> enumerations = CallsOf(machine, "WinBioEnumBiometricUnits");
  ASSERT_EQ(enumerations.size(), 1U);
  EXPECT_THAT(enumerations[0].arguments, ElementsAre("8", "out", "out"));
}

INSTANTIATE_TEST_SUITE_P(Enumerations, FingerprintUnitsEmptyTest, ::testing::ValuesIn(kEmpty),
                         [](const ::testing::TestParamInfo<Empty>& info) {
                           return RowName(info.param.name);
                         });

// --- Enumerations that list units ------------------------------------------------------------

struct SuccessCode {
  std::string name;
  HRESULT code;
  WINBIO_UNIT_ID units;  // the odd ones with the console user enrolled, the even ones not
};

void PrintTo(const SuccessCode& row, std::ostream* out) { *out << row.name; }

class FingerprintUnitsSuccessCodeTest : public FingerprintUnitsTest,
                                        public ::testing::WithParamInterface<SuccessCode> {};

// The journal's call names with each enrollment check, from its session's opening to its closing,
// told as "check".
std::vector<std::string> WithChecksFolded(const std::vector<std::string>& names) {
  std::vector<std::string> folded;
  bool inCheck = false;
  for (const std::string& name : names) {
    if (name == "WinBioOpenSession") {
      inCheck = true;
    } else if (inCheck && name == "WinBioCloseSession") {
      inCheck = false;
      folded.emplace_back("check");
    } else if (!inCheck) {
      folded.push_back(name);
    }
  }
  return folded;
}

TEST_P(FingerprintUnitsSuccessCodeTest, ListsTheUnitsWithoutAFailureMessage) {
  const SuccessCode& row = GetParam();
  std::vector<Seen> seen;
  std::vector<LogLine> lines = {
      Debug(kEnumerate + "Number of FINGERPRINT Units =" + std::to_string(row.units))};
  // Each record is built (its manufacturer and model read) before its unit is checked; the
  // schema array is freed after the last check.
  std::vector<std::string> calls = {"WinBioEnumBiometricUnits"};
  for (WINBIO_UNIT_ID unitId = 1; unitId <= row.units; ++unitId) {
    const bool enrolled = unitId % 2 == 1;
    machine.AddUnit(FingerprintUnit(unitId));
    machine.Enroll(unitId, kConsoleUser,
                   enrolled ? std::vector<WINBIO_BIOMETRIC_SUBTYPE>{2}
                            : std::vector<WINBIO_BIOMETRIC_SUBTYPE>{});
    seen.push_back(enrolled ? kEnrolled : kNotEnrolled);
    lines.push_back(Debug(kCheck + (enrolled ? "Unit is enrolled" : "Unit is NOT enrolled")));
    for (int text = 0; text < 2; ++text) {  // the manufacturer, then the model
      calls.insert(calls.end(), {"wcstombs_s", "MultiByteToWideChar"});
    }
    calls.emplace_back("check");
  }
  calls.emplace_back("WinBioFree");
  machine.AddFault({"WinBioEnumBiometricUnits", 1, row.code, 0, {}, {}, {}});
  Varnik varnik;

  EXPECT_EQ(SeenOf(varnik.GetFingerPrintUnits()), seen);

  EXPECT_EQ(log.Biometrics(), lines);
  EXPECT_EQ(WithChecksFolded(machine.CallNames()), calls);
}

INSTANTIATE_TEST_SUITE_P(Codes, FingerprintUnitsSuccessCodeTest,
                         ::testing::Values(SuccessCode{"zero", S_OK, 2},
                                           SuccessCode{"positive", S_FALSE, 2},
                                           SuccessCode{"a hundred units", S_OK, 100}),
                         [](const ::testing::TestParamInfo<SuccessCode>& info) {
                           return RowName(info.param.name);
                         });

TEST_F(FingerprintUnitsTest, ChecksEveryUnitInTheFrameworksOrder) {
  LoadThreeUnits();
  Varnik varnik;

  EXPECT_THAT(SeenOf(varnik.GetFingerPrintUnits()),
              ElementsAre(kSecureNotEnrolled, kEnrolled, kNotEnrolled));

  EXPECT_EQ(ArgumentOf(machine, "WinBioEnumEnrollments", 1),
            (std::vector<std::string>{"11", "22", "33"}));
  EXPECT_THAT(
      log.Biometrics(),
      ElementsAre(Debug(kEnumerate + "Number of FINGERPRINT Units =3"),
                  Debug(kCheck + "No Enrollments for this Unit/Identity combination"),
                  Error(kCheck + "WinBioEnumEnrollments Failed: 0x80098003"),
                  Debug(kCheck + "Unit is enrolled"), Debug(kCheck + "Unit is NOT enrolled")));
  // The schema array is released once, after the last check.
  const std::vector<std::string> names = machine.CallNames();
  ASSERT_FALSE(names.empty());
  EXPECT_EQ(names.back(), "WinBioFree");
  EXPECT_EQ(CountOf(machine, "WinBioEnumBiometricUnits"), 1U);
  EXPECT_EQ(CountOf(machine, "WinBioOpenSession"), 3U);
  EXPECT_EQ(CountOf(machine, "WinBioCloseSession"), 3U);
}

TEST_F(FingerprintUnitsTest, AUnitWhoseCheckFailsIsListedNotEnrolled) {
  for (const WINBIO_UNIT_ID unitId : {1U, 2U, 3U}) {
    machine.AddUnit(FingerprintUnit(unitId));
    machine.Enroll(unitId, kConsoleUser, {1});
  }
  machine.AddFault({"WTSQueryUserToken", 2, FALSE, ERROR_NO_TOKEN, {}, {}, {}});
  Varnik varnik;

  EXPECT_THAT(SeenOf(varnik.GetFingerPrintUnits()),
              ElementsAre(kEnrolled, kNotEnrolled, kEnrolled));

  EXPECT_THAT(
      log.Biometrics(),
      ElementsAre(
          Debug(kEnumerate + "Number of FINGERPRINT Units =3"), Debug(kCheck + "Unit is enrolled"),
          Error("Biometrics::Varnik::GetCurrentUserIdentity WTSQueryUserToken: Cannot query "
                "token information: 0x800703F0"),
          Error(kCheck + "GetCurrentUserIdentity Failed: 0x800703F0"),
          Debug(kCheck + "Unit is enrolled")));
  EXPECT_EQ(ArgumentOf(machine, "WinBioEnumEnrollments", 1), (std::vector<std::string>{"1", "3"}));
  EXPECT_EQ(CountOf(machine, "WinBioCloseSession"), 3U);
}

// A record's text that does not convert changes nothing about its listing.
TEST_F(FingerprintUnitsTest, AUnitWithUnconvertibleTextIsListed) {
  machine.AddUnit(FingerprintUnit(1, L"Synapt\u00efcs", kSecureProcessing));
  machine.AddUnit(FingerprintUnit(2, L"Synaptics", kSecureProcessing));
  machine.Enroll(1, kConsoleUser, {1});
  Varnik varnik;

  EXPECT_THAT(SeenOf(varnik.GetFingerPrintUnits()),
              ElementsAre(Seen{FINGERPRINT, true, false, true}, kSecureNotEnrolled));
}

TEST_F(FingerprintUnitsTest, TwoCallsGiveTwoIndependentLists) {
  LoadThreeUnits();
  Varnik varnik;

  std::vector<CBiometricUnit> first = varnik.GetFingerPrintUnits();
  machine.Enroll(33, kConsoleUser, {4});
  const std::vector<CBiometricUnit> second = varnik.GetFingerPrintUnits();
  first[1].setEnrolled(false);
  const std::vector<Seen> firstSeen = SeenOf(first);
  first.clear();

  EXPECT_THAT(firstSeen, ElementsAre(kSecureNotEnrolled, kNotEnrolled, kNotEnrolled));
  EXPECT_THAT(SeenOf(second), ElementsAre(kSecureNotEnrolled, kEnrolled, kEnrolled));
  EXPECT_EQ(CountOf(machine, "WinBioEnumBiometricUnits"), 2U) << "nothing is cached";
  EXPECT_EQ(CountOf(machine, "WTSQueryUserToken"), 6U);
  EXPECT_THAT(SeenOf(varnik.GetFingerPrintUnits()),
              ElementsAre(kSecureNotEnrolled, kEnrolled, kEnrolled));
}

// --- The discovery object ----------------------------------------------------------------------

TEST_F(FingerprintUnitsTest, ConstructingAndDisposingMakesNoCallAndLogsNothing) {
  {
    Varnik varnik;
    varnik.Dispose();
  }
  auto owned = std::make_unique<Varnik>();
  owned->Dispose();
  owned.reset();

  EXPECT_THAT(machine.CallNames(), IsEmpty());
  EXPECT_THAT(log.Biometrics(), IsEmpty());
}

// A move shares the logger as a copy does: the object moved from stays usable, and every one of
// them logs through the logger "Biometrics".
TEST_F(FingerprintUnitsTest, AVarnikMovedFromListsTheUnitsAsBefore) {
  LoadThreeUnits();
  Varnik first;
  Varnik second(std::move(first));
  Varnik third;
  third = std::move(second);

  // NOLINTNEXTLINE(bugprone-use-after-move,hicpp-invalid-access-moved)
  for (Varnik* varnik : {&first, &second, &third}) {
    EXPECT_THAT(SeenOf(varnik->GetFingerPrintUnits()),
                ElementsAre(kSecureNotEnrolled, kEnrolled, kNotEnrolled));
  }
  EXPECT_EQ(log.Biometrics().size(), 3U * 5U);
}

TEST_F(FingerprintUnitsTest, RecordsStayUsableAfterTheVarnikIsDisposed) {
  LoadThreeUnits();
  auto varnik = std::make_unique<Varnik>();
  std::vector<CBiometricUnit> units = varnik->GetFingerPrintUnits();
  varnik->Dispose();
  varnik.reset();
  machine.ClearJournal();

  units[2].setEnrolled(true);
  const std::vector<CBiometricUnit> copies = units;
  EXPECT_THAT(SeenOf(copies), ElementsAre(kSecureNotEnrolled, kEnrolled, kEnrolled));
  EXPECT_EQ(units[0].toString(), L"");
  EXPECT_THAT(machine.CallNames(), IsEmpty()) << "a record asks the platform nothing";
}

// --- Several threads at once -------------------------------------------------------------------

struct Sharing {
  std::string name;
  bool oneVarnik;
};

void PrintTo(const Sharing& row, std::ostream* out) { *out << row.name; }

class FingerprintUnitsThreadsTest : public FingerprintUnitsTest,
                                    public ::testing::WithParamInterface<Sharing> {};

TEST_P(FingerprintUnitsThreadsTest, ManyCallsAtOnceGiveCompleteListsAndReleaseEverything) {
  constexpr int kThreads = 8;
  constexpr int kCallsPerThread = 25;
  LoadThreeUnits();
  machine.SetJournalCapacity(100000);  // every call of the 200 lists, counted below
  Varnik shared;
  std::promise<void> start;
  const std::shared_future<void> started = start.get_future().share();
  const bool oneVarnik = GetParam().oneVarnik;
  std::vector<std::future<std::vector<std::vector<Seen>>>> results;
  results.reserve(kThreads);
  for (int thread = 0; thread < kThreads; ++thread) {
    results.push_back(std::async(std::launch::async, [&shared, started, oneVarnik] {
      Varnik own;
      Varnik& varnik = oneVarnik ? shared : own;
      started.wait();
      std::vector<std::vector<Seen>> lists;
      lists.reserve(kCallsPerThread);
      for (int call = 0; call < kCallsPerThread; ++call) {
        lists.push_back(SeenOf(varnik.GetFingerPrintUnits()));
      }
      return lists;
    }));
  }
  start.set_value();

  for (auto& result : results) {
    for (const std::vector<Seen>& list : result.get()) {
      ASSERT_THAT(list, ElementsAre(kSecureNotEnrolled, kEnrolled, kNotEnrolled));
    }
  }
  const std::size_t calls = static_cast<std::size_t>(kThreads) * kCallsPerThread;
  EXPECT_EQ(log.Biometrics().size(), calls * 5);
  EXPECT_EQ(CountOf(machine, "WinBioOpenSession"), calls * 3);
  EXPECT_EQ(CountOf(machine, "WinBioCloseSession"), calls * 3);
  EXPECT_EQ(CountOf(machine, "CloseHandle"), calls * 3);
  EXPECT_TRUE(machine.GetLedger().IsClear()) << machine.GetLedger().ToString();
}

INSTANTIATE_TEST_SUITE_P(Sharing, FingerprintUnitsThreadsTest,
                         ::testing::Values(Sharing{"one Varnik for all threads", true},
                                           Sharing{"one Varnik per thread", false}),
                         [](const ::testing::TestParamInfo<Sharing>& info) {
                           return RowName(info.param.name);
                         });

}  // namespace
}  // namespace Biometrics::testing
