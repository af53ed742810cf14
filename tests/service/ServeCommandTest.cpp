// biometrics serve and --connect, end to end: the same results through the service as in-process.
#include "service/Connection.h"
#include "service/Protocol.h"
#include "service/ScriptedServer.h"
#include "tools/ChildProcess.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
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

Outcome RunCli(const std::string& program, const std::vector<std::string>& arguments) {
  ChildProcess child(program, arguments, kEnvironment);
  const std::optional<int> code = child.WaitForExit(kLimit);
  return {child.Output(), child.Errors(), code.value_or(-1)};
}

Outcome RunCli(const std::vector<std::string>& arguments) {
  return RunCli(BIOMETRICS_CLI, arguments);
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

TEST(ServeCommand, AFailedEnumerationSaysWhyAndExitsNineAsInProcess) {
  Service service({"--scenario", Scenario("service-enumeration-fails.json")});
  ASSERT_TRUE(service.started) << service.Errors();
  const char* const reason =
      "biometrics: the framework could not list its units: WinBioEnumBiometricUnits(8, out, out) "
      "-> 0x8007007E\n";
  for (const char* json : {"", "--json"}) {
    SCOPED_TRACE(json);
    std::vector<std::string> command{"units"};
    if (*json != '\0') {
      command.emplace_back(json);
    }
    std::vector<std::string> local{"--scenario", Scenario("service-enumeration-fails.json")};
    local.insert(local.end(), command.begin(), command.end());
    std::vector<std::string> remote{"--connect", service.socket};
    remote.insert(remote.end(), command.begin(), command.end());
    const Outcome expected = RunCli(local);
    const Outcome actual = RunCli(remote);
    EXPECT_EQ(actual.output, expected.output);
    EXPECT_EQ(actual.output, "");
    EXPECT_EQ(actual.exitCode, expected.exitCode);
    EXPECT_EQ(actual.exitCode, 9);
    // In-process the library's own log lines come first; through the service they are in its log.
    EXPECT_EQ(actual.errors, reason);
    EXPECT_NE(expected.errors.find(reason), std::string::npos) << expected.errors;
  }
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

// Waits until the service has no identification pending, asking with a cancel, which starts none:
// it answers "cancelled": false then.
bool NoIdentificationPending(const std::string& socket) {
  for (const auto deadline = std::chrono::steady_clock::now() + kLimit;
       std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(10ms)) {
    std::string error;
    const std::unique_ptr<service::Connection> probe = service::ConnectToService(socket, &error);
    std::string line;
    if (probe && probe->WriteLine(R"({"request":"cancel"})", kLimit) &&
        probe->ReadLine(&line, service::kMaxMessageBytes, kLimit) == service::ReadStatus::LINE &&
        line.find(R"("cancelled":false)") != std::string::npos) {
      return true;
    }
  }
  return false;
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
  // The service never took this identification: nobody is asked for a finger.
  EXPECT_EQ(second.errors.find("Touch a fingerprint reader"), std::string::npos) << second.errors;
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
  EXPECT_EQ(units.errors,
            "biometrics: connect /nonexistent/s.sock: No such file or directory; start the "
            "service: biometrics serve --socket /nonexistent/s.sock\n");
}

TEST(ServeCommand, ConnectOptionsOutOfPlaceAreUsageErrors) {
  const struct Row {
    const char* name;
    std::vector<std::string> arguments;
    const char* errors;
  } rows[] = {
      {"an empty endpoint",
       {"--connect", "", "units"},
       "biometrics: --connect: expected an endpoint, or none for the installed service's "
       "(/run/biometrics/biometrics.sock)\n"},
      {"a server user without --connect",
       {"--server-user", "nobody", "units"},
       "biometrics: --server-user: applies only with --connect\n"},
      {"--me in-process",
       {"identify", "--me"},
       "biometrics: identify --me: only the service can tell whose finger it is; use it with "
       "--connect\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Outcome outcome = RunCli(row.arguments);
    EXPECT_EQ(outcome.exitCode, 2);
    EXPECT_EQ(outcome.output, "");
    EXPECT_EQ(outcome.errors, row.errors);
  }
}

TEST(ServeCommand, ConnectWithoutAnEndpointUsesTheInstalledServices) {
  if (std::filesystem::exists("/run/biometrics/biometrics.sock")) {
    GTEST_SKIP() << "a service is installed on this machine";
  }
  const Outcome units = RunCli({"--connect", "units"});
  EXPECT_EQ(units.exitCode, 11);
  EXPECT_EQ(units.errors,
            "biometrics: connect /run/biometrics/biometrics.sock: No such file or directory; "
            "start the service: systemctl start biometrics\n");
}

TEST(ServeCommand, TheFirstCtrlCCancelsAtAnyMoment) {
  // No touch, and the machine's clock at its real pace: only a cancel ends the identification
  // before the client's wait for it runs out.
  Service service({"--scenario", Scenario("cli-waits.json")});
  ASSERT_TRUE(service.started) << service.Errors();
  for (int round = 0; round < BIOMETRICS_CONNECT_CTRL_C_RUNS; ++round) {
    const bool atThePrompt = round % 2 == 1;
    SCOPED_TRACE("round " + std::to_string(round) +
                 (atThePrompt ? ", at the prompt" : ", at once"));
    ChildProcess client(BIOMETRICS_CLI, {"--connect", service.socket, "identify"}, kEnvironment);
    if (atThePrompt) {
      ASSERT_TRUE(client.WaitForErrors("Touch a fingerprint reader\n", kLimit)) << client.Errors();
    }
    client.Signal(SIGINT);
    // Long before the identification's own 60 s.
    EXPECT_EQ(client.WaitForExit(kLimit), std::optional<int>(128 + SIGINT)) << client.Errors();
    if (atThePrompt) {
      EXPECT_EQ(client.Output(), "F_CANCELED (-5)\n");
    } else {
      EXPECT_TRUE(client.Output().empty() || client.Output() == "F_CANCELED (-5)\n")
          << client.Output();
    }
    // The next round waits until the service has ended the cancelled identification.
    ASSERT_TRUE(NoIdentificationPending(service.socket));
  }
  EXPECT_EQ(service.Terminate(), std::optional<int>(0));
}

TEST(ServeCommand, ASecondCtrlCEndsTheClientAtOnce) {
  // The framework refuses every cancel: the identification runs on after the first Ctrl-C.
  Service service({"--scenario", Scenario("cli-cancel-fails.json")});
  ASSERT_TRUE(service.started) << service.Errors();
  ChildProcess client(BIOMETRICS_CLI, {"--connect", service.socket, "identify"}, kEnvironment);
  ASSERT_TRUE(client.WaitForErrors("Touch a fingerprint reader\n", kLimit)) << client.Errors();
  client.Signal(SIGINT);
  EXPECT_FALSE(client.WaitForExit(100ms).has_value()) << "the first Ctrl-C ended the client";
  client.Signal(SIGINT);
  EXPECT_EQ(client.WaitForExit(kLimit), std::optional<int>(128 + SIGINT)) << client.Errors();
  EXPECT_EQ(client.Output(), "");
}

TEST(ServeCommand, DoctorThroughTheServiceHonoursNoColor) {
  Service service({"--scenario", Scenario("nobody-logged-on.json")});
  ASSERT_TRUE(service.started) << service.Errors();
  const struct Row {
    const char* name;
    std::vector<std::string> options;
    std::map<std::string, std::optional<std::string>> environment;
    bool coloured;
  } rows[] = {
      {"on a terminal", {}, {{"NO_COLOR", std::nullopt}, {"TERM", "xterm"}}, true},
      {"--no-color", {"--no-color"}, {{"NO_COLOR", std::nullopt}, {"TERM", "xterm"}}, false},
      {"TERM=dumb", {}, {{"NO_COLOR", std::nullopt}, {"TERM", "dumb"}}, false},
      {"NO_COLOR=1", {}, {{"NO_COLOR", "1"}, {"TERM", "xterm"}}, false},
  };
  ChildSetup onTerminal;
  onTerminal.output = ChildSetup::Output::Terminal;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> arguments{"--connect", service.socket, "doctor"};
    arguments.insert(arguments.end(), row.options.begin(), row.options.end());
    std::map<std::string, std::optional<std::string>> environment = kEnvironment;
    for (const auto& [name, value] : row.environment) {
      environment[name] = value;
    }
    ChildProcess client(BIOMETRICS_CLI, arguments, environment, onTerminal);
    EXPECT_EQ(client.WaitForExit(kLimit), std::optional<int>(8)) << client.Errors();
    EXPECT_NE(client.Output().find("console"), std::string::npos) << client.Output();
    EXPECT_EQ(client.Output().find('\033') != std::string::npos, row.coloured) << client.Output();
  }
}

TEST(ServeCommand, AServerOfAnotherAccountIsTrustedOnlyWhenNamed) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root, to run a server as another account";
  }
  SocketDirectory directory;
  std::filesystem::permissions(directory.Path(), std::filesystem::perms::all);  // as /tmp
  const std::string socket = directory.File("s.sock");
  const ServerOfAnotherAccount server(socket, 65534, 2);
  ASSERT_TRUE(server.started);
  const Outcome refused = RunCli({"--connect", socket, "units"});
  EXPECT_EQ(refused.exitCode, 11);
  EXPECT_EQ(refused.output, "");
  EXPECT_EQ(refused.errors, "biometrics: connect " + socket +
                                ": the server runs as nobody (uid 65534), which is neither root "
                                "nor this client's user: not trusted; if it is the service, "
                                "trust its user (--server-user nobody)\n");
  const Outcome trusted = RunCli({"--connect", socket, "--server-user", "nobody", "units"});
  EXPECT_EQ(trusted.exitCode, 0) << trusted.errors;
  EXPECT_EQ(trusted.output, "No fingerprint units.\n");
}

