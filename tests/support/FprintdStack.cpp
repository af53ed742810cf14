#include "support/FprintdStack.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace Biometrics::testing {
namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void ThrowErrno(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

// Closes a descriptor once, for the paths that leave the constructor early.
struct Descriptor {
  int fd = -1;
  Descriptor() = default;
  explicit Descriptor(int value) : fd(value) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  Descriptor(Descriptor&&) = delete;
  Descriptor& operator=(Descriptor&&) = delete;
  ~Descriptor() {
    if (fd >= 0) {
      close(fd);
    }
  }
  int Release() { return std::exchange(fd, -1); }
};

std::string MakeDirectory() {
  const char* base = std::getenv("TMPDIR");  // NOLINT(concurrency-mt-unsafe): read only
  std::string pattern =
      std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/biometrics-fprintd-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) {
    ThrowErrno("mkdtemp " + pattern);
  }
  return pattern;
}

bool KeepDirectory() {
  return std::getenv("BIOMETRICS_FPRINTD_STACK_KEEP") != nullptr;  // NOLINT(concurrency-mt-unsafe)
}

std::vector<char*> Pointers(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  pointers.reserve(strings.size() + 1);
  for (std::string& text : strings) {
    pointers.push_back(text.data());
  }
  pointers.push_back(nullptr);
  return pointers;
}

int Remaining(Clock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

}  // namespace

FprintdStack::FprintdStack(Options options) : mDirectory(MakeDirectory()) {
  // One socket is the launcher's standard input and output: a write to a launcher that has died
  // then fails with EPIPE instead of raising SIGPIPE here, and our death closes its input.
  std::array<int, 2> ends{-1, -1};
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends.data()) != 0) {
    ThrowErrno("socketpair");
  }
  Descriptor ours(ends[0]);
  Descriptor theirs(ends[1]);
  const std::string logPath = mDirectory + "/launcher.log";
  // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg): open's mode argument
  Descriptor log(open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (log.fd < 0) {
    ThrowErrno("open " + logPath);
  }

  // Everything the child needs is made before fork: after it, only async-signal-safe calls.
  std::vector<std::string> arguments{BIOMETRICS_PYTHON3, BIOMETRICS_FPRINTD_STACK, mDirectory,
                                     "--sensors", std::to_string(options.sensors)};
  std::vector<char*> argv = Pointers(arguments);
  const pid_t parent = getpid();
  sigset_t none;
  sigemptyset(&none);

  mLauncherPid = fork();
  if (mLauncherPid < 0) {
    ThrowErrno("fork");
  }
  if (mLauncherPid == 0) {
    // A group of its own, so that the end can reach every process of the stack at once; and
    // SIGTERM, which the launcher answers by ending its children, when this process dies.
    setpgid(0, 0);
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg): prctl's option arguments
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent) {
      _exit(127);
    }
    // The child has one thread: the one that forked.
    sigprocmask(SIG_SETMASK, &none, nullptr);  // NOLINT(concurrency-mt-unsafe)
    static_cast<void>(signal(SIGTERM, SIG_DFL));
    static_cast<void>(signal(SIGINT, SIG_DFL));
    static_cast<void>(signal(SIGPIPE, SIG_DFL));
    if (dup2(theirs.fd, STDIN_FILENO) < 0 || dup2(theirs.fd, STDOUT_FILENO) < 0 ||
        dup2(log.fd, STDERR_FILENO) < 0) {
      _exit(127);
    }
    execv(argv[0], argv.data());
    _exit(127);
  }
  // Both sides set the group, so that it exists before either one uses it.
  setpgid(mLauncherPid, mLauncherPid);
  mToLauncher = ours.Release();
  mFromLauncher = mToLauncher;

  std::string line;
  try {
    line = ReadLine(Clock::now() + std::chrono::seconds(60));
  } catch (...) {
    End();
    throw;
  }
  if (line.rfind("ready ", 0) != 0) {
    const std::string launcherLog = Log("launcher");
    End();
    throw std::runtime_error("the fprintd stack did not start: " +
                             (line.empty() ? std::string("the launcher said nothing") : line) +
                             (launcherLog.empty() ? "" : "\n" + launcherLog));
  }
  TakeDescription(line.substr(6));
}

