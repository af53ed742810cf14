// `biometrics serve` under systemd: the installed units as systemd reads them, and the socket it
// hands over.
#include "tools/ChildProcess.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

namespace Biometrics::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::chrono::milliseconds kLimit = 30s;

const std::map<std::string, std::optional<std::string>> kEnvironment{
    {"BIOMETRICS_SCENARIO", std::nullopt},
    {"LOG4CXX_CONFIGURATION", std::nullopt},
    {"NOTIFY_SOCKET", std::nullopt},
    {"NO_COLOR", "1"}};

std::string Scenario(const char* name) { return std::string(BIOMETRICS_TEST_SCENARIOS "/") + name; }

// The program's path when it is installed on this machine's PATH; nullopt when not.
std::optional<std::string> Tool(const std::string& name) {
  // NOLINTNEXTLINE(concurrency-mt-unsafe): nothing in the tests sets the environment
  const char* path = std::getenv("PATH");
  std::stringstream folders(path != nullptr ? path : "/usr/bin:/bin");
  std::string folder;
  while (std::getline(folders, folder, ':')) {
    const std::string candidate = folder + "/" + name;
    if (!folder.empty() && ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return std::nullopt;
}

class Folder {
 public:
  Folder() {
    std::string pattern = "/tmp/bio-systemd-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
      throw std::runtime_error("mkdtemp failed");
    }
    mPath = pattern;
  }
  ~Folder() {
    std::error_code ignored;
    fs::remove_all(mPath, ignored);
  }
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;
  Folder(Folder&&) = delete;
  Folder& operator=(Folder&&) = delete;

  [[nodiscard]] std::string File(const std::string& name) const { return (mPath / name).string(); }

 private:
  fs::path mPath;
};

struct Outcome {
  std::string output;
  std::string errors;
  int exitCode = -1;
};

Outcome RunTool(
    const std::string& program, const std::vector<std::string>& arguments,
    const std::map<std::string, std::optional<std::string>>& environment = kEnvironment) {
  ChildProcess child(program, arguments, environment);
  const std::optional<int> code = child.WaitForExit(kLimit);
  return {child.Output(), child.Errors(), code.value_or(-1)};
}

std::string Text(const std::string& file) {
  std::ifstream in(file);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(Systemd, TheUnitsVerify) {
  const std::optional<std::string> analyze = Tool("systemd-analyze");
  if (!analyze) {
    GTEST_SKIP() << "systemd-analyze is not installed: the units are not verified";
  }
  const std::string units = BIOMETRICS_SYSTEMD_UNITS;
  const Outcome verified = RunTool(*analyze, {"verify", "--man=no", units + "/biometrics.socket",
                                              units + "/biometrics.service"});
  EXPECT_EQ(verified.exitCode, 0) << verified.errors;
  // Unknown keys and sections are only warned of. The man page is the package's, not installed
  // here.
  EXPECT_EQ(verified.errors, "");
  EXPECT_EQ(verified.output, "");
}

TEST(Systemd, TheSocketUnitListensOnTheDefaultEndpointForTheGroup) {
  const std::string socket = Text(std::string(BIOMETRICS_SYSTEMD_UNITS) + "/biometrics.socket");
  for (const char* line : {"ListenStream=/run/biometrics/biometrics.sock\n", "SocketMode=0660\n",
                           "SocketGroup=biometrics\n", "SocketUser=root\n"}) {
    EXPECT_NE(socket.find(line), std::string::npos) << line;
  }
  const std::string service = Text(std::string(BIOMETRICS_SYSTEMD_UNITS) + "/biometrics.service");
  for (const char* line : {"Type=notify\n", "User=root\n", "--group biometrics\n"}) {
    EXPECT_NE(service.find(line), std::string::npos) << line;
  }
}

TEST(Systemd, ServeOnTheDefaultEndpointWithoutItsFolderSaysHowToMakeIt) {
  if (fs::exists("/run/biometrics")) {
    GTEST_SKIP() << "/run/biometrics exists on this machine: its absence cannot be tried";
  }
  const Outcome served =
      RunTool(BIOMETRICS_CLI, {"--scenario", Scenario("two-units.json"), "serve"});
  EXPECT_EQ(served.exitCode, 2);
  EXPECT_NE(served.errors.find("biometrics: socket /run/biometrics/biometrics.sock: its folder "
                               "/run/biometrics: No such file or directory; systemd-tmpfiles "
                               "--create makes /run/biometrics (the installed biometrics.conf), "
                               "or --socket names another path\n"),
            std::string::npos)
      << served.errors;
}

TEST(Systemd, TheGroupAndTheSocketsFolderAreMadeInARootOfTheirOwn) {
  const std::optional<std::string> sysusers = Tool("systemd-sysusers");
  const std::optional<std::string> tmpfiles = Tool("systemd-tmpfiles");
  if (!sysusers || !tmpfiles) {
    GTEST_SKIP() << "systemd-sysusers or systemd-tmpfiles is not installed: the entries are not "
                    "applied";
  }
  Folder root;
  fs::create_directories(root.File("etc"));
  fs::create_directories(root.File("usr/lib/sysusers.d"));
  fs::create_directories(root.File("usr/lib/tmpfiles.d"));
  fs::copy_file(std::string(BIOMETRICS_PACKAGING) + "/biometrics.sysusers",
                root.File("usr/lib/sysusers.d/biometrics.conf"));
  fs::copy_file(std::string(BIOMETRICS_PACKAGING) + "/biometrics.tmpfiles",
                root.File("usr/lib/tmpfiles.d/biometrics.conf"));
  const Outcome users = RunTool(*sysusers, {"--root=" + root.File(""), "biometrics.conf"});
  ASSERT_EQ(users.exitCode, 0) << users.errors;
  const std::string groups = "\n" + Text(root.File("etc/group"));
  EXPECT_NE(groups.find("\nbiometrics:x:"), std::string::npos) << groups;
  const Outcome folders =
      RunTool(*tmpfiles, {"--root=" + root.File(""), "--create", "biometrics.conf"});
  ASSERT_EQ(folders.exitCode, 0) << folders.errors;
  struct stat made {};
  ASSERT_EQ(::stat(root.File("run/biometrics").c_str(), &made), 0);
  EXPECT_TRUE(S_ISDIR(made.st_mode));
  EXPECT_EQ(made.st_mode & 07777U, 0755U);
  EXPECT_EQ(made.st_uid, 0U);
}

// A datagram socket standing in for systemd's notification socket.
class NotifySocket {
 public:
  explicit NotifySocket(std::string path) : mPath(std::move(path)) {
    mFd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::copy(mPath.begin(), mPath.end(), static_cast<char*>(address.sun_path));
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast)
    if (mFd < 0 || ::bind(mFd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
      throw std::runtime_error("the notification socket cannot be made");
    }
  }
  ~NotifySocket() { ::close(mFd); }
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;
  NotifySocket(NotifySocket&&) = delete;
  NotifySocket& operator=(NotifySocket&&) = delete;

  [[nodiscard]] const std::string& Path() const { return mPath; }

  // The next message, or nullopt when none came within `limit`.
  std::optional<std::string> Next(std::chrono::milliseconds limit) const {
    pollfd watch{mFd, POLLIN, 0};
    if (::poll(&watch, 1, static_cast<int>(limit.count())) != 1) {
      return std::nullopt;
    }
    std::array<char, 4096> buffer{};
    const ssize_t count = ::recv(mFd, buffer.data(), buffer.size(), 0);
    if (count < 0) {
      return std::nullopt;
    }
    return std::string(buffer.data(), static_cast<std::size_t>(count));
  }

 private:
  std::string mPath;
  int mFd = -1;
};

TEST(Systemd, ASocketHandedOverIsServedToldReadyAndNeverRemoved) {
  const std::optional<std::string> activate = Tool("systemd-socket-activate");
  if (!activate) {
    GTEST_SKIP() << "systemd-socket-activate is not installed: socket activation is not tried";
  }
  Folder folder;
  const std::string socket = folder.File("biometrics.sock");
  const NotifySocket notify(folder.File("notify"));
  std::map<std::string, std::optional<std::string>> environment = kEnvironment;
  environment["NOTIFY_SOCKET"] = notify.Path();
  // The socket is systemd-socket-activate's; at the first client it becomes the server, which
  // is told of it through LISTEN_FDS, LISTEN_PID and LISTEN_FDNAMES. It passes on only the
  // variables it is told to.
  ChildProcess service(
      *activate,
      {"--listen=" + socket, "--fdname=biometrics.socket", "--setenv=NOTIFY_SOCKET", BIOMETRICS_CLI,
       "--scenario", Scenario("two-units.json"), "serve", "--group", std::to_string(::getegid())},
      environment);
  ASSERT_TRUE(service.WaitForErrors("Listening on " + socket, kLimit)) << service.Errors();

  const Outcome local =
      RunTool(BIOMETRICS_CLI, {"--scenario", Scenario("two-units.json"), "units"});
  const Outcome remote = RunTool(BIOMETRICS_CLI, {"--connect", socket, "units"});
  EXPECT_EQ(remote.exitCode, 0) << remote.errors << service.Errors();
  EXPECT_EQ(remote.output, local.output);
  ASSERT_TRUE(service.WaitForErrors("serving on " + socket, kLimit)) << service.Errors();
  EXPECT_NE(service.Errors().find(
                "INFO  BiometricsService: serving the socket systemd handed over: " + socket),
            std::string::npos)
      << service.Errors();
  EXPECT_EQ(notify.Next(kLimit).value_or("nothing"), "READY=1\nSTATUS=serving on " + socket);

  service.Signal(SIGTERM);
  EXPECT_EQ(service.WaitForExit(kLimit), std::optional<int>(0)) << service.Errors();
  EXPECT_EQ(notify.Next(kLimit).value_or("nothing"), "STOPPING=1");
  EXPECT_TRUE(fs::is_socket(fs::symlink_status(socket)))
      << "the server removed the socket systemd handed it";
}

TEST(Systemd, MoreThanOneSocketHandedOverIsAnErrorThatSaysWhatToChange) {
  const std::optional<std::string> activate = Tool("systemd-socket-activate");
  if (!activate) {
    GTEST_SKIP() << "systemd-socket-activate is not installed: socket activation is not tried";
  }
  Folder folder;
  ChildProcess service(
      *activate,
      {"--listen=" + folder.File("a.sock"), "--listen=" + folder.File("b.sock"), "--fdname=a:b",
       BIOMETRICS_CLI, "--scenario", Scenario("two-units.json"), "serve"},
      kEnvironment);
  ASSERT_TRUE(service.WaitForErrors("Listening on " + folder.File("b.sock"), kLimit))
      << service.Errors();
  // The first client starts it.
  const Outcome remote = RunTool(BIOMETRICS_CLI, {"--connect", folder.File("a.sock"), "units"});
  EXPECT_NE(remote.exitCode, 0);
  EXPECT_EQ(service.WaitForExit(kLimit), std::optional<int>(2)) << service.Errors();
  EXPECT_NE(service.Errors().find("socket activation: expected one socket, systemd handed over 2 "
                                  "(a, b); give the socket unit a single ListenStream="),
            std::string::npos)
      << service.Errors();
}

}  // namespace
}  // namespace Biometrics::testing
