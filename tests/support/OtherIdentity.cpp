#include "support/OtherIdentity.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <utility>

namespace Biometrics::testing {

namespace {

// The descriptor the body writes to, after the child has closed every other one it inherited
// (the server's sockets among them, which would otherwise outlive their close in the parent).
constexpr int kChildOutput = 3;
// Exit statuses of a child that never reached its body.
constexpr int kCannotClose = 125;
constexpr int kCannotTakeIdentity = 126;

class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : mFd(fd) {}
  ~Descriptor() { Reset(); }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  Descriptor(Descriptor&&) = delete;
  Descriptor& operator=(Descriptor&&) = delete;

  [[nodiscard]] int Get() const { return mFd; }
  int Release() { return std::exchange(mFd, -1); }
  void Reset() {
    if (mFd >= 0) {
      ::close(mFd);
      mFd = -1;
    }
  }

 private:
  int mFd;
};

bool WriteAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t count = ::write(fd, data, size);
    if (count < 0 && errno == EINTR) {
      continue;
    }
    if (count <= 0) {
      return false;
    }
    data += count;
    size -= static_cast<std::size_t>(count);
  }
  return true;
}

[[noreturn]] void RunChild(const Identity& identity, const std::function<int(int)>& body,
                           int output) {
  if (::dup2(output, kChildOutput) < 0 || ::close_range(kChildOutput + 1, ~0U, 0) != 0) {
    ::_exit(kCannotClose);
  }
  // Groups first: once the uid is not root, neither the groups nor the gid may change.
  if (::setgroups(identity.groups.size(), identity.groups.data()) != 0 ||
      ::setgid(identity.gid) != 0 || ::setuid(identity.uid) != 0) {
    ::_exit(kCannotTakeIdentity);
  }
  ::_exit(body(kChildOutput));
}

}  // namespace

bool CanTakeOtherIdentities() { return ::geteuid() == 0; }

ChildAs::ChildAs(const Identity& identity, const std::function<int(int output)>& body)
    : mName(identity.name) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    mError = std::string("pipe: ") + std::strerror(errno);
    return;
  }
  Descriptor readEnd(fds[0]);
  const Descriptor writeEnd(fds[1]);
  mPid = ::fork();
  if (mPid < 0) {
    mError = std::string("fork: ") + std::strerror(errno);
    return;
  }
  if (mPid == 0) {
    RunChild(identity, body, writeEnd.Get());
  }
  mOutput = readEnd.Release();
  // Through syscall: glibc 2.36's <sys/pidfd.h> declares pidfd_open without C linkage for C++.
  mExited = static_cast<int>(::syscall(SYS_pidfd_open, mPid, 0));
}

ChildAs::~ChildAs() {
  if (mPid > 0) {
    ::kill(mPid, SIGKILL);
    int status = 0;
    while (::waitpid(mPid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  const Descriptor output(mOutput);
  const Descriptor exited(mExited);
}

namespace {

// Whether `fd` has something to read (or its end) before `deadline`.
bool ReadyBefore(int fd, std::chrono::steady_clock::time_point deadline) {
  while (true) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd watched{fd, POLLIN, 0};
    const int count =
        ::poll(&watched, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
    if (count >= 0 || errno != EINTR) {
      return count > 0;
    }
  }
}

}  // namespace

bool ChildAs::WaitForOutput(const std::string& text, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (mOutputSoFar.find(text) == std::string::npos) {
    if (mPid <= 0 || !ReadyBefore(mOutput, deadline)) {
      return false;
    }
    char buffer[4096];
    const ssize_t count = ::read(mOutput, buffer, sizeof(buffer));
    if (count > 0) {
      mOutputSoFar.append(buffer, static_cast<std::size_t>(count));
    } else if (count == 0 || errno != EINTR) {
      return false;
    }
  }
  return true;
}

ChildOutcome ChildAs::Wait(std::chrono::milliseconds limit) {
  ChildOutcome outcome;
  outcome.error = mError;
  outcome.output = std::exchange(mOutputSoFar, std::string());
  if (mPid <= 0) {
    return outcome;
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const auto ready = [&deadline](int fd) { return ReadyBefore(fd, deadline); };
  // The output ends when the child does; then the child is reaped.
  bool outputEnded = false;
  while (!outputEnded && ready(mOutput)) {
    char buffer[4096];
    const ssize_t count = ::read(mOutput, buffer, sizeof(buffer));
    if (count > 0) {
      outcome.output.append(buffer, static_cast<std::size_t>(count));
    } else if (count == 0 || errno != EINTR) {
      outputEnded = true;
    }
  }
  if (!outputEnded || mExited < 0 || !ready(mExited)) {
    return outcome;  // the destructor kills it
  }
  int status = 0;
  while (::waitpid(mPid, &status, 0) < 0 && errno == EINTR) {
  }
  mPid = -1;
  outcome.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  if (outcome.exitCode == kCannotClose || outcome.exitCode == kCannotTakeIdentity) {
    outcome.error = "the child could not take the identity " + mName;
  }
  return outcome;
}

ChildOutcome RunAs(const Identity& identity, const std::function<int(int output)>& body,
                   std::chrono::milliseconds limit) {
  ChildAs child(identity, body);
  return child.Wait(limit);
}

int ExchangeLines(const char* path, const char* request, int lines, int output) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::size_t length = std::min(std::strlen(path), sizeof(address.sun_path) - 1);
  std::copy(path, path + length, static_cast<char*>(address.sun_path));
  // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast)
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    return 3;
  }
  static_cast<void>(::send(fd, request, std::strlen(request), MSG_NOSIGNAL));
  char buffer[4096];
  ssize_t count = 0;
  while (lines > 0 && (count = ::read(fd, buffer, sizeof(buffer))) > 0) {
    const auto size = static_cast<std::size_t>(count);
    if (!WriteAll(output, buffer, size)) {
      return 4;
    }
    lines -= static_cast<int>(std::count(buffer, buffer + size, '\n'));
  }
  ::close(fd);
  return 0;
}

std::optional<DatabaseMember> FindDatabaseMember() {
  // Read once, before any child is forked: the user database's functions are not for children.
  ::setgrent();
  std::optional<DatabaseMember> found;
  while (const group* entry = ::getgrent()) {
    for (char** member = entry->gr_mem; member != nullptr && *member != nullptr && !found;
         ++member) {
      const passwd* user = ::getpwnam(*member);
      if (user != nullptr && user->pw_uid != 0 && user->pw_gid != entry->gr_gid) {
        found =
            DatabaseMember{{"a member listed in the user database", user->pw_uid, user->pw_gid, {}},
                           entry->gr_gid};
      }
    }
    if (found) {
      break;
    }
  }
  ::endgrent();
  return found;
}

}  // namespace Biometrics::testing
