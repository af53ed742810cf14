#include "support/RawPeer.h"

#include <array>
#include <stdexcept>
#include <utility>

#ifdef _WIN32
#include <windows.h>
#else
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#endif

namespace Biometrics::testing {
namespace {

using Clock = std::chrono::steady_clock;

int Remaining(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// What both transports share: the bytes that came and are not yet handed out as a line.
class BufferedPeer : public RawPeer {
 public:
  RawRead Read(std::chrono::milliseconds limit) final {
    const Clock::time_point deadline = Clock::now() + limit;
    while (true) {
      const std::size_t newline = mPending.find('\n');
      if (newline != std::string::npos) {
        RawRead read{RawRead::Kind::LINE, mPending.substr(0, newline)};
        mPending.erase(0, newline + 1);
        return read;
      }
      if (mEnded) {
        return {RawRead::Kind::ENDED, std::exchange(mPending, {})};
      }
      switch (Receive(deadline)) {
        case Fill::MORE:
          break;
        case Fill::ENDED:
          mEnded = true;
          break;
        case Fill::TIMED_OUT:
          return {RawRead::Kind::TIMED_OUT, {}};
      }
    }
  }

 protected:
  enum class Fill { MORE, ENDED, TIMED_OUT };
  // Appends what comes before `deadline` to *pending.
  virtual Fill Receive(Clock::time_point deadline) = 0;
  void Append(const char* bytes, std::size_t count) { mPending.append(bytes, count); }

 private:
  std::string mPending;
  bool mEnded = false;
};

constexpr std::size_t kChunk = 4096;

#ifndef _WIN32

class UnixPeer final : public BufferedPeer {
 public:
  explicit UnixPeer(int fd) : mFd(fd) {}
  ~UnixPeer() override { Close(); }
  UnixPeer(const UnixPeer&) = delete;
  UnixPeer& operator=(const UnixPeer&) = delete;
  UnixPeer(UnixPeer&&) = delete;
  UnixPeer& operator=(UnixPeer&&) = delete;

  bool Write(std::string_view bytes, std::chrono::milliseconds limit) override {
    const Clock::time_point deadline = Clock::now() + limit;
    while (!bytes.empty()) {
      const ssize_t sent = ::send(mFd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (sent > 0) {
        bytes.remove_prefix(static_cast<std::size_t>(sent));
        continue;
      }
      if (sent < 0 && errno == EINTR) {
        continue;
      }
      if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
        return false;
      }
      pollfd watch{mFd, POLLOUT, 0};
      if (::poll(&watch, 1, Remaining(deadline)) == 0) {
        return false;
      }
    }
    return true;
  }

  void Close() override {
    if (mFd >= 0) {
      ::close(mFd);
      mFd = -1;
    }
  }

 private:
  Fill Receive(Clock::time_point deadline) override {
    pollfd watch{mFd, POLLIN, 0};
    const int ready = ::poll(&watch, 1, Remaining(deadline));
    if (ready == 0) {
      return Fill::TIMED_OUT;
    }
    if (ready < 0) {
      return errno == EINTR ? Fill::MORE : Fill::ENDED;
    }
    std::array<char, kChunk> chunk{};
    const ssize_t count = ::read(mFd, chunk.data(), chunk.size());
    if (count > 0) {
      Append(chunk.data(), static_cast<std::size_t>(count));
      return Fill::MORE;
    }
    // A server that closed with our bytes unread resets the connection: that is its end too.
    return count < 0 && errno == EINTR ? Fill::MORE : Fill::ENDED;
  }

  int mFd;
};

#else

class Handle {
 public:
  explicit Handle(HANDLE handle) : mHandle(handle) {}
  ~Handle() {
    if (mHandle != nullptr && mHandle != INVALID_HANDLE_VALUE) {
      CloseHandle(mHandle);
    }
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  Handle(Handle&&) = delete;
  Handle& operator=(Handle&&) = delete;
  [[nodiscard]] HANDLE get() const { return mHandle; }
  void reset() {
    if (mHandle != nullptr && mHandle != INVALID_HANDLE_VALUE) {
      CloseHandle(mHandle);
    }
    mHandle = INVALID_HANDLE_VALUE;
  }

 private:
  HANDLE mHandle;
};

class PipePeer final : public BufferedPeer {
 public:
  explicit PipePeer(HANDLE pipe)
      : mPipe(pipe), mEvent(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
    if (mEvent.get() == nullptr) {
      throw std::runtime_error("CreateEvent failed");
    }
  }

  bool Write(std::string_view bytes, std::chrono::milliseconds limit) override {
    const Clock::time_point deadline = Clock::now() + limit;
    while (!bytes.empty()) {
      DWORD done = 0;
      if (!Transfer(false, const_cast<char*>(bytes.data()), static_cast<DWORD>(bytes.size()),
                    deadline, &done) ||
          done == 0) {
        return false;
      }
      bytes.remove_prefix(done);
    }
    return true;
  }

  void Close() override { mPipe.reset(); }

 private:
  Fill Receive(Clock::time_point deadline) override {
    std::array<char, kChunk> chunk{};
    DWORD done = 0;
    const bool ok = Transfer(true, chunk.data(), static_cast<DWORD>(chunk.size()), deadline, &done);
    Append(chunk.data(), done);
    if (ok) {
      return Fill::MORE;
    }
    return mTimedOut ? Fill::TIMED_OUT : Fill::ENDED;
  }

  // One overlapped read or write, cancelled at the deadline; *done holds what it moved either way.
  bool Transfer(bool read, char* data, DWORD size, Clock::time_point deadline, DWORD* done) {
    mTimedOut = false;
    if (mPipe.get() == INVALID_HANDLE_VALUE) {
      return false;
    }
    OVERLAPPED overlapped{};
    overlapped.hEvent = mEvent.get();
    ResetEvent(mEvent.get());
    const BOOL started = read ? ReadFile(mPipe.get(), data, size, nullptr, &overlapped)
                              : WriteFile(mPipe.get(), data, size, nullptr, &overlapped);
    if (!started && GetLastError() != ERROR_IO_PENDING) {
      return false;
    }
    if (WaitForSingleObject(mEvent.get(), static_cast<DWORD>(Remaining(deadline))) !=
        WAIT_OBJECT_0) {
      CancelIoEx(mPipe.get(), &overlapped);
      mTimedOut = true;
    }
    // The buffer and the OVERLAPPED may go only once the operation has ended.
    const BOOL finished = GetOverlappedResult(mPipe.get(), &overlapped, done, TRUE);
    if (finished && *done > 0) {
      mTimedOut = false;
      return true;
    }
    return false;
  }

  Handle mPipe;
  Handle mEvent;
  bool mTimedOut = false;
};

#endif

}  // namespace

#ifndef _WIN32

namespace {
std::string ErrorText(int error) {
  return std::error_code(error, std::generic_category()).message();
}
}  // namespace

std::unique_ptr<RawPeer> ConnectRawUnix(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof(address.sun_path)) {
    throw std::runtime_error(path + ": too long for a socket's path");
  }
  path.copy(static_cast<char*>(address.sun_path), path.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    throw std::runtime_error("socket: " + ErrorText(errno));
  }
  auto peer = std::make_unique<UnixPeer>(fd);
  // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): the sockets API's own cast
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    throw std::runtime_error("connect " + path + ": " + ErrorText(errno));
  }
  return peer;
}

std::unique_ptr<RawPeer> ConnectRawPipe(const std::string& name) {
  throw std::runtime_error(name + ": no named pipes here");
}

#else

std::unique_ptr<RawPeer> ConnectRawUnix(const std::string& path) {
  throw std::runtime_error(path + ": no Unix sockets here");
}

std::unique_ptr<RawPeer> ConnectRawPipe(const std::string& name) {
  const std::wstring wide(name.begin(), name.end());
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(10);
  while (true) {
    const HANDLE pipe = CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    if (pipe != INVALID_HANDLE_VALUE) {
      return std::make_unique<PipePeer>(pipe);
    }
    const DWORD error = GetLastError();
    // Every instance is taken: wait for the server to offer the next one.
    if (error != ERROR_PIPE_BUSY || Remaining(deadline) == 0 ||
        !WaitNamedPipeW(wide.c_str(), static_cast<DWORD>(Remaining(deadline)))) {
      throw std::runtime_error("connect " + name + ": error " + std::to_string(error));
    }
  }
}

#endif

}  // namespace Biometrics::testing
