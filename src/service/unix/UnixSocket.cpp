#include "service/unix/UnixSocket.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

namespace Biometrics::service {
namespace {

constexpr int kBacklog = 128;
constexpr std::size_t kReadChunk = 4096;
// A listener out of file descriptors waits this long before it tries again.
constexpr int kRetryAfterMilliseconds = 100;

std::string ErrorText(int error) { return std::generic_category().message(error); }

// Closes a descriptor on every way out.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd = -1) : mFd(fd) {}
  ~FileDescriptor() { Reset(); }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  FileDescriptor(FileDescriptor&& other) noexcept : mFd(other.mFd) { other.mFd = -1; }
  FileDescriptor& operator=(FileDescriptor&& other) noexcept {
    if (this != &other) {
      Reset();
      mFd = other.mFd;
      other.mFd = -1;
    }
    return *this;
  }
  [[nodiscard]] int get() const { return mFd; }
  void Reset() {
    if (mFd >= 0) {
      ::close(mFd);
      mFd = -1;
    }
  }

 private:
  int mFd;
};

bool FillAddress(const std::string& path, sockaddr_un& address) {
  address = {};
  address.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof(address.sun_path)) {
    return false;
  }
  std::copy(path.begin(), path.end(), static_cast<char*>(address.sun_path));
  return true;
}

int Connect(int fd, const sockaddr_un& address) {
  // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): the sockets API's own cast
  const auto* generic = reinterpret_cast<const sockaddr*>(&address);
  int result = 0;
  do {
    result = ::connect(fd, generic, sizeof(address));
  } while (result != 0 && errno == EINTR);
  return result == 0 ? 0 : errno;
}

int RemainingMilliseconds(std::chrono::steady_clock::time_point deadline) {
  const auto left =
      std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, 1 << 30));
}

class UnixConnection final : public Connection {
 public:
  UnixConnection(FileDescriptor fd, PeerIdentity peer)
      : mFd(std::move(fd)), mPeer(std::move(peer)) {
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg): fcntl is the only way to set the flag
    ::fcntl(mFd.get(), F_SETFL, ::fcntl(mFd.get(), F_GETFL) | O_NONBLOCK);
  }
  ~UnixConnection() override = default;
  UnixConnection(const UnixConnection&) = delete;
  UnixConnection& operator=(const UnixConnection&) = delete;
  UnixConnection(UnixConnection&&) = delete;
  UnixConnection& operator=(UnixConnection&&) = delete;

  ReadStatus ReadLine(std::string* line, std::size_t limit,
                      std::chrono::milliseconds timeout) override {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::size_t searched = 0;
    while (true) {
      const std::size_t newline = mPending.find('\n', searched);
      if (newline != std::string::npos) {
        if (newline > limit) {
          return ReadStatus::TOO_LONG;
        }
        line->assign(mPending, 0, newline);
        mPending.erase(0, newline + 1);
        return ReadStatus::LINE;
      }
      searched = mPending.size();
      if (mPending.size() > limit) {
        return ReadStatus::TOO_LONG;
      }
      if (mClosed) {
        return ReadStatus::CLOSED;
      }
      pollfd watch{mFd.get(), POLLIN, 0};
      const int ready = ::poll(&watch, 1, RemainingMilliseconds(deadline));
      if (ready == 0) {
        return ReadStatus::TIMED_OUT;
      }
      if (ready < 0) {
        if (errno == EINTR) {
          continue;
        }
        return ReadStatus::CLOSED;
      }
      std::array<char, kReadChunk> chunk{};
      const ssize_t count = ::read(mFd.get(), chunk.data(), chunk.size());
      if (count > 0) {
        mPending.append(chunk.data(), static_cast<std::size_t>(count));
      } else if (count == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        return ReadStatus::CLOSED;
      }
    }
  }

  bool WriteLine(std::string_view line, std::chrono::milliseconds timeout) override {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string data(line);
    data.push_back('\n');
    std::size_t sent = 0;
    while (sent < data.size()) {
      if (mClosed) {
        return false;
      }
      const ssize_t count = ::send(mFd.get(), data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
      if (count >= 0) {
        sent += static_cast<std::size_t>(count);
        continue;
      }
      if (errno == EINTR) {
        continue;
      }
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        return false;
      }
      pollfd watch{mFd.get(), POLLOUT, 0};
      const int left = RemainingMilliseconds(deadline);
      if (left == 0 || (::poll(&watch, 1, left) == 0)) {
        return false;
      }
    }
    return true;
  }

  [[nodiscard]] const PeerIdentity& Peer() const override { return mPeer; }

  // Shutting the socket down wakes a poll on another thread; the descriptor itself stays until
  // the destructor, so its number cannot be reused under that thread.
  void Close() override {
    mClosed = true;
    ::shutdown(mFd.get(), SHUT_RDWR);
  }

 private:
  FileDescriptor mFd;
  PeerIdentity mPeer;
  std::atomic<bool> mClosed{false};
  std::string mPending;  // read by ReadLine only
};

