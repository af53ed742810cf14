#include "platform/fprintd/FprintdStack.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace Biometrics::testing {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* kPython = "/usr/bin/python3";
constexpr const char* kFprintd = "/usr/libexec/fprintd";
constexpr auto kStartLimit = 60s;    // two loaded cores bring the daemons up slowly
constexpr auto kCommandLimit = 60s;  // an enrollment takes several scans
constexpr auto kEndLimit = 30s;

std::string Launcher() {
  return std::string(BIOMETRICS_TEST_SOURCE_DIR) + "/fprintd/fprintd-stack.py";
}

}  // namespace

bool FprintdStack::Available() {
  return ::access(kFprintd, X_OK) == 0 && ::access(kPython, X_OK) == 0 &&
         std::system("/usr/bin/python3 -c 'import dbusmock' 2>/dev/null") ==
             0;  // NOLINT(cert-env33-c)
}

FprintdStack::FprintdStack(int sensors) {
  std::string pattern = "/tmp/biometrics-fprintd-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::system_error(errno, std::generic_category(), "mkdtemp");
  }
  mDirectory = pattern;
  // A launcher that has died must fail the next command, not end this process.
  ::signal(SIGPIPE, SIG_IGN);
  std::array<int, 2> input{};
  std::array<int, 2> output{};
  if (::pipe2(input.data(), O_CLOEXEC) != 0 || ::pipe2(output.data(), O_CLOEXEC) != 0) {
    throw std::system_error(errno, std::generic_category(), "pipe2");
  }
  const std::string launcher = Launcher();
  const std::string count = std::to_string(sensors);
  std::vector<char*> argv = {const_cast<char*>(kPython),
                             const_cast<char*>(launcher.c_str()),
                             const_cast<char*>(mDirectory.c_str()),
                             const_cast<char*>("--sensors"),
                             const_cast<char*>(count.c_str()),
                             nullptr};
  mPid = ::fork();
  if (mPid < 0) {
    throw std::system_error(errno, std::generic_category(), "fork");
  }
  if (mPid == 0) {
    ::dup2(input[0], STDIN_FILENO);
    ::dup2(output[1], STDOUT_FILENO);
    ::execv(kPython, argv.data());
    ::_exit(127);
  }
  ::close(input[0]);
  ::close(output[1]);
  mInput = input[1];
  mOutput = output[0];

  const std::string ready = ReadLine(Clock::now() + kStartLimit);
  if (ready.rfind("ready ", 0) != 0) {
    End();
    throw std::runtime_error("the fprintd stack did not start: " + ready);
  }
  mDescription = nlohmann::json::parse(ready.substr(6));
  if (const char* previous =
          std::getenv("DBUS_SYSTEM_BUS_ADDRESS")) {  // NOLINT(concurrency-mt-unsafe)
    mPreviousBus = previous;
  }
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", mDescription.at("bus").get<std::string>().c_str(),
           1);  // NOLINT(concurrency-mt-unsafe)
}

FprintdStack::~FprintdStack() {
  if (mPreviousBus) {
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", mPreviousBus->c_str(), 1);  // NOLINT(concurrency-mt-unsafe)
  } else {
    ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");  // NOLINT(concurrency-mt-unsafe)
  }
  End();
}

void FprintdStack::End() {
  if (mPid <= 0) {
    return;
  }
  // A closed input is the launcher's signal to end everything it started.
  ::close(mInput);
  mInput = -1;
  const Clock::time_point deadline = Clock::now() + kEndLimit;
  std::array<char, 4096> chunk{};
  while (true) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd waiting{mOutput, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&waiting, 1, static_cast<int>(left.count())) <= 0) {
      ::kill(mPid, SIGKILL);  // it did not end in time: its own death signal ends the rest
      break;
    }
    if (::read(mOutput, chunk.data(), chunk.size()) <= 0) {
      break;  // the launcher has gone
    }
  }
  ::close(mOutput);
  int status = 0;
  ::waitpid(mPid, &status, 0);
  mPid = -1;
}

std::string FprintdStack::ReadLine(Clock::time_point deadline) {
  std::array<char, 4096> chunk{};
  while (true) {
    const std::size_t end = mBuffered.find('\n');
    if (end != std::string::npos) {
      std::string line = mBuffered.substr(0, end);
      mBuffered.erase(0, end + 1);
      return line;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd waiting{mOutput, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&waiting, 1, static_cast<int>(left.count())) <= 0) {
      return "error no answer from the fprintd stack in time";
    }
    const ssize_t read = ::read(mOutput, chunk.data(), chunk.size());
    if (read <= 0) {
      return "error the fprintd stack ended";
    }
    mBuffered.append(chunk.data(), static_cast<std::size_t>(read));
  }
}

nlohmann::json FprintdStack::Command(const std::string& command) {
  const std::string line = command + "\n";
  if (::write(mInput, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
    throw std::runtime_error("the fprintd stack does not take commands");
  }
  const std::string answer = ReadLine(Clock::now() + kCommandLimit);
  if (answer == "ok") {
    return nullptr;
  }
  if (answer.rfind("ok ", 0) == 0) {
    return nlohmann::json::parse(answer.substr(3));
  }
  throw std::runtime_error("\"" + command + "\": " + answer);
}

}  // namespace Biometrics::testing
