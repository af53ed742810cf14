// biometrics serve and --connect, end to end: the same results through the service as in-process.
#include "service/Connection.h"
#include "service/Protocol.h"
#include "tools/ChildProcess.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace Biometrics::testing {
namespace {

using namespace std::chrono_literals;

constexpr std::chrono::milliseconds kLimit = 30s;

std::string Scenario(const char* name) { return std::string(BIOMETRICS_TEST_SCENARIOS "/") + name; }
std::string ToolsFile(const char* name) { return std::string(BIOMETRICS_TEST_TOOLS "/") + name; }

const std::map<std::string, std::optional<std::string>> kEnvironment{
    {"BIOMETRICS_SCENARIO", std::nullopt},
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

// The time an identification took differs from run to run.
std::string WithoutElapsed(const std::string& output) {
  return std::regex_replace(output, std::regex(R"("elapsed_ms": [0-9]+)"), R"("elapsed_ms": N)");
}

class Service {
 public:
  explicit Service(std::vector<std::string> options) {
    std::string pattern = "/tmp/bio-cli-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
      throw std::runtime_error("mkdtemp failed");
    }
    mDirectory = pattern;
    socket = mDirectory + "/s.sock";
    options.insert(options.end(), {"serve", "--socket", socket});
    mServer = std::make_unique<ChildProcess>(BIOMETRICS_CLI, options, kEnvironment);
    started = mServer->WaitForErrors("serving on", kLimit);
  }
  ~Service() {
    mServer.reset();
    std::error_code ignored;
    std::filesystem::remove_all(mDirectory, ignored);
  }
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;
  Service(Service&&) = delete;
  Service& operator=(Service&&) = delete;

  // Stops the server as a service manager does, and gives its exit status.
  std::optional<int> Terminate() {
    mServer->Signal(SIGTERM);
    return mServer->WaitForExit(kLimit);
  }
  [[nodiscard]] const std::string& Errors() const { return mServer->Errors(); }
  bool WaitForErrors(std::string_view text) { return mServer->WaitForErrors(text, kLimit); }

  std::string socket;
  bool started = false;

 private:
  std::string mDirectory;
  std::unique_ptr<ChildProcess> mServer;
};

TEST(ServeCommand, GivesWhatTheInProcessCommandsGive) {
  const std::vector<std::string> machine{"--scenario", Scenario("cli-identify.json"), "--touch",
                                         "finger+10"};
  Service service(machine);
  ASSERT_TRUE(service.started) << service.Errors();
  struct Row {
    const char* name;
    std::vector<std::string> command;
    bool touched;  // the in-process run needs the server's touch, which its first identify takes
  };
  const Row rows[] = {
      {"units", {"units"}, false},
      {"units --json", {"units", "--json"}, false},
      {"doctor", {"doctor"}, false},
      {"doctor --json", {"doctor", "--json"}, false},
      {"identify, touched", {"identify", "--json"}, true},
      {"identify, timed out", {"identify"}, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> local{"--scenario", Scenario("cli-identify.json")};
    if (row.touched) {
      local.insert(local.end(), {"--touch", "finger+10"});
    }
    local.insert(local.end(), row.command.begin(), row.command.end());
    std::vector<std::string> remote{"--connect", service.socket};
    remote.insert(remote.end(), row.command.begin(), row.command.end());
    const Outcome expected = RunCli(local);
    const Outcome actual = RunCli(remote);
    EXPECT_EQ(WithoutElapsed(actual.output), WithoutElapsed(expected.output)) << actual.errors;
    EXPECT_EQ(actual.exitCode, expected.exitCode) << actual.errors;
  }
  EXPECT_EQ(service.Terminate(), std::optional<int>(0));
  EXPECT_FALSE(std::filesystem::exists(service.socket));
}

TEST(ServeCommand, AFailedEnumerationExitsNine) {
  Service service({"--scenario", Scenario("service-enumeration-fails.json")});
  ASSERT_TRUE(service.started) << service.Errors();
  const Outcome units = RunCli({"--connect", service.socket, "units"});
  EXPECT_EQ(units.output, "No fingerprint units.\n");
  EXPECT_EQ(units.exitCode, 9);
}

// Whether another client's identification is pending: an identify of our own is answered "busy".
// One that started instead is ended at once, by going away.
bool AnotherIdentificationPending(const std::string& socket) {
  std::string error;
  const std::unique_ptr<service::Connection> probe = service::ConnectToService(socket, &error);
  std::string line;
  return probe && probe->WriteLine(R"({"request":"identify"})", kLimit) &&
         probe->ReadLine(&line, service::kMaxMessageBytes, kLimit) == service::ReadStatus::LINE &&
         line.find(R"("busy")") != std::string::npos;
}

TEST(ServeCommand, ASecondIdentifyIsBusy) {
  // No touch, and the machine's clock at its real pace: an identification waits.
  Service service({"--scenario", Scenario("cli-waits.json")});
  ASSERT_TRUE(service.started) << service.Errors();
  std::string error;
  const std::unique_ptr<service::Connection> first =
      service::ConnectToService(service.socket, &error);
  ASSERT_TRUE(first) << error;
  ASSERT_TRUE(first->WriteLine(R"({"request":"identify"})", kLimit));
  std::string event;
  ASSERT_EQ(first->ReadLine(&event, service::kMaxMessageBytes, kLimit), service::ReadStatus::LINE);
  ASSERT_NE(event.find("identifying"), std::string::npos) << event;
  const Outcome second = RunCli({"--connect", service.socket, "identify"});
  EXPECT_EQ(second.exitCode, 10);
  EXPECT_EQ(second.output, "");
  EXPECT_NE(second.errors.find("biometrics: busy: "), std::string::npos) << second.errors;
  EXPECT_EQ(service.Terminate(), std::optional<int>(0));
}

TEST(ServeCommand, KillingAClientCancelsItsIdentification) {
  // The service's log says when the client's identification is under way (its worker is about
  // to identify: the client had its event) and when the service has ended it; nothing else
  // connects meanwhile, so the client is client 1.
  Service service({"--trace", "--log-config", ToolsFile("cli-service-info.properties"),
                   "--scenario", Scenario("cli-waits.json")});
  ASSERT_TRUE(service.started) << service.Errors();
  ChildProcess client(BIOMETRICS_CLI, {"--connect", service.socket, "identify"}, kEnvironment);
  ASSERT_TRUE(service.WaitForErrors(
      "DEBUG IdentifyFinger: Biometrics::KestIdentifyThread WinBioIdentify: Session Handle: "))
      << service.Errors();
  client.Signal(SIGKILL);
  EXPECT_EQ(client.WaitForExit(kLimit), std::optional<int>(128 + SIGKILL));
  // Free again long before the 60 s of an identification nobody cancelled.
  ASSERT_TRUE(service.WaitForErrors("INFO BiometricsService: client 1 disconnected\n"))
      << service.Errors();
  EXPECT_NE(service.Errors().find("WARN BiometricsService: client 1 went away during its "
                                  "identification: cancelling it\n"),
            std::string::npos)
      << service.Errors();
  EXPECT_FALSE(AnotherIdentificationPending(service.socket));
  EXPECT_EQ(service.Terminate(), std::optional<int>(0));
  // The journal that --trace prints at the end.
  EXPECT_NE(service.Errors().find("WinBioCancel("), std::string::npos) << service.Errors();
}

TEST(ServeCommand, AServiceThatIsNotThereExitsEleven) {
  const Outcome units = RunCli({"--connect", "/nonexistent/s.sock", "units"});
  EXPECT_EQ(units.exitCode, 11);
  EXPECT_EQ(units.output, "");
  EXPECT_EQ(units.errors, "biometrics: connect /nonexistent/s.sock: No such file or directory\n");
}

}  // namespace
}  // namespace Biometrics::testing
