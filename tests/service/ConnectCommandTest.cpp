// biometrics --connect as a user meets it: a Ctrl-C during an identification through the service,
// and the doctor's exit code for a failed check.
#include "tools/ChildProcess.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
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

// `biometrics serve` on a socket of its own, its log (the service's lines, the identification's)
// on its standard error.
class LoggingService {
 public:
  explicit LoggingService(const char* scenario) {
    std::string pattern = "/tmp/bio-connect-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
      throw std::runtime_error("mkdtemp failed");
    }
    mDirectory = pattern;
    socket = mDirectory + "/s.sock";
    mServer = std::make_unique<ChildProcess>(
        BIOMETRICS_CLI,
        std::vector<std::string>{"--log-config", ToolsFile("cli-service-info.properties"),
                                 "--scenario", Scenario(scenario), "serve", "--socket", socket},
        kEnvironment);
    started = mServer->WaitForErrors("INFO BiometricsService: serving on", kLimit);
  }
  ~LoggingService() {
    mServer.reset();
    std::error_code ignored;
    std::filesystem::remove_all(mDirectory, ignored);
  }
  LoggingService(const LoggingService&) = delete;
  LoggingService& operator=(const LoggingService&) = delete;
  LoggingService(LoggingService&&) = delete;
  LoggingService& operator=(LoggingService&&) = delete;

  bool WaitForLog(std::string_view text) { return mServer->WaitForErrors(text, kLimit); }
  [[nodiscard]] const std::string& Log() const { return mServer->Errors(); }

  std::string socket;
  bool started = false;

 private:
  std::string mDirectory;
  std::unique_ptr<ChildProcess> mServer;
};

TEST(ConnectCommand, CtrlCDuringAnIdentificationCancelsItAtTheService) {
  LoggingService service("cli-waits.json");
  ASSERT_TRUE(service.started) << service.Log();
  ChildProcess client(BIOMETRICS_CLI, {"--connect", service.socket, "identify"}, kEnvironment);
  // The service's worker is about to identify: the client has had its event.
  ASSERT_TRUE(service.WaitForLog(
      "DEBUG IdentifyFinger: Biometrics::KestIdentifyThread WinBioIdentify: Session Handle: "))
      << service.Log();
  client.Signal(SIGINT);
  // As in-process: the identification ends cancelled, and the process by the signal.
  EXPECT_EQ(client.WaitForExit(kLimit), std::optional<int>(128 + SIGINT)) << client.Errors();
  EXPECT_EQ(client.Output(), "F_CANCELED (-5)\n");
  ASSERT_TRUE(service.WaitForLog("INFO BiometricsService: client 1 disconnected\n"))
      << service.Log();
  // Cancelled by the client's request, before it went: a cancel because it went would come first.
  // (It may still go before the service has marked the identification ended.)
  const std::size_t identified =
      service.Log().find("INFO BiometricsService: client 1 identified: F_CANCELED\n");
  const std::size_t wentAway = service.Log().find("went away during its identification");
  EXPECT_NE(identified, std::string::npos) << service.Log();
  EXPECT_TRUE(wentAway == std::string::npos || wentAway > identified) << service.Log();
  EXPECT_NE(service.Log().find("WARN IdentifyFinger: Biometrics::IdentifyFinger::Cancel "
                               "WinBioCancel: Session Handle: "),
            std::string::npos)
      << service.Log();
}

TEST(ConnectCommand, DoctorExitsEightWhenACheckFailedAsInProcess) {
  LoggingService service("nobody-logged-on.json");
  ASSERT_TRUE(service.started) << service.Log();
  ChildProcess local(BIOMETRICS_CLI, {"--scenario", Scenario("nobody-logged-on.json"), "doctor"},
                     kEnvironment);
  ChildProcess remote(BIOMETRICS_CLI, {"--connect", service.socket, "doctor"}, kEnvironment);
  EXPECT_EQ(local.WaitForExit(kLimit), std::optional<int>(8)) << local.Errors();
  EXPECT_EQ(remote.WaitForExit(kLimit), std::optional<int>(8)) << remote.Errors();
  EXPECT_EQ(remote.Output(), local.Output());
}

}  // namespace
}  // namespace Biometrics::testing