FprintdStack::~FprintdStack() { End(); }

void FprintdStack::End() {
  if (mLauncherPid <= 0) {
    return;
  }
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(30);
  if (mToLauncher >= 0) {
    static_cast<void>(send(mToLauncher, "quit\n", 5, MSG_NOSIGNAL));
    // The launcher has ended its children when it closes its end.
    char buffer[256];
    for (;;) {
      pollfd entry{mFromLauncher, POLLIN, 0};
      const int ready = poll(&entry, 1, Remaining(deadline));
      if (ready < 0 && errno == EINTR) {
        continue;
      }
      if (ready <= 0 || recv(mFromLauncher, buffer, sizeof buffer, 0) <= 0) {
        break;
      }
    }
    close(mToLauncher);
    mToLauncher = mFromLauncher = -1;
  }
  // Whatever is left of the group, while the unreaped launcher keeps its id from reuse.
  kill(-mLauncherPid, SIGKILL);
  int status = 0;
  while (waitpid(mLauncherPid, &status, 0) < 0 && errno == EINTR) {
  }
  mLauncherPid = -1;
  mFprintdPid = 0;
  if (!KeepDirectory()) {
    std::error_code ignored;
    std::filesystem::remove_all(mDirectory, ignored);
  }
}

std::string FprintdStack::ReadLine(Clock::time_point deadline) {
  for (;;) {
    const std::size_t end = mPending.find('\n');
    if (end != std::string::npos) {
      std::string line = mPending.substr(0, end);
      mPending.erase(0, end + 1);
      return line;
    }
    pollfd entry{mFromLauncher, POLLIN, 0};
    const int ready = poll(&entry, 1, Remaining(deadline));
    if (ready < 0 && errno == EINTR) {
      continue;
    }
    if (ready < 0) {
      ThrowErrno("poll");
    }
    if (ready == 0) {
      throw std::runtime_error("the fprintd stack did not answer in time");
    }
    char buffer[4096];
    const ssize_t count = recv(mFromLauncher, buffer, sizeof buffer, 0);
    if (count < 0 && errno == EINTR) {
      continue;
    }
    if (count <= 0) {
      return {};  // the launcher has gone
    }
    mPending.append(buffer, static_cast<std::size_t>(count));
  }
}

std::string FprintdStack::Command(const std::string& line, std::chrono::milliseconds limit) {
  const std::string text = line + "\n";
  if (mToLauncher < 0 || send(mToLauncher, text.data(), text.size(), MSG_NOSIGNAL) !=
                             static_cast<ssize_t>(text.size())) {
    throw std::runtime_error("fprintd stack: " + line + ": the launcher has gone");
  }
  const std::string answer = ReadLine(Clock::now() + limit);
  if (answer == "ok") {
    return {};
  }
  if (answer.rfind("ok ", 0) == 0) {
    return answer.substr(3);
  }
  throw std::runtime_error("fprintd stack: " + line + ": " +
                           (answer.empty()
                                ? std::string("the launcher has gone")
                                : answer.substr(answer.rfind("error ", 0) == 0 ? 6 : 0)));
}

void FprintdStack::TakeDescription(const std::string& json) {
  const nlohmann::json description = nlohmann::json::parse(json);
  mBusAddress = description.at("bus").get<std::string>();
  mFprintdPid = description.at("fprintd_pid").get<pid_t>();
  mSensorSockets.clear();
  mDevicePaths.clear();
  for (const nlohmann::json& sensor : description.at("sensors")) {
    mSensorSockets.push_back(sensor.at("socket").get<std::string>());
    mDevicePaths.push_back(sensor.at("device").is_string() ? sensor.at("device").get<std::string>()
                                                           : std::string());
  }
}

const std::string& FprintdStack::SensorSocket(int sensor) const {
  return mSensorSockets.at(static_cast<std::size_t>(sensor));
}

const std::string& FprintdStack::DevicePath(int sensor) const {
  return mDevicePaths.at(static_cast<std::size_t>(sensor));
}

std::string FprintdStack::PrintOf(const std::string& user, const std::string& finger) {
  return user + "." + finger;
}