// The group that owns the socket, by number and by name.
struct Group {
  gid_t number = 0;
  std::string name;
};

std::optional<Group> GroupEntry(const std::string* name, gid_t number) {
  std::vector<char> buffer(16384);
  struct group entry {};
  struct group* found = nullptr;
  int error = 0;
  while ((error = name != nullptr
                      ? ::getgrnam_r(name->c_str(), &entry, buffer.data(), buffer.size(), &found)
                      : ::getgrgid_r(number, &entry, buffer.data(), buffer.size(), &found)) ==
             ERANGE &&
         buffer.size() < (std::size_t{1} << 24)) {
    buffer.resize(buffer.size() * 2);
  }
  if (error != 0 && error != ENOENT && error != ESRCH) {
    throw std::runtime_error(std::string("the group database cannot be read: ") + ErrorText(error));
  }
  if (found == nullptr) {
    return std::nullopt;
  }
  return Group{found->gr_gid, found->gr_name};
}

Group ResolveGroup(const std::optional<std::string>& group) {
  if (!group) {
    const gid_t own = ::getegid();
    const std::optional<Group> entry = GroupEntry(nullptr, own);
    return entry ? *entry : Group{own, std::to_string(own)};
  }
  const auto fail = [&group](const std::string& reason) {
    return std::runtime_error("--group " + *group + ": " + reason);
  };
  if (group->empty()) {
    throw fail("expected a group's name or number");
  }
  const bool numeric =
      std::all_of(group->begin(), group->end(), [](char c) { return c >= '0' && c <= '9'; });
  if (numeric) {
    // (gid_t)-1 is no group: chown reads it as "leave the group as it is".
    constexpr auto kLast = static_cast<std::uint64_t>(static_cast<gid_t>(-1)) - 1;
    std::uint64_t number = 0;
    const char* end = group->data() + group->size();
    const auto [ptr, error] = std::from_chars(group->data(), end, number);
    if (error != std::errc() || ptr != end || number > kLast) {
      throw fail("expected a group number from 0 to " + std::to_string(kLast));
    }
    const std::optional<Group> entry = GroupEntry(nullptr, static_cast<gid_t>(number));
    if (!entry) {
      throw fail("no group has this number");
    }
    return *entry;
  }
  const std::optional<Group> entry = GroupEntry(&*group, 0);
  if (!entry) {
    throw fail("no such group");
  }
  return *entry;
}

// The supplementary groups the kernel gave the peer's process, as it was when it connected.
std::vector<gid_t> PeerGroups(int fd) {
  std::vector<gid_t> groups(64);
  while (true) {
    auto length = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &length) == 0) {
      groups.resize(length / sizeof(gid_t));
      return groups;
    }
    // The length needed comes back with ERANGE.
    if (errno != ERANGE || length / sizeof(gid_t) <= groups.size()) {
      return {};
    }
    groups.resize(length / sizeof(gid_t));
  }
}