TEST(ServeCommand, AClientOutsideTheSocketsGroupIsToldWhomToAsk) {
  if (::geteuid() != 0 || !std::filesystem::exists("/usr/bin/setpriv")) {
    GTEST_SKIP() << "needs root and setpriv, to run the client as another account";
  }
  // root's socket, of root's primary group.
  Service service({"--scenario", Scenario("cli-units.json")});
  ASSERT_TRUE(service.started) << service.Errors();
  std::filesystem::permissions(std::filesystem::path(service.socket).parent_path(),
                               std::filesystem::perms(0755));
  const Outcome outcome =
      RunCli("/usr/bin/setpriv", {"--reuid=65534", "--regid=65534", "--clear-groups",
                                  BIOMETRICS_CLI, "--connect", service.socket, "units"});
  EXPECT_EQ(outcome.exitCode, 11);
  EXPECT_EQ(outcome.output, "");
  EXPECT_EQ(outcome.errors, "biometrics: connect " + service.socket +
                                ": Permission denied; ask to be added to group root\n");
}

TEST(ServeCommand, ACtrlCEndsTheWaitForAServiceThatDoesNotAnswer) {
  SocketDirectory directory;
  const std::string socket = directory.File("s.sock");
  std::mutex mutex;
  std::condition_variable changed;
  bool asked = false;
  ScriptedServer server(socket, [&](ScriptedPeer& peer, int) {
    peer.Request();
    {
      const std::lock_guard<std::mutex> lock(mutex);
      asked = true;
      changed.notify_all();
    }
    peer.UntilClosed();  // and never a word
  });
  ChildProcess client(BIOMETRICS_CLI, {"--connect", socket, "units"}, kEnvironment);
  {
    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, kLimit, [&] { return asked; }));
  }
  client.Signal(SIGINT);
  // Not the 10 s limit's exit 11: the interrupt's own end.
  EXPECT_EQ(client.WaitForExit(kLimit), std::optional<int>(128 + SIGINT)) << client.Errors();
  EXPECT_EQ(client.Output(), "");
}

}  // namespace
}  // namespace Biometrics::testing
