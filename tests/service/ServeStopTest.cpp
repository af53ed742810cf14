// biometrics serve as a service manager runs it: a bounded stop, the machine it serves named in
// its log, no simulated machine from the environment under systemd, bad groups refused, and a
// server that serves again after it ran out of descriptors.
#include "service/Connection.h"
#include "service/Protocol.h"
#include "tools/ChildProcess.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace Biometrics::testing {
namespace {

using namespace std::chrono_literals;
using Environment = std::map<std::string, std::optional<std::string>>;

constexpr std::chrono::milliseconds kLimit = 30s;
// The most a stop may take, whatever the framework does.
constexpr std::chrono::milliseconds kStopBound = 5s;

std::string Scenario(const char* name) { return std::string(BIOMETRICS_TEST_SCENARIOS "/") + name; }

Environment Plain() {
  return {{"BIOMETRICS_SCENARIO", std::nullopt},   {"BIOMETRICS_DEMO", std::nullopt},
          {"INVOCATION_ID", std::nullopt},         {"LISTEN_PID", std::nullopt},
          {"LOG4CXX_CONFIGURATION", std::nullopt}, {"NO_COLOR", "1"}};
}

class Folder {
 public:
  Folder() {
    std::string pattern = "/tmp/bio-serve-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
      throw std::runtime_error("mkdtemp failed");
    }
    mPath = pattern;
  }
  ~Folder() {
    std::error_code ignored;
    std::filesystem::remove_all(mPath, ignored);
  }
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;
  Folder(Folder&&) = delete;
  Folder& operator=(Folder&&) = delete;
  [[nodiscard]] std::string File(const char* name) const { return mPath + "/" + name; }

 private:
  std::string mPath;
};

// `serve` started with `options` before the command and `environment`, waited for until it serves.
struct Serve {
  Serve(const std::vector<std::string>& options, const Environment& environment,
        const std::vector<std::string>& wrapper = {}) {
    std::vector<std::string> arguments = wrapper;
    std::string program = BIOMETRICS_CLI;
    if (!wrapper.empty()) {
      program = wrapper.front();
      arguments.erase(arguments.begin());
      arguments.emplace_back(BIOMETRICS_CLI);
    }
    arguments.insert(arguments.end(), options.begin(), options.end());
    arguments.insert(arguments.end(), {"serve", "--socket", socket});
    server = std::make_unique<ChildProcess>(program, arguments, environment);
    started = server->WaitForErrors("serving on", kLimit);
  }

  Folder folder;
  const std::string socket = folder.File("s.sock");
  std::unique_ptr<ChildProcess> server;
  bool started = false;
};

int RunClient(const std::vector<std::string>& arguments) {
  ChildProcess child(BIOMETRICS_CLI, arguments, Plain());
  return child.WaitForExit(kLimit).value_or(-1);
}

TEST(ServeStop, ATerminatedServerEndsInTimeThoughTheFrameworkNeverReturns) {
  Serve serve({"--scenario", Scenario("host-cancel-fails.json")}, Plain());
  ASSERT_TRUE(serve.started) << serve.server->Errors();
  // The identification times out; its worker stays inside the framework's identify.
  constexpr int kExitTimeout = 5;  // F_TIMEOUT
  EXPECT_EQ(RunClient({"--connect", serve.socket, "identify"}), kExitTimeout);
  serve.server->Signal(SIGTERM);
  EXPECT_EQ(serve.server->WaitForExit(kStopBound), std::optional<int>(0)) << serve.server->Errors();
  EXPECT_NE(serve.server->Errors().find(
                "WARN  BiometricsService: 1 identification worker(s) still inside the framework's "
                "identify, which its cancel did not end: left to end with the process\n"),
            std::string::npos)
      << serve.server->Errors();
}

