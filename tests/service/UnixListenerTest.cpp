// The Unix socket's listener: how it makes its file where others may write, and which file it
// removes when it ends.
#include "service/unix/UnixSocket.h"

#include "support/FileRace.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>

namespace Biometrics {
namespace {

namespace fs = std::filesystem;
constexpr gid_t kNoGroup = 65534;

class Folder {
 public:
  Folder() {
    std::string pattern = "/tmp/bio-listen-XXXXXX";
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

  [[nodiscard]] const fs::path& Path() const { return mPath; }
  [[nodiscard]] std::string File(const std::string& name) const { return (mPath / name).string(); }

 private:
  fs::path mPath;
};

struct FileState {
  mode_t mode = 0;
  uid_t uid = 0;
  gid_t gid = 0;
  bool operator==(const FileState& other) const {
    return mode == other.mode && uid == other.uid && gid == other.gid;
  }
};

FileState StateOf(const std::string& file) {
  struct stat status {};
  if (::lstat(file.c_str(), &status) != 0) {
    return {};
  }
  return {status.st_mode, status.st_uid, status.st_gid};
}

bool Answers(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::copy(path.begin(), path.end(), static_cast<char*>(address.sun_path));
  // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast)
  const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  ::close(fd);
  return connected;
}

// What a member of the socket's group could do in a folder it may write: as soon as a socket
// shows at the path, put a link to `victim` in its place; move any new folder away and put a
// link to a folder of its own, holding a link to `victim`, in its place.
class LinkSwapper {
 public:
  LinkSwapper(const Folder& folder, const std::string& socketName, const std::string& victim)
      : mFolder(folder), mSocket(folder.File(socketName)), mVictim(victim) {
    fs::create_directory(folder.File("decoy"));
    fs::create_symlink(victim, folder.File("decoy/socket"));
    // Two hands: one that watches the path and nothing else, to be as quick as it can be.
    mSocketHand = std::thread([this] { SwapSockets(); });
    mFolderHand = std::thread([this] { SwapFolders(); });
  }
  ~LinkSwapper() {
    mDone = true;
    mSocketHand.join();
    mFolderHand.join();
  }
  LinkSwapper(const LinkSwapper&) = delete;
  LinkSwapper& operator=(const LinkSwapper&) = delete;
  LinkSwapper(LinkSwapper&&) = delete;
  LinkSwapper& operator=(LinkSwapper&&) = delete;

  [[nodiscard]] std::size_t Swaps() const { return mSwaps; }

 private:
  void SwapSockets() {
    const std::string staged = mFolder.File("staged");
    ::symlink(mVictim.c_str(), staged.c_str());
    while (!mDone) {
      struct stat status {};
      if (::lstat(mSocket.c_str(), &status) == 0 && S_ISSOCK(status.st_mode) &&
          ::rename(staged.c_str(), mSocket.c_str()) == 0) {
        ++mSwaps;
        ::symlink(mVictim.c_str(), staged.c_str());
      }
    }
  }

  void SwapFolders() {
    while (!mDone) {
      std::error_code error;
      for (const fs::directory_entry& entry : fs::directory_iterator(mFolder.Path(), error)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind('.', 0) != 0 || name.find(".moved") != std::string::npos ||
            !entry.is_directory(error) || entry.is_symlink(error)) {
          continue;
        }
        const std::string moved = entry.path().string() + ".moved";
        if (::rename(entry.path().c_str(), moved.c_str()) == 0 &&
            ::symlink(mFolder.File("decoy").c_str(), entry.path().c_str()) == 0) {
          ++mSwaps;
        }
      }
    }
  }

  const Folder& mFolder;
  std::string mSocket;
  std::string mVictim;
  std::atomic<bool> mDone{false};
  std::atomic<std::size_t> mSwaps{0};
  std::thread mSocketHand;
  std::thread mFolderHand;
};

TEST(UnixListener, StartsAgainstLinksSwappedInChangeNoOtherFile) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root, to give the socket a group other than its own";
  }
  Folder folder;
  const std::string victim = folder.File("victim");
  std::ofstream(victim) << "kept";
  fs::permissions(victim, fs::perms(0600));
  const FileState before = StateOf(victim);
  const std::string socket = folder.File("s.sock");
  std::size_t started = 0;
  std::size_t swaps = 0;
  {
    const LinkSwapper swapper(folder, "s.sock", victim);
    for (std::size_t run = 0; run < testing::FileRaceRuns(1000); ++run) {
      try {
        const auto listener = service::UnixSocketListener::Create(socket, std::to_string(kNoGroup));
        ++started;
      } catch (const std::runtime_error&) {
        // A link in its place: the start is refused, which is all an attacker gets.
      }
      ::unlink(socket.c_str());
    }
    swaps = swapper.Swaps();
  }
  EXPECT_TRUE(StateOf(victim) == before)
      << "mode " << std::oct << StateOf(victim).mode << std::dec << ", group "
      << StateOf(victim).gid << " after " << swaps << " swaps";
  std::ifstream in(victim);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "kept");
  EXPECT_GT(started, 0U);
  EXPECT_GT(swaps, 0U) << "the swapper never acted: the test proves nothing";
}