// The groups the user database gives the account of `uid`.
std::vector<gid_t> AccountGroups(uid_t uid) {
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  int error = 0;
  while ((error = ::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found)) == ERANGE &&
         buffer.size() < (std::size_t{1} << 24)) {
    buffer.resize(buffer.size() * 2);
  }
  if (error != 0 || found == nullptr) {
    return {};
  }
  int count = 64;
  std::vector<gid_t> groups(static_cast<std::size_t>(count));
  while (::getgrouplist(found->pw_name, found->pw_gid, groups.data(), &count) < 0) {
    groups.resize(static_cast<std::size_t>(count));
  }
  groups.resize(static_cast<std::size_t>(count));
  return groups;
}

// Holding the group: as the peer's own group, one of its process's groups, or one its account
// is listed in (the kernel's list is the one that let it past the file's mode; the database's
// covers a process that dropped its supplementary groups).
bool HoldsGroup(int fd, const ucred& credentials, gid_t group) {
  if (credentials.gid == group) {
    return true;
  }
  const std::vector<gid_t> own = PeerGroups(fd);
  if (std::find(own.begin(), own.end(), group) != own.end()) {
    return true;
  }
  const std::vector<gid_t> listed = AccountGroups(credentials.uid);
  return std::find(listed.begin(), listed.end(), group) != listed.end();
}

}  // namespace

class UnixSocketListener::Impl {
 public:
  std::string path;
  Group group;
  FileDescriptor socket;
  FileDescriptor wakeRead;
  FileDescriptor wakeWrite;
  dev_t device = 0;
  ino_t inode = 0;
  std::atomic<bool> closed{false};

  [[nodiscard]] PeerIdentity Identify(int fd) const {
    PeerIdentity peer;
    ucred credentials{};
    socklen_t length = sizeof(credentials);
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) {
      peer.refusal = "the client's credentials cannot be read: " + ErrorText(errno);
      peer.id = "unknown";
      peer.description = "an unknown client";
      return peer;
    }
    peer.id = "uid:" + std::to_string(credentials.uid);
    peer.sid = "S-1-22-1-" + std::to_string(credentials.uid);
    peer.description =
        "uid " + std::to_string(credentials.uid) + " (pid " + std::to_string(credentials.pid) + ")";
    peer.privileged = credentials.uid == 0;
    peer.admitted = credentials.uid == 0 || credentials.uid == ::geteuid() ||
                    HoldsGroup(fd, credentials, group.number);
    if (!peer.admitted) {
      peer.refusal = "uid " + std::to_string(credentials.uid) +
                     " is neither root, the service's user, nor in the service's group " +
                     group.name + " (" + std::to_string(group.number) +
                     "); ask the machine's administrator to add the account to that group";
    }
    return peer;
  }
};