TEST(ServeStop, TheLogNamesTheMachineAndSystemdIgnoresTheEnvironment) {
  const std::string scenario = Scenario("two-units.json");
  struct Row {
    const char* name;
    std::vector<std::string> options;
    Environment changes;
    std::vector<std::string> lines;  // expected in the server's standard error
  };
  const Row rows[] = {
      {"the environment, by hand",
       {},
       {{"BIOMETRICS_SCENARIO", scenario}},
       {"INFO  BiometricsService: machine: the simulated machine of " + scenario +
        " (BIOMETRICS_SCENARIO)\n"}},
      {"the environment, under systemd",
       {},
       {{"BIOMETRICS_SCENARIO", scenario}, {"INVOCATION_ID", "0123456789abcdef"}},
       {"WARN  BiometricsService: BIOMETRICS_SCENARIO is ignored: under systemd the service runs "
        "on a simulated machine only when --scenario names one\n",
        "INFO  BiometricsService: machine: the demo simulated machine, this build's default\n"}},
      {"the demo switch, with a socket from systemd",
       {},
       {{"BIOMETRICS_DEMO", "1"}, {"LISTEN_PID", std::to_string(::getpid())}},
       {"WARN  BiometricsService: BIOMETRICS_DEMO is ignored: under systemd the service runs on a "
        "simulated machine only when --scenario names one\n"}},
      {"an option, under systemd",
       {"--scenario", scenario},
       {{"BIOMETRICS_SCENARIO", Scenario("cli-waits.json")}, {"INVOCATION_ID", "0123"}},
       {"INFO  BiometricsService: machine: the simulated machine of " + scenario +
        " (--scenario)\n"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Environment environment = Plain();
    for (const auto& [name, value] : row.changes) {
      environment[name] = value;
    }
    Serve serve(row.options, environment);
    ASSERT_TRUE(serve.started) << serve.server->Errors();
    serve.server->Signal(SIGTERM);
    EXPECT_EQ(serve.server->WaitForExit(kLimit), std::optional<int>(0)) << serve.server->Errors();
    for (const std::string& line : row.lines) {
      EXPECT_NE(serve.server->Errors().find(line), std::string::npos) << line << "\nin:\n"
                                                                      << serve.server->Errors();
    }
  }
}

TEST(ServeStop, AGroupThatIsNoGroupExitsTwo) {
  Folder folder;
  for (const char* group : {"99999999999", "4294967295", "no-such-group-here"}) {
    SCOPED_TRACE(group);
    ChildProcess serve(BIOMETRICS_CLI,
                       {"serve", "--socket", folder.File("s.sock"), "--group", group}, Plain());
    EXPECT_EQ(serve.WaitForExit(kLimit), std::optional<int>(2));
    EXPECT_NE(serve.Errors().find(std::string("--group ") + group + ": "), std::string::npos)
        << serve.Errors();
    EXPECT_FALSE(std::filesystem::exists(folder.File("s.sock")));
  }
}

// The process that serves `socket`, as the kernel reports it to a client.
pid_t ServerPid(const std::string& socket) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::copy(socket.begin(), socket.end(), static_cast<char*>(address.sun_path));
  ucred credentials{};
  socklen_t length = sizeof(credentials);
  // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): the sockets API's own cast
  const bool read = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
                    ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) == 0;
  ::close(fd);
  return read ? credentials.pid : -1;
}

// Waits until process `pid` holds `most` descriptors. /proc has no way to wake a waiter: it is
// read again shortly.
bool WaitForDescriptors(pid_t pid, std::size_t most) {
  const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
  const auto deadline = std::chrono::steady_clock::now() + kLimit;
  while (std::chrono::steady_clock::now() < deadline) {
    std::error_code error;
    std::size_t count = 0;
    for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end;
         it.increment(error)) {
      ++count;
    }
    if (count >= most) {
      return true;
    }
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

TEST(ServeStop, AServerOutOfDescriptorsServesAgainOnceTheyAreFree) {
  // 32 descriptors: fewer than the clients that come at once.
  Serve serve({"--scenario", Scenario("two-units.json")}, Plain(),
              {"/usr/bin/prlimit", "--nofile=32"});
  ASSERT_TRUE(serve.started) << serve.server->Errors();
  const pid_t server = ServerPid(serve.socket);
  ASSERT_GT(server, 0);
  std::vector<std::unique_ptr<service::Connection>> clients;
  for (int index = 0; index < 40; ++index) {
    std::string error;
    std::unique_ptr<service::Connection> client = service::ConnectToService(serve.socket, &error);
    ASSERT_TRUE(client) << error;
    clients.push_back(std::move(client));
  }
  // The clients stay until the server has run out: then they go.
  ASSERT_TRUE(WaitForDescriptors(server, 32));
  clients.clear();
  // The backlog's clients, gone now, are accepted and end; then a new client is served.
  ChildProcess units(BIOMETRICS_CLI, {"--connect", serve.socket, "units", "--json"}, Plain());
  EXPECT_EQ(units.WaitForExit(kLimit), std::optional<int>(0)) << units.Errors();
  EXPECT_NE(units.Output().find("\"factor\": \"FINGERPRINT\""), std::string::npos)
      << units.Output();
  serve.server->Signal(SIGTERM);
  EXPECT_EQ(serve.server->WaitForExit(kLimit), std::optional<int>(0));
}

}  // namespace
}  // namespace Biometrics::testing