void FprintdStack::Enroll(const std::string& user, const std::string& finger, int sensor) {
  Command("enroll " + std::to_string(sensor) + " " + user + " " + finger + " " +
          PrintOf(user, finger));
}

void FprintdStack::Scan(const std::string& user, const std::string& finger, int sensor) {
  SensorCommand("SCAN " + PrintOf(user, finger), sensor);
}

void FprintdStack::ScanUnknown(int sensor) { SensorCommand("SCAN nobody-enrolled-this", sensor); }

void FprintdStack::Retry(int code, int sensor) {
  SensorCommand("RETRY " + std::to_string(code), sensor);
}

void FprintdStack::Error(int code, int sensor) {
  SensorCommand("ERROR " + std::to_string(code), sensor);
}

std::vector<std::string> FprintdStack::SensorCommand(const std::string& command, int sensor) {
  const std::string reply = Command("sensor " + std::to_string(sensor) + " " + command);
  std::vector<std::string> lines;
  if (!reply.empty()) {
    for (const nlohmann::json& line : nlohmann::json::parse(reply)) {
      lines.push_back(line.get<std::string>());
    }
  }
  return lines;
}

void FprintdStack::ClaimAsAnotherProgram(const std::string& user, int sensor) {
  Command("claim " + std::to_string(sensor) + " " + user);
}

void FprintdStack::ReleaseOtherClaim(int sensor) { Command("release " + std::to_string(sensor)); }

void FprintdStack::HoldPolkitChecks(bool hold) {
  Command(std::string("polkit-hold ") + (hold ? "on" : "off"));
}

void FprintdStack::WaitForHeldPolkitCheck() { Command("polkit-held"); }

void FprintdStack::AnswerHeldPolkitChecks() { Command("polkit-answer"); }

void FprintdStack::SetPolkit(bool allowed) {
  SetPolkitActions(allowed ? std::vector<std::string>{"net.reactivated.fprint.device.verify",
                                                      "net.reactivated.fprint.device.enroll",
                                                      "net.reactivated.fprint.device.setusername"}
                           : std::vector<std::string>{});
}

void FprintdStack::SetPolkitActions(const std::vector<std::string>& actions) {
  std::string line = "polkit";
  for (const std::string& action : actions) {
    line += " " + action;
  }
  Command(line);
}

void FprintdStack::SetConsoleUser(const std::optional<std::string>& user) {
  Command("console " + user.value_or("none"));
}

void FprintdStack::StopFprintd() {
  Command("stop-fprintd");
  mFprintdPid = 0;
}

void FprintdStack::KillFprintd() {
  Command("kill-fprintd");
  mFprintdPid = 0;
}

void FprintdStack::StartFprintd() { TakeDescription(Command("start-fprintd")); }

std::string FprintdStack::Log(const std::string& daemon) const {
  std::ifstream file(mDirectory + "/" + daemon + ".log");
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// The environment is changed only between tests, on the test's own thread, while no library call
// runs.
// NOLINTBEGIN(concurrency-mt-unsafe)
ScopedSystemBus::ScopedSystemBus(const std::string& address) {
  if (const char* previous = std::getenv("DBUS_SYSTEM_BUS_ADDRESS")) {
    mPrevious = previous;
  }
  setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
}

ScopedSystemBus::~ScopedSystemBus() {
  if (mPrevious) {
    setenv("DBUS_SYSTEM_BUS_ADDRESS", mPrevious->c_str(), 1);
  } else {
    unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  }
}
// NOLINTEND(concurrency-mt-unsafe)

void FprintdStackTest::SetUp() {
  mStack.emplace(StackOptions());
  mBus.emplace(mStack->BusAddress());
}

void FprintdStackTest::TearDown() {
  if (HasFailure() && mStack) {
    // The end of fprintd's log says what it saw; all of it is in the directory when kept.
    const std::string log = mStack->Log("fprintd");
    const std::size_t tail = log.size() > 6000 ? log.size() - 6000 : 0;
    std::cerr << "--- the end of fprintd's log (" << mStack->Directory()
              << "/fprintd.log; BIOMETRICS_FPRINTD_STACK_KEEP=1 keeps it) ---\n"
              << log.substr(tail) << "---\n";
  }
  mBus.reset();
  mStack.reset();
}

}  // namespace Biometrics::testing
