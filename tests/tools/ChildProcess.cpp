#include "tools/ChildProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <system_error>
#include <utility>

namespace Biometrics::testing {
namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void ThrowErrno(const char* what) {
  throw std::system_error(errno, std::generic_category(), what);
}

// Closes a descriptor once; for the paths that leave the constructor early.
struct Descriptor {
  int fd = -1;
  Descriptor() = default;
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

// The main side of a new pseudo-terminal in `main`; returns the name of the other side.
std::string OpenTerminal(Descriptor& main) {
  main.fd = posix_openpt(O_RDWR | O_NOCTTY);
  if (main.fd < 0 || fcntl(main.fd, F_SETFD, FD_CLOEXEC) != 0 || grantpt(main.fd) != 0 ||
      unlockpt(main.fd) != 0) {
    ThrowErrno("posix_openpt");
  }
  char name[256] = {};
  if (ptsname_r(main.fd, name, sizeof name) != 0) {
    ThrowErrno("ptsname_r");
  }
  return name;
}

void MakePipe(Descriptor& readEnd, Descriptor& writeEnd) {
  int ends[2] = {-1, -1};
  if (pipe2(ends, O_CLOEXEC) != 0) {
    ThrowErrno("pipe2");
  }
  readEnd.fd = ends[0];
  writeEnd.fd = ends[1];
}

std::vector<std::string> Environment(
    const std::map<std::string, std::optional<std::string>>& changes) {
  std::vector<std::string> result;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string variable(*entry);
    const std::string name = variable.substr(0, variable.find('='));
    if (changes.count(name) == 0) {
      result.push_back(variable);
    }
  }
  for (const auto& [name, value] : changes) {
    if (value) {
      result.push_back(name + "=" + *value);
    }
  }
  return result;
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

}  // namespace

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& arguments,
                           const std::map<std::string, std::optional<std::string>>& environment,
                           const ChildSetup& setup) {
  Descriptor outputRead;
  Descriptor outputWrite;
  Descriptor errorRead;
  Descriptor errorWrite;
  std::string terminalName;
  std::string outputTerminalName;
  if (setup.output == ChildSetup::Output::Pipe) {
    MakePipe(outputRead, outputWrite);
  } else if (setup.output == ChildSetup::Output::Terminal) {
    outputTerminalName = OpenTerminal(outputRead);
  }
  if (setup.errorsOnTerminal) {
    terminalName = OpenTerminal(errorRead);
  } else {
    MakePipe(errorRead, errorWrite);
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (setup.inputClosed) {
    posix_spawn_file_actions_addclose(&actions, STDIN_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  switch (setup.output) {
    case ChildSetup::Output::Pipe:
      posix_spawn_file_actions_adddup2(&actions, outputWrite.fd, STDOUT_FILENO);
      break;
    case ChildSetup::Output::Closed:
      posix_spawn_file_actions_addclose(&actions, STDOUT_FILENO);
      break;
    case ChildSetup::Output::File:
      posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, setup.outputFile.c_str(), O_WRONLY,
                                       0);
      break;
    case ChildSetup::Output::Terminal:
      posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outputTerminalName.c_str(),
                                       O_RDWR | O_NOCTTY, 0);
      break;
  }
  if (setup.errorsOnTerminal) {
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, terminalName.c_str(),
                                     O_RDWR | O_NOCTTY, 0);
  } else {
    posix_spawn_file_actions_adddup2(&actions, errorWrite.fd, STDERR_FILENO);
  }
  if (!setup.workingDirectory.empty()) {
    posix_spawn_file_actions_addchdir_np(&actions, setup.workingDirectory.c_str());
  }

  // The child starts with default signal handling and nothing blocked, whatever the test runner
  // has set up for itself.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigemptyset(&none);
  sigset_t terminating;
  sigemptyset(&terminating);
  sigaddset(&terminating, SIGINT);
  sigaddset(&terminating, SIGTERM);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &terminating);
  // A group of its own, so that a signal to the group reaches the child and its children only.
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setflags(&attributes,
                           POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

  std::vector<std::string> argumentStrings{program};
  argumentStrings.insert(argumentStrings.end(), arguments.begin(), arguments.end());
  std::vector<std::string> environmentStrings = Environment(environment);
  std::vector<char*> argv = Pointers(argumentStrings);
  std::vector<char*> envp = Pointers(environmentStrings);

  const int error =
      posix_spawn(&mPid, program.c_str(), &actions, &attributes, argv.data(), envp.data());
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) {
    throw std::system_error(error, std::generic_category(), "posix_spawn " + program);
  }
  mOutputPipe = outputRead.Release();
  mErrorPipe = errorRead.Release();
}

