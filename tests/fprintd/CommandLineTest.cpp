// The command-line host on the real fprintd, with no scenario: a recording that replays on the
// simulator, the service serving the real readers, and Ctrl-C during an identification.
#include "support/FprintdStack.h"
#include "tools/ChildProcess.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace Biometrics::testing {
namespace {

using namespace std::chrono_literals;

constexpr std::chrono::milliseconds kLimit = 30s;

// The real machine, whatever the test's own environment asks for; the bus is the stack's, which
// the fixture has put in this process's environment.
const std::map<std::string, std::optional<std::string>> kEnvironment{
    {"BIOMETRICS_SCENARIO", std::nullopt},
    {"BIOMETRICS_DEMO", std::nullopt},
    {"LOG4CXX_CONFIGURATION", std::nullopt},
    {"NO_COLOR", "1"}};

struct Outcome {
  std::string output;
  std::string errors;
  int exitCode = -1;
};

Outcome RunCli(const std::vector<std::string>& arguments) {
  ChildProcess child(BIOMETRICS_CLI, arguments, kEnvironment);
  const std::optional<int> code = child.WaitForExit(kLimit);
  return {child.Output(), child.Errors(), code.value_or(-1)};
}

// A folder of the test's own, removed with it.
class TemporaryFolder {
 public:
  TemporaryFolder() {
    std::string pattern = "/tmp/bio-fprintd-cli-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
      throw std::runtime_error("mkdtemp failed");
    }
    mPath = pattern;
  }
  ~TemporaryFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(mPath, ignored);
  }
  TemporaryFolder(const TemporaryFolder&) = delete;
  TemporaryFolder& operator=(const TemporaryFolder&) = delete;
  TemporaryFolder(TemporaryFolder&&) = delete;
  TemporaryFolder& operator=(TemporaryFolder&&) = delete;
  [[nodiscard]] const std::string& Path() const { return mPath; }

 private:
  std::string mPath;
};

class TwoSensorCommandLine : public FprintdStackTest {
 protected:
  [[nodiscard]] FprintdStack::Options StackOptions() const override { return {2}; }
};

// The doctor's report but for the rows that say what answers the calls.
nlohmann::json WithoutBackendRows(const std::string& report) {
  nlohmann::json document = nlohmann::json::parse(report);
  nlohmann::json checks = nlohmann::json::array();
  for (const nlohmann::json& check : document.at("checks")) {
    if (check.at("check") != "backend") {
      checks.push_back(check);
    }
  }
  document["checks"] = checks;
  return document;
}

struct RecordingRow {
  const char* name;
  std::function<void(FprintdStack&)> arrange;
  int doctorExit;
};

void PrintTo(const RecordingRow& row, std::ostream* out) { *out << row.name; }

class Recordings : public TwoSensorCommandLine,
                   public ::testing::WithParamInterface<RecordingRow> {};

TEST_P(Recordings, ReplayWithTheSameUnitsAndDoctorButForTheBackendRows) {
  GetParam().arrange(Stack());
  const TemporaryFolder folder;
  const std::string recording = folder.Path() + "/machine.json";
  const Outcome recorded = RunCli({"record", "-o", recording});
  ASSERT_EQ(recorded.exitCode, 0) << recorded.errors;

  const Outcome units = RunCli({"units", "--json"});
  const Outcome doctor = RunCli({"doctor", "--json"});
  const Outcome replayedUnits = RunCli({"--scenario", recording, "units", "--json"});
  const Outcome replayedDoctor = RunCli({"--scenario", recording, "doctor", "--json"});
  ASSERT_EQ(units.exitCode, 0) << units.errors;
  EXPECT_EQ(replayedUnits.exitCode, units.exitCode) << replayedUnits.errors;
  EXPECT_EQ(nlohmann::json::parse(units.output).size(), 2U) << units.output;
  EXPECT_EQ(replayedUnits.output, units.output);
  EXPECT_EQ(doctor.exitCode, GetParam().doctorExit) << doctor.output;
  EXPECT_EQ(replayedDoctor.exitCode, doctor.exitCode) << replayedDoctor.output;
  EXPECT_EQ(WithoutBackendRows(replayedDoctor.output), WithoutBackendRows(doctor.output))
      << recorded.errors;
}

INSTANTIATE_TEST_SUITE_P(
    Machines, Recordings,
    ::testing::Values(RecordingRow{"EnrolledOnBoth",
                                   [](FprintdStack& stack) {
                                     stack.Enroll(FprintdStack::UserA, "right-index-finger", 0);
                                     stack.Enroll(FprintdStack::UserA, "left-thumb", 1);
                                   },
                                   0},
                      RecordingRow{"AnotherUsersPrintsOnOne",
                                   [](FprintdStack& stack) {
                                     stack.Enroll(FprintdStack::UserA, "right-index-finger", 0);
                                     stack.Enroll(FprintdStack::UserB, "left-thumb", 1);
                                   },
                                   0},
                      RecordingRow{"PolkitRefusing",
                                   [](FprintdStack& stack) {
                                     stack.Enroll(FprintdStack::UserA, "right-index-finger", 0);
                                     stack.SetPolkit(false);
                                   },
                                   8},
                      RecordingRow{"NoConsoleUser",
                                   [](FprintdStack& stack) {
                                     stack.Enroll(FprintdStack::UserA, "right-index-finger", 0);
                                     stack.SetConsoleUser(std::nullopt);
                                   },
                                   8}),
    [](const ::testing::TestParamInfo<RecordingRow>& info) {
      return std::string(info.param.name);
    });