TEST(UnixListener, MakesItsFileWithTheGroupAndModeAndLeavesNoFolderBehind) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root, to give the socket a group other than its own";
  }
  Folder folder;
  const std::string socket = folder.File("s.sock");
  {
    const auto listener = service::UnixSocketListener::Create(socket, std::to_string(kNoGroup));
    const FileState made = StateOf(socket);
    EXPECT_TRUE(S_ISSOCK(made.mode));
    EXPECT_EQ(made.mode & 07777U, 0660U);
    EXPECT_EQ(made.gid, kNoGroup);
    EXPECT_TRUE(Answers(socket));
  }
  EXPECT_FALSE(fs::exists(fs::symlink_status(socket)));
  EXPECT_TRUE(fs::is_empty(folder.Path())) << "a private folder was left behind";
}

TEST(UnixListener, AnEndingListenerLeavesANewerServersSocket) {
  Folder folder;
  const std::string socket = folder.File("s.sock");
  auto older = service::UnixSocketListener::Create(socket, std::nullopt);
  // Its file removed by hand, a newer server takes the path.
  ASSERT_EQ(::unlink(socket.c_str()), 0);
  const auto newer = service::UnixSocketListener::Create(socket, std::nullopt);
  older.reset();
  EXPECT_TRUE(Answers(socket)) << "the older listener removed the newer one's socket";
}

// A socket bound and listening, as systemd hands one over.
int HandedOver(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::copy(path.begin(), path.end(), static_cast<char*>(address.sun_path));
  // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast)
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      ::listen(fd, 8) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST(UnixListener, AHandedOverSocketIsServedAndNeverRemoved) {
  Folder folder;
  const std::string socket = folder.File("s.sock");
  const int fd = HandedOver(socket);
  ASSERT_GE(fd, 0);
  {
    const auto listener = service::UnixSocketListener::Adopt(fd, std::nullopt);
    EXPECT_EQ(listener->Endpoint(), socket);
    ASSERT_TRUE(Answers(socket));
    const std::unique_ptr<service::Connection> connection = listener->Accept();
    ASSERT_NE(connection, nullptr);
    EXPECT_TRUE(connection->Peer().admitted);
  }
  EXPECT_TRUE(fs::is_socket(fs::symlink_status(socket))) << "the handed-over socket was removed";
  EXPECT_FALSE(Answers(socket)) << "the descriptor was not closed with the listener";
}

// A listening socket that can take no client any more (here shut down under the server) ends the
// accept loop instead of waking it for ever.
TEST(UnixListener, ABrokenListeningSocketEndsAccept) {
  Folder folder;
  const std::string socket = folder.File("s.sock");
  const int fd = HandedOver(socket);
  ASSERT_GE(fd, 0);
  const auto listener = service::UnixSocketListener::Adopt(fd, std::nullopt);
  ASSERT_EQ(::shutdown(fd, SHUT_RDWR), 0);
  std::atomic<bool> returned{false};
  std::thread accepting([&] {
    EXPECT_EQ(listener->Accept(), nullptr);
    returned = true;
  });
  // Should Accept spin instead, Close still ends it, and the test fails rather than hangs.
  for (int i = 0; i < 500 && !returned; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const bool endedByItself = returned;
  listener->Close();
  accepting.join();
  EXPECT_TRUE(endedByItself) << "Accept kept waking on a listening socket that was shut down";
}

TEST(UnixListener, ADescriptorThatIsNoListeningSocketIsRefused) {
  Folder folder;
  const std::string file = folder.File("plain");
  std::ofstream(file) << "x";
  struct Row {
    const char* name;
    int fd;
  };
  const Row rows[] = {
      {"a plain file", ::open(file.c_str(), O_RDONLY | O_CLOEXEC)},
      {"an unbound socket", ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)},
      {"a datagram socket", ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_GE(row.fd, 0);
    try {
      static_cast<void>(service::UnixSocketListener::Adopt(row.fd, std::nullopt));
      ADD_FAILURE() << "adopted";
    } catch (const std::runtime_error& error) {
      EXPECT_EQ(std::string(error.what()), "socket descriptor " + std::to_string(row.fd) +
                                               ": expected a listening Unix stream socket");
    }
    // Taken and closed on failure too.
    EXPECT_EQ(::fcntl(row.fd, F_GETFD), -1);
  }
}

}  // namespace
}  // namespace Biometrics
