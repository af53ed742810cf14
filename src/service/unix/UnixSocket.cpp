#include "service/unix/UnixSocket.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <random>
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
    // The line and its newline in one call, without copying the line to append it.
    static const char newline = '\n';
    const std::size_t total = line.size() + 1;
    std::size_t sent = 0;
    while (sent < total) {
      if (mClosed) {
        return false;
      }
      std::array<iovec, 2> pieces{};
      std::size_t count = 0;
      if (sent < line.size()) {
        // NOLINTNEXTLINE(cppcoreguidelines-pro-type-const-cast): sendmsg only reads it
        pieces[count++] = {const_cast<char*>(line.data()) + sent, line.size() - sent};
      }
      // NOLINTNEXTLINE(cppcoreguidelines-pro-type-const-cast)
      pieces[count++] = {const_cast<char*>(&newline), 1};
      msghdr message{};
      message.msg_iov = pieces.data();
      message.msg_iovlen = count;
      const ssize_t written = ::sendmsg(mFd.get(), &message, MSG_NOSIGNAL);
      if (written >= 0) {
        sent += static_cast<std::size_t>(written);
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
  // The folder of the socket's path and its name there; `owned`: the file is this listener's
  // to remove, the one at `device` and `inode`.
  FileDescriptor parent;
  std::string name;
  bool owned = false;
  dev_t device = 0;
  ino_t inode = 0;
  std::atomic<bool> closed{false};

  template <typename Fail>
  void MakeWakePipe(const Fail& fail) {
    std::array<int, 2> wake{};
    if (::pipe2(wake.data(), O_CLOEXEC | O_NONBLOCK) != 0) {
      throw fail(ErrorText(errno));
    }
    wakeRead = FileDescriptor(wake[0]);
    wakeWrite = FileDescriptor(wake[1]);
  }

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

namespace {

// The name of the socket inside its private folder, until it is moved to its path.
constexpr const char* kInnerName = "socket";
// Tries at a private folder's name before giving up on one that nobody else took.
constexpr int kFolderNameTries = 64;

struct PathParts {
  std::string folder;
  std::string name;
};

PathParts SplitPath(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    return {".", path};
  }
  return {slash == 0 ? std::string("/") : path.substr(0, slash), path.substr(slash + 1)};
}

bool SameFile(const struct stat& one, dev_t device, ino_t inode) {
  return one.st_dev == device && one.st_ino == inode;
}

// A folder of mode 0700 beside the socket's path, made for one start: the socket is bound,
// given its group and its mode inside it, where nobody else can put a link in its place, and
// then moved to its path whole. Removed, with whatever is left in it, when it goes.
class PrivateFolder {
 public:
  // On failure `error` holds errno and the folder is not made.
  PrivateFolder(int parent, const std::string& socketName, int& error) : mParent(parent) {
    std::random_device random;
    for (int attempt = 0; attempt < kFolderNameTries; ++attempt) {
      std::array<char, 16> suffix{};
      auto* const end = std::to_chars(suffix.data(), suffix.data() + suffix.size(),
                                      static_cast<unsigned>(random()), 16)
                            .ptr;
      std::string name = "." + socketName + "." + std::string(suffix.data(), end);
      if (::mkdirat(parent, name.c_str(), 0700) != 0) {
        if (errno == EEXIST) {
          continue;
        }
        error = errno;
        return;
      }
      // Opened without following a link: whoever can write the parent folder may have put one
      // there since. A folder of ours has our owner and no rights for anyone else.
      const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
      // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg): openat is the way to open it there
      FileDescriptor fd(::openat(parent, name.c_str(), flags));
      struct stat made {};
      if (fd.get() < 0 || ::fstat(fd.get(), &made) != 0 || made.st_uid != ::geteuid() ||
          (made.st_mode & 0077) != 0) {
        error = fd.get() < 0 ? errno : EPERM;
        return;
      }
      mName = std::move(name);
      mDevice = made.st_dev;
      mInode = made.st_ino;
      mFd = std::move(fd);
      error = 0;
      return;
    }
    error = EEXIST;
  }
  ~PrivateFolder() {
    if (mFd.get() < 0) {
      return;
    }
    ::unlinkat(mFd.get(), kInnerName, 0);
    // Only our own folder, should another have taken its name meanwhile.
    struct stat current {};
    if (::fstatat(mParent, mName.c_str(), &current, AT_SYMLINK_NOFOLLOW) == 0 &&
        SameFile(current, mDevice, mInode)) {
      ::unlinkat(mParent, mName.c_str(), AT_REMOVEDIR);
    }
  }
  PrivateFolder(const PrivateFolder&) = delete;
  PrivateFolder& operator=(const PrivateFolder&) = delete;
  PrivateFolder(PrivateFolder&&) = delete;
  PrivateFolder& operator=(PrivateFolder&&) = delete;

  [[nodiscard]] int get() const { return mFd.get(); }
  // The inner socket's path through the folder's descriptor, which no rename or link can move.
  [[nodiscard]] std::string InnerPath() const {
    return "/proc/self/fd/" + std::to_string(mFd.get()) + "/" + kInnerName;
  }

 private:
  int mParent;
  FileDescriptor mFd;
  std::string mName;
  dev_t mDevice = 0;
  ino_t mInode = 0;
};

int SocketOption(int fd, int option) {
  int value = 0;
  socklen_t length = sizeof(value);
  return ::getsockopt(fd, SOL_SOCKET, option, &value, &length) == 0 ? value : -1;
}

}  // namespace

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
  const PathParts parts = SplitPath(path);
  if (parts.name.empty() || parts.name == "." || parts.name == "..") {
    struct stat named {};
    if (::lstat(path.c_str(), &named) == 0) {
      throw fail("something that is not a socket is there; it is left alone");
    }
    throw fail("expected the socket's file name after the last '/'");
  }
  // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg): open takes a mode only when creating
  impl->parent = FileDescriptor(::open(parts.folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (impl->parent.get() < 0) {
    throw fail("its folder " + parts.folder + ": " + ErrorText(errno));
  }
  impl->name = parts.name;
  const int parent = impl->parent.get();
  const char* const name = impl->name.c_str();
  struct stat existing {};
  if (::fstatat(parent, name, &existing, AT_SYMLINK_NOFOLLOW) == 0) {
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
    if (::unlinkat(parent, name, 0) != 0 && errno != ENOENT) {
      throw fail("cannot remove the stale socket: " + ErrorText(errno));
    }
  } else if (errno != ENOENT) {
    throw fail(ErrorText(errno));
  }

  int folderError = 0;
  const PrivateFolder folder(parent, impl->name, folderError);
  if (folderError != 0) {
    throw fail("cannot make a private folder beside it in " + parts.folder + ": " +
               ErrorText(folderError));
  }
  impl->socket = FileDescriptor(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (impl->socket.get() < 0) {
    throw fail(ErrorText(errno));
  }
  sockaddr_un inner{};
  if (!FillAddress(folder.InnerPath(), inner) ||
      // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): the sockets API's own cast
      ::bind(impl->socket.get(), reinterpret_cast<const sockaddr*>(&inner), sizeof(inner)) != 0) {
    throw fail("cannot bind in its private folder (through /proc/self/fd): " + ErrorText(errno));
  }
  if (::fchownat(folder.get(), kInnerName, static_cast<uid_t>(-1), impl->group.number,
                 AT_SYMLINK_NOFOLLOW) != 0 ||
      ::fchmodat(folder.get(), kInnerName, 0660, 0) != 0) {
    throw fail("cannot give it to group " + impl->group.name + " (" +
               std::to_string(impl->group.number) + ") with mode 0660: " + ErrorText(errno));
  }
  struct stat made {};
  if (::fstatat(folder.get(), kInnerName, &made, AT_SYMLINK_NOFOLLOW) != 0) {
    throw fail(ErrorText(errno));
  }
  impl->device = made.st_dev;
  impl->inode = made.st_ino;
  if (::listen(impl->socket.get(), kBacklog) != 0) {
    throw fail("cannot listen: " + ErrorText(errno));
  }
  impl->MakeWakePipe(fail);
  // Never over what is there: whatever came to the path since the check above stays.
  if (::renameat2(folder.get(), kInnerName, parent, name, RENAME_NOREPLACE) != 0) {
    throw fail(errno == EEXIST
                   ? std::string("something came to the path while the socket was being made; "
                                 "it is left alone")
                   : "cannot move the socket to its path: " + ErrorText(errno));
  }
  impl->owned = true;
  return std::unique_ptr<UnixSocketListener>(new UnixSocketListener(std::move(impl)));
}

std::unique_ptr<UnixSocketListener> UnixSocketListener::Adopt(
    int descriptor, const std::optional<std::string>& group) {
  auto impl = std::make_unique<Impl>();
  impl->socket = FileDescriptor(descriptor);
  sockaddr_un address{};
  socklen_t length = sizeof(address);
  // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): the sockets API's own cast
  if (::getsockname(descriptor, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
      address.sun_family != AF_UNIX || SocketOption(descriptor, SO_TYPE) != SOCK_STREAM ||
      SocketOption(descriptor, SO_ACCEPTCONN) != 1) {
    throw std::runtime_error("socket descriptor " + std::to_string(descriptor) +
                             ": expected a listening Unix stream socket");
  }
  const std::size_t pathBytes =
      length > offsetof(sockaddr_un, sun_path) ? length - offsetof(sockaddr_un, sun_path) : 0;
  const auto* const begin = static_cast<const char*>(address.sun_path);
  impl->path.assign(begin, std::find(begin, begin + pathBytes, '\0'));
  if (impl->path.empty()) {
    impl->path = "socket descriptor " + std::to_string(descriptor);
  }
  impl->group = ResolveGroup(group);
  // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg): fcntl is the only way to set the flags
  ::fcntl(descriptor, F_SETFD, FD_CLOEXEC);
  // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg)
  ::fcntl(descriptor, F_SETFL, ::fcntl(descriptor, F_GETFL) | O_NONBLOCK);
  impl->MakeWakePipe([&impl](const std::string& reason) {
    return std::runtime_error("socket " + impl->path + ": " + reason);
  });
  return std::unique_ptr<UnixSocketListener>(new UnixSocketListener(std::move(impl)));
}

UnixSocketListener::UnixSocketListener(std::unique_ptr<Impl> impl) : mImpl(std::move(impl)) {}

UnixSocketListener::~UnixSocketListener() {
  if (!mImpl->owned) {
    return;
  }
  // Through the folder opened at start, and only the socket made then: a newer server's socket
  // at the same path stays.
  struct stat current {};
  if (::fstatat(mImpl->parent.get(), mImpl->name.c_str(), &current, AT_SYMLINK_NOFOLLOW) == 0 &&
      SameFile(current, mImpl->device, mImpl->inode)) {
    ::unlinkat(mImpl->parent.get(), mImpl->name.c_str(), 0);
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
    // A listening socket that hangs up can take no client any more (it was shut down under
    // us): poll, and accept, would only say so again at once.
    if ((watch[0].revents & (POLLHUP | POLLNVAL)) != 0 ||
        (watch[0].revents & (POLLIN | POLLERR)) == POLLERR) {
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
      } else if (errno == EBADF || errno == EINVAL || errno == ENOTSOCK || errno == EFAULT) {
        // The listening socket itself is no longer listening (shut down under us): every accept
        // would fail at once again.
        break;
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

namespace {

constexpr timeval kConnectTimeout{10, 0};

std::optional<std::string> LoginOf(uid_t uid) {
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
    return std::nullopt;
  }
  return std::string(found->pw_name);
}

// "nobody (uid 65534)", or "uid 4321" for an account the user database does not know.
std::string Described(uid_t uid, const std::optional<std::string>& login) {
  return login ? *login + " (uid " + std::to_string(uid) + ")" : "uid " + std::to_string(uid);
}

// A user name, else a uid in uid_t's range; nullopt for neither.
std::optional<uid_t> UserNamed(const std::string& user) {
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwnam_r(user.c_str(), &entry, buffer.data(), buffer.size(), &found) == 0 &&
      found != nullptr) {
    return found->pw_uid;
  }
  uid_t number = 0;
  const char* end = user.data() + user.size();
  const auto [stop, problem] = std::from_chars(user.data(), end, number);
  if (user.empty() || problem != std::errc() || stop != end || number == static_cast<uid_t>(-1)) {
    return std::nullopt;
  }
  return number;
}

}  // namespace

std::unique_ptr<Connection> ConnectToUnixService(const std::string& path,
                                                 const std::string& serverUser, std::string* error,
                                                 ConnectProblem* problem) {
  const std::string prefix = "connect " + path + ": ";
  *problem = ConnectProblem::OTHER;
  std::optional<uid_t> trusted;
  if (!serverUser.empty()) {
    trusted = UserNamed(serverUser);
    if (!trusted) {
      *error = prefix + "the server's user " + serverUser + " is no user name or uid here";
      return nullptr;
    }
  }
  sockaddr_un address{};
  if (!FillAddress(path, address)) {
    *error = prefix + "expected a socket path of 1 to " +
             std::to_string(sizeof(address.sun_path) - 1) + " bytes";
    return nullptr;
  }
  FileDescriptor fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) {
    *error = prefix + ErrorText(errno);
    return nullptr;
  }
  // A Unix socket's connect waits for room in a full backlog for as long as the send timeout.
  static_cast<void>(
      ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &kConnectTimeout, sizeof(kConnectTimeout)));
  if (const int answer = Connect(fd.get(), address); answer != 0) {
    *error = prefix +
             (answer == EAGAIN ? std::string("the server takes no connection") : ErrorText(answer));
    *problem = answer == ENOENT || answer == ECONNREFUSED ? ConnectProblem::NO_SERVER
               : answer == EACCES || answer == EPERM      ? ConnectProblem::NO_ACCESS
                                                          : ConnectProblem::OTHER;
    return nullptr;
  }
  // The kernel's record of who listens, taken when the server called listen: unlike the
  // socket file's owner, nobody else can forge it.
  ucred server{};
  socklen_t length = sizeof(server);
  if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &server, &length) != 0) {
    *error = prefix + "cannot tell who serves the socket: " + ErrorText(errno);
    *problem = ConnectProblem::UNTRUSTED;
    return nullptr;
  }
  if (server.uid != 0 && server.uid != ::geteuid() && (!trusted || server.uid != *trusted)) {
    const std::optional<std::string> login = LoginOf(server.uid);
    *error = prefix + "the server runs as " + Described(server.uid, login) +
             ", which is neither root nor this client's user: not trusted; if it is the "
             "service, trust its user (--server-user " +
             login.value_or(std::to_string(server.uid)) + ")";
    *problem = ConnectProblem::UNTRUSTED;
    return nullptr;
  }
  static const timeval kNoTimeout{0, 0};
  static_cast<void>(
      ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &kNoTimeout, sizeof(kNoTimeout)));
  *problem = ConnectProblem::NONE;
  PeerIdentity peer;
  peer.admitted = true;
  peer.id = "uid:" + std::to_string(server.uid);
  peer.description =
      "the service at " + path + ", run by " + Described(server.uid, LoginOf(server.uid));
  return std::make_unique<UnixConnection>(std::move(fd), std::move(peer));
}

std::unique_ptr<Connection> ConnectToService(const std::string& endpoint, std::string* error) {
  ConnectProblem ignored = ConnectProblem::NONE;
  return ConnectToUnixService(endpoint, std::string(), error, &ignored);
}

}  // namespace Biometrics::service
