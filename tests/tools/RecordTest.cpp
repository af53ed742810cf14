// biometrics record: a machine recorded as a scenario answers on the simulator as the machine did.
#include "tools/ChildProcess.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

namespace Biometrics::testing {
namespace {

using namespace std::chrono_literals;

constexpr std::chrono::milliseconds kRunLimit = 60s;

std::string Scenario(const std::string& name) {
  return std::string(BIOMETRICS_TEST_SCENARIOS "/") + name;
}

struct Outcome {
  int exitCode = -1;
  std::string output;
  std::string errors;
};

Outcome Cli(const std::vector<std::string>& arguments) {
  ChildProcess child(
      BIOMETRICS_CLI, arguments,
      {{"BIOMETRICS_SCENARIO", std::nullopt}, {"LOG4CXX_CONFIGURATION", std::nullopt}});
  const std::optional<int> exitCode = child.WaitForExit(kRunLimit);
  return {exitCode.value_or(-1), child.Output(), child.Errors()};
}

std::string ReadFile(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class Recording : public ::testing::Test {
 protected:
  void SetUp() override {
    mFolder = std::filesystem::temp_directory_path() /
              ("biometrics-record-" + std::to_string(getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(mFolder);
  }
  void TearDown() override { std::filesystem::remove_all(mFolder); }

  // Records the scenario's machine into the folder; the recording's path.
  std::string Record(const std::string& scenario, const std::vector<std::string>& options = {}) {
    const std::string file = (mFolder / "recorded.json").string();
    std::vector<std::string> arguments{"--scenario", Scenario(scenario), "record", "-o", file};
    arguments.insert(arguments.end(), options.begin(), options.end());
    mRecorded = Cli(arguments);
    EXPECT_EQ(mRecorded.exitCode, 0) << mRecorded.errors;
    EXPECT_EQ(mRecorded.output, "");
    return file;
  }

  std::filesystem::path mFolder;
  Outcome mRecorded;
};

struct ReplayCase {
  const char* name;
  const char* scenario;
};

void PrintTo(const ReplayCase& row, std::ostream* out) { *out << row.name; }

class Replay : public Recording, public ::testing::WithParamInterface<ReplayCase> {};

TEST_P(Replay, AnswersUnitsAndTheDoctorAsTheRecordedMachine) {
  const std::string recorded = Record(GetParam().scenario);
  for (const std::vector<std::string>& command : {std::vector<std::string>{"units", "--json"},
                                                  std::vector<std::string>{"doctor", "--json"}}) {
    std::vector<std::string> original{"--scenario", Scenario(GetParam().scenario)};
    std::vector<std::string> replayed{"--scenario", recorded};
    original.insert(original.end(), command.begin(), command.end());
    replayed.insert(replayed.end(), command.begin(), command.end());
    const Outcome expected = Cli(original);
    const Outcome actual = Cli(replayed);
    EXPECT_EQ(actual.exitCode, expected.exitCode) << command[0];
    if (command[0] == "doctor") {
      // The first check names the scenario file, which differs by design: the rest must not.
      auto report = nlohmann::json::parse(expected.output);
      auto replayedReport = nlohmann::json::parse(actual.output);
      EXPECT_EQ(report.at("checks").at(0).at("cause"),
                "the simulated machine of " + Scenario(GetParam().scenario));
      EXPECT_EQ(replayedReport.at("checks").at(0).at("cause"),
                "the simulated machine of " + recorded);
      report.at("checks").erase(0);
      replayedReport.at("checks").erase(0);
      EXPECT_EQ(replayedReport, report);
    } else {
      EXPECT_EQ(actual.output, expected.output) << command[0];
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cli, Replay,
    ::testing::Values(ReplayCase{"ThreeUnitsEnrolledOnOne", "discovery-three-units.json"},
                      ReplayCase{"EverySessionRefused", "cli-open-session-fails.json"},
                      ReplayCase{"NobodyLoggedOn", "nobody-logged-on.json"},
                      ReplayCase{"FocusDeniedAndASecondSessionRefused", "full-example.json"},
                      ReplayCase{"NothingWorks", "cli-cannot-work.json"},
                      ReplayCase{"TokenRefusedWithItsLastError", "record-token-refused.json"},
                      ReplayCase{"TokenUserUnreadable", "record-user-unreadable.json"},
                      ReplayCase{"SidNotCopied", "record-sid-uncopied.json"},
                      ReplayCase{"OnlyTheFirstSessionRefused",
                                 "record-first-session-refused.json"}),
    [](const ::testing::TestParamInfo<ReplayCase>& info) { return info.param.name; });

// Exit 0 means a file that the simulator loads: otherwise exit 1, the reason, and no file.
TEST_F(Recording, FailsWithTheReasonAndWritesNothingWhenItCannotGiveAFileThatLoads) {
  struct Row {
    const char* name;
    const char* scenario;
    std::string file;
    std::string error;
  };
  const std::string recorded = (mFolder / "recorded.json").string();
  const std::string unwritable = (mFolder / "no-such-folder" / "recorded.json").string();
  const std::vector<Row> rows = {
      {"a listing padded with zero-filled units", "record-zero-filled-listing.json", recorded,
       "biometrics: record: what the machine answered does not load as a scenario: the "
       "recording: /units/3/unit_id: a unit_id that no other unit has\n"},
      {"an output that cannot be written", "discovery-three-units.json", unwritable,
       "biometrics: record: cannot write " + unwritable + ": No such file or directory\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Outcome outcome = Cli({"--scenario", Scenario(row.scenario), "record", "-o", row.file});
    EXPECT_EQ(outcome.exitCode, 1);
    EXPECT_EQ(outcome.errors,
              "biometrics: simulated machine: " + Scenario(row.scenario) + "\n" + row.error);
    EXPECT_FALSE(std::filesystem::exists(row.file));
  }
}

TEST_F(Recording, TellsWhatItWroteOnStandardError) {
  const std::string recorded = Record("discovery-three-units.json");
  EXPECT_NE(mRecorded.errors.find("Recorded to " + recorded + ":\n"), std::string::npos)
      << mRecorded.errors;
  EXPECT_NE(mRecorded.errors.find("console user S-1-5-21-1-2-3-1001\n"), std::string::npos)
      << mRecorded.errors;
  EXPECT_NE(mRecorded.errors.find("serial numbers included"), std::string::npos)
      << mRecorded.errors;
}

TEST_F(Recording, AnonymizedHoldsNoSidOrSerialNumberOfTheMachine) {
  const std::string recorded = Record("full-example.json", {"--anonymize"});
  const std::string text = ReadFile(recorded);
  EXPECT_EQ(text.find("S-1-5-21-1-2-3-"), std::string::npos) << text;
  EXPECT_EQ(text.find("\"serial_number\": \"0001\""), std::string::npos) << text;
  EXPECT_NE(mRecorded.errors.find("serial numbers blanked"), std::string::npos) << mRecorded.errors;
  // The console user and its enrollment still belong together, under the synthetic SID.
  const Outcome doctor = Cli({"--scenario", recorded, "doctor"});
  EXPECT_EQ(doctor.output.find("nothing enrolled"), std::string::npos) << doctor.output;
  EXPECT_NE(doctor.output.find("the console user is S-1-5-21-1000-1000-1000-1001"),
            std::string::npos)
      << doctor.output;
}

}  // namespace
}  // namespace Biometrics::testing