// `serve` with no scenario serves this machine's readers.
class Service {
 public:
  explicit Service(const std::string& folder) : socket(folder + "/s.sock") {
    mServer = std::make_unique<ChildProcess>(
        BIOMETRICS_CLI, std::vector<std::string>{"serve", "--socket", socket}, kEnvironment);
    started = mServer->WaitForErrors("serving on", kLimit);
  }
  [[nodiscard]] const std::string& Errors() const { return mServer->Errors(); }
  std::optional<int> Terminate() {
    mServer->Signal(SIGTERM);
    return mServer->WaitForExit(kLimit);
  }

  std::string socket;
  bool started = false;

 private:
  std::unique_ptr<ChildProcess> mServer;
};

// An identification whose finger the sensor reads once the device is claimed.
Outcome IdentifyWithAScan(FprintdStack& stack, std::vector<std::string> arguments) {
  arguments.insert(arguments.end(), {"identify", "--json"});
  ChildProcess child(BIOMETRICS_CLI, arguments, kEnvironment);
  stack.Scan(FprintdStack::UserA, "right-index-finger", 0);
  const std::optional<int> code = child.WaitForExit(kLimit);
  return {child.Output(), child.Errors(), code.value_or(-1)};
}

TEST_F(TwoSensorCommandLine, TheServiceGivesWhatTheInProcessCommandsGive) {
  Stack().Enroll(FprintdStack::UserA, "right-index-finger", 0);
  Stack().Enroll(FprintdStack::UserB, "left-thumb", 1);
  const TemporaryFolder folder;
  Service service(folder.Path());
  ASSERT_TRUE(service.started) << service.Errors();
  for (const std::vector<std::string>& command :
       {std::vector<std::string>{"units"}, std::vector<std::string>{"units", "--json"}}) {
    SCOPED_TRACE(command.back());
    const Outcome local = RunCli(command);
    std::vector<std::string> connected{"--connect", service.socket};
    connected.insert(connected.end(), command.begin(), command.end());
    const Outcome remote = RunCli(connected);
    EXPECT_EQ(local.exitCode, 0) << local.errors;
    EXPECT_EQ(remote.exitCode, local.exitCode) << remote.errors;
    EXPECT_EQ(remote.output, local.output);
  }
  const Outcome local = IdentifyWithAScan(Stack(), {});
  const Outcome remote = IdentifyWithAScan(Stack(), {"--connect", service.socket});
  EXPECT_EQ(local.exitCode, 0) << local.errors;
  EXPECT_EQ(remote.exitCode, local.exitCode) << remote.errors;
  // The service reads what the framework's identify answered from its own capture; in-process,
  // the real framework leaves the host nothing to read it from (docs/cli.md).
  nlohmann::json remoteResult = nlohmann::json::parse(remote.output);
  nlohmann::json localResult = nlohmann::json::parse(local.output);
  EXPECT_EQ(remoteResult["match"]["unit_id"], 1) << remote.output;
  EXPECT_EQ(remoteResult["match"]["user"], "S-1-22-1-0") << remote.output;
  for (const char* field : {"match", "elapsed_ms"}) {
    remoteResult.erase(field);
    localResult.erase(field);
  }
  EXPECT_EQ(remoteResult, localResult);
  EXPECT_EQ(localResult["status"], "F_SUCCESS") << local.output;
  EXPECT_EQ(service.Terminate(), std::optional<int>(0)) << service.Errors();
}

class CommandLine : public FprintdStackTest {};

TEST_F(CommandLine, OneCtrlCCancelsTheIdentificationAndLeavesTheDeviceClaimable) {
  Stack().Enroll(FprintdStack::UserA, "right-index-finger");
  ChildProcess client(BIOMETRICS_CLI, {"identify"}, kEnvironment);
  ASSERT_TRUE(client.WaitForErrors("Touch a fingerprint reader\n", kLimit)) << client.Errors();
  // The sensor answers only while its device is claimed: the identify holds it now.
  Stack().SensorCommand("LIST");
  client.SignalGroup(SIGINT);
  EXPECT_EQ(client.WaitForExit(kLimit), std::optional<int>(128 + SIGINT)) << client.Errors();
  EXPECT_EQ(client.Output(), "F_CANCELED (-5)\n");
  // Another program may claim it at once: nothing of the host's holds it any longer.
  Stack().ClaimAsAnotherProgram(FprintdStack::UserA);
  Stack().ReleaseOtherClaim();
}

}  // namespace
}  // namespace Biometrics::testing