std::unique_ptr<UnixSocketListener> UnixSocketListener::Create(
    const std::string& path, const std::optional<std::string>& group) {
  auto impl = std::make_unique<Impl>();
  impl->path = path;
  impl->group = ResolveGroup(group);
  const auto fail = [&path](const std::string& reason) {
    return std::runtime_error("socket " + path + ": " + reason);
  };
  sockaddr_un address{};
  if (!FillAddress(path, address)) {
    throw fail("expected a path of 1 to " + std::to_string(sizeof(address.sun_path) - 1) +
               " bytes");
  }
  struct stat existing {};
  if (::lstat(path.c_str(), &existing) == 0) {
    if (!S_ISSOCK(existing.st_mode)) {
      throw fail("something that is not a socket is there; it is left alone");
    }
    const FileDescriptor probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int answer = Connect(probe.get(), address);
    if (answer == 0) {
      throw fail("a server answers on it already");
    }
    if (answer != ECONNREFUSED) {
      throw fail("cannot tell whether a server answers on it: " + ErrorText(answer));
    }
    // Nobody listens: a socket left over by a server that ended without removing it.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      throw fail("cannot remove the stale socket: " + ErrorText(errno));
    }
  } else if (errno != ENOENT) {
    throw fail(ErrorText(errno));
  }
  impl->socket = FileDescriptor(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (impl->socket.get() < 0) {
    throw fail(ErrorText(errno));
  }
  // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): the sockets API's own cast
  if (::bind(impl->socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) !=
      0) {
    throw fail("cannot bind: " + ErrorText(errno));
  }
  struct stat made {};
  if (::lstat(path.c_str(), &made) != 0) {
    throw fail(ErrorText(errno));
  }
  impl->device = made.st_dev;
  impl->inode = made.st_ino;
  // Until then the socket may have had the umask's mode; the credentials check admits only the
  // right clients all the same.
  if (::chown(path.c_str(), static_cast<uid_t>(-1), impl->group.number) != 0 ||
      ::chmod(path.c_str(), 0660) != 0) {
    const int error = errno;
    ::unlink(path.c_str());
    throw fail("cannot give it to group " + impl->group.name + " (" +
               std::to_string(impl->group.number) + ")" + " with mode 0660: " + ErrorText(error));
  }
  if (::listen(impl->socket.get(), kBacklog) != 0) {
    const int error = errno;
    ::unlink(path.c_str());
    throw fail("cannot listen: " + ErrorText(error));
  }
  std::array<int, 2> wake{};
  if (::pipe2(wake.data(), O_CLOEXEC | O_NONBLOCK) != 0) {
    const int error = errno;
    ::unlink(path.c_str());
    throw fail(ErrorText(error));
  }
  impl->wakeRead = FileDescriptor(wake[0]);
  impl->wakeWrite = FileDescriptor(wake[1]);
  return std::unique_ptr<UnixSocketListener>(new UnixSocketListener(std::move(impl)));
}

UnixSocketListener::UnixSocketListener(std::unique_ptr<Impl> impl) : mImpl(std::move(impl)) {}

UnixSocketListener::~UnixSocketListener() {
  struct stat current {};
  if (::lstat(mImpl->path.c_str(), &current) == 0 && current.st_dev == mImpl->device &&
      current.st_ino == mImpl->inode) {
    ::unlink(mImpl->path.c_str());
  }
}

std::unique_ptr<Connection> UnixSocketListener::Accept() {
  while (!mImpl->closed) {
    std::array<pollfd, 2> watch{
        {{mImpl->socket.get(), POLLIN, 0}, {mImpl->wakeRead.get(), POLLIN, 0}}};
    if (::poll(watch.data(), watch.size(), -1) < 0) {
      continue;  // EINTR
    }
    if (mImpl->closed) {
      break;
    }
    if ((watch[0].revents & POLLIN) == 0) {
      continue;
    }
    FileDescriptor client(::accept4(mImpl->socket.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (client.get() < 0) {
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        // Out of descriptors: the pending client waits in the backlog until some are free.
        pollfd wake{mImpl->wakeRead.get(), POLLIN, 0};
        ::poll(&wake, 1, kRetryAfterMilliseconds);
      }
      continue;
    }
    PeerIdentity peer = mImpl->Identify(client.get());
    return std::make_unique<UnixConnection>(std::move(client), std::move(peer));
  }
  return nullptr;
}

void UnixSocketListener::Close() {
  mImpl->closed = true;
  const char byte = 0;
  static_cast<void>(::write(mImpl->wakeWrite.get(), &byte, 1));
}

std::string UnixSocketListener::Endpoint() const { return mImpl->path; }

std::unique_ptr<Connection> ConnectToService(const std::string& endpoint, std::string* error) {
  sockaddr_un address{};
  if (!FillAddress(endpoint, address)) {
    *error = "connect " + endpoint + ": expected a socket path of 1 to " +
             std::to_string(sizeof(address.sun_path) - 1) + " bytes";
    return nullptr;
  }
  FileDescriptor fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) {
    *error = "connect " + endpoint + ": " + ErrorText(errno);
    return nullptr;
  }
  if (const int answer = Connect(fd.get(), address); answer != 0) {
    *error = "connect " + endpoint + ": " + ErrorText(answer);
    return nullptr;
  }
  PeerIdentity server;
  server.admitted = true;
  server.description = "the service at " + endpoint;
  return std::make_unique<UnixConnection>(std::move(fd), std::move(server));
}

}  // namespace Biometrics::service