ChildProcess::~ChildProcess() {
  if (!mReaped && mPid > 0) {
    kill(-mPid, SIGKILL);
    int status = 0;
    waitpid(mPid, &status, 0);
  }
  for (const int fd : {mOutputPipe, mErrorPipe}) {
    if (fd >= 0) {
      close(fd);
    }
  }
}

bool ChildProcess::Read(Clock::time_point deadline) {
  while (mOutputPipe >= 0 || mErrorPipe >= 0) {
    pollfd fds[2] = {{mOutputPipe, POLLIN, 0}, {mErrorPipe, POLLIN, 0}};
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left < 0) {
      return true;
    }
    const int ready = poll(fds, 2, static_cast<int>(left));
    if (ready < 0 && errno != EINTR) {
      ThrowErrno("poll");
    }
    if (ready <= 0) {
      continue;
    }
    for (pollfd& entry : fds) {
      if (entry.fd < 0 || (entry.revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
        continue;
      }
      char buffer[4096];
      const ssize_t count = read(entry.fd, buffer, sizeof buffer);
      if (count < 0 && errno == EINTR) {
        continue;
      }
      int& source = entry.fd == mOutputPipe ? mOutputPipe : mErrorPipe;
      if (count <= 0) {
        close(source);
        source = -1;
        continue;
      }
      (&source == &mOutputPipe ? mOutput : mErrors).append(buffer, static_cast<std::size_t>(count));
    }
    // Back to the caller after any data, so that it can look at what arrived.
    return mOutputPipe >= 0 || mErrorPipe >= 0;
  }
  return false;
}

bool ChildProcess::WaitForOutput(std::string_view text, std::chrono::milliseconds limit) {
  const Clock::time_point deadline = Clock::now() + limit;
  while (mOutput.find(text) == std::string::npos) {
    if (Clock::now() >= deadline || !Read(deadline)) {
      return mOutput.find(text) != std::string::npos;
    }
  }
  return true;
}

bool ChildProcess::ReadFor(std::chrono::milliseconds limit) {
  const Clock::time_point deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    if (!Read(deadline)) {
      return false;
    }
  }
  return mOutputPipe >= 0 || mErrorPipe >= 0;
}

bool ChildProcess::WaitForErrors(std::string_view text, std::chrono::milliseconds limit,
                                 std::size_t count) {
  const auto found = [&] {
    std::size_t seen = 0;
    for (std::size_t at = mErrors.find(text); at != std::string::npos;
         at = mErrors.find(text, at + text.size())) {
      ++seen;
    }
    return seen >= count;
  };
  const Clock::time_point deadline = Clock::now() + limit;
  while (!found()) {
    if (Clock::now() >= deadline || !Read(deadline)) {
      return found();
    }
  }
  return true;
}

void ChildProcess::Signal(int signal) const {
  if (!mReaped) {
    kill(mPid, signal);
  }
}

void ChildProcess::SignalGroup(int signal) const {
  if (!mReaped) {
    kill(-mPid, signal);
  }
}

void ChildProcess::CloseOutput() {
  if (mOutputPipe >= 0) {
    close(mOutputPipe);
    mOutputPipe = -1;
  }
}

std::optional<int> ChildProcess::WaitForExit(std::chrono::milliseconds limit) {
  const Clock::time_point deadline = Clock::now() + limit;
  while (Read(deadline)) {
    if (Clock::now() >= deadline) {
      return std::nullopt;
    }
  }
  if (mOutputPipe >= 0 || mErrorPipe >= 0) {
    return std::nullopt;
  }
  // Both pipes have reached their end: the child is exiting, so this wait is short.
  int status = 0;
  while (waitpid(mPid, &status, 0) < 0) {
    if (errno != EINTR) {
      ThrowErrno("waitpid");
    }
  }
  mReaped = true;
  return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
}

}  // namespace Biometrics::testing
