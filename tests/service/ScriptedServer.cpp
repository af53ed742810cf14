#include "service/ScriptedServer.h"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <csignal>
#include <filesystem>
#include <stdexcept>
#include <system_error>

namespace Biometrics::testing {
SocketDirectory::SocketDirectory() {
  std::string pattern = "/tmp/bio-cl-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("mkdtemp failed");
  }
  mPath = pattern;
  // Other accounts' children of the tests must reach the socket inside.
  std::filesystem::permissions(mPath, std::filesystem::perms(0755));
}

SocketDirectory::~SocketDirectory() {
  std::error_code ignored;
  std::filesystem::remove_all(mPath, ignored);
}

ScriptedPeer::ScriptedPeer(int fd, std::function<void(const std::string&)> record)
    : mFd(fd), mRecord(std::move(record)) {}

std::optional<std::string> ScriptedPeer::Line(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    const std::size_t newline = mPending.find('\n');
    if (newline != std::string::npos) {
      std::string line = mPending.substr(0, newline);
      mPending.erase(0, newline + 1);
      mRecord(line);
      return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd watch{mFd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&watch, 1, static_cast<int>(left.count())) <= 0) {
      return std::nullopt;
    }
    std::array<char, 4096> chunk{};
    const ssize_t count = ::read(mFd, chunk.data(), chunk.size());
    if (count <= 0) {
      return std::nullopt;
    }
    mPending.append(chunk.data(), static_cast<std::size_t>(count));
  }
}

std::string ScriptedPeer::Request(const std::string& hello) {
  while (const std::optional<std::string> line = Line()) {
    const nlohmann::json request = nlohmann::json::parse(*line, nullptr, false);
    const std::string name = request.is_object() ? request.value("request", "?") : "?";
    if (name != "hello") {
      return name;
    }
    if (!hello.empty()) {
      Send(hello + "\n");
    }
  }
  return "";
}

void ScriptedPeer::Send(const std::string& text) {
  std::size_t sent = 0;
  while (sent < text.size()) {
    const ssize_t count = ::send(mFd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (count <= 0) {
      return;
    }
    sent += static_cast<std::size_t>(count);
  }
}

void ScriptedPeer::UntilClosed() {
  while (Line(std::chrono::minutes(1))) {
  }
}

ScriptedServer::ScriptedServer(const std::string& path, Script script)
    : mScript(std::move(script)) {
  mListener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::copy(path.begin(), path.end(), static_cast<char*>(address.sun_path));
  // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): the sockets API's own cast
  if (mListener < 0 ||
      ::bind(mListener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      ::listen(mListener, 16) != 0 || ::pipe2(mWake, O_CLOEXEC) != 0) {
    const int error = errno;
    if (mListener >= 0) {
      ::close(mListener);
    }
    throw std::system_error(error, std::generic_category(), "scripted server " + path);
  }
  mThread = std::thread([this] { Serve(); });
}

ScriptedServer::~ScriptedServer() {
  const char byte = 0;
  static_cast<void>(::write(mWake[1], &byte, 1));
  mThread.join();
  ::close(mListener);
  ::close(mWake[0]);
  ::close(mWake[1]);
}

std::vector<std::string> ScriptedServer::Received() const {
  const std::lock_guard<std::mutex> lock(mMutex);
  return mReceived;
}

std::size_t ScriptedServer::Requests(const std::string& name) const {
  std::size_t count = 0;
  for (const std::string& line : Received()) {
    const nlohmann::json request = nlohmann::json::parse(line, nullptr, false);
    if (request.is_object() && request.value("request", "") == name) {
      ++count;
    }
  }
  return count;
}

void ScriptedServer::Serve() {
  while (true) {
    std::array<pollfd, 2> watch{{{mListener, POLLIN, 0}, {mWake[0], POLLIN, 0}}};
    if (::poll(watch.data(), watch.size(), -1) < 0) {
      continue;
    }
    if (watch[1].revents != 0) {
      return;
    }
    const int client = ::accept4(mListener, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
      continue;
    }
    ScriptedPeer peer(client, [this](const std::string& line) {
      const std::lock_guard<std::mutex> lock(mMutex);
      mReceived.push_back(line);
    });
    const int index = mConnections++;
    mScript(peer, index);
    ::close(client);
  }
}

ServerOfAnotherAccount::ServerOfAnotherAccount(const std::string& socket, uid_t uid,
                                               int connections) {
  int ready[2];
  if (::pipe(ready) != 0) {
    throw std::runtime_error("pipe failed");
  }
  mChild = ::fork();
  if (mChild == 0) {
    // Only async-signal-safe calls from here: the parent has threads.
    ::close(ready[0]);
    if (::setgid(uid) != 0 || ::setuid(uid) != 0) {
      ::_exit(2);
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::copy(socket.begin(), socket.end(), static_cast<char*>(address.sun_path));
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast)
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(fd, 4) != 0) {
      ::_exit(3);
    }
    const char one = 1;
    static_cast<void>(::write(ready[1], &one, 1));
    static const char kAnswer[] =
        "{\"reply\":\"hello\",\"version\":1}\n"
        "{\"reply\":\"units\",\"hresult\":0,\"hresult_text\":\"0x0\",\"units\":[]}\n";
    for (int index = 0; index < connections; ++index) {
      const int client = ::accept(fd, nullptr, nullptr);
      char buffer[4096];
      int lines = 0;
      ssize_t count = 0;
      while (lines < 2 && (count = ::read(client, buffer, sizeof(buffer))) > 0) {
        lines += static_cast<int>(std::count(buffer, buffer + count, '\n'));
      }
      if (lines >= 2) {
        static_cast<void>(::write(client, kAnswer, sizeof(kAnswer) - 1));
      }
      while (::read(client, buffer, sizeof(buffer)) > 0) {
      }
      ::close(client);
    }
    ::_exit(0);
  }
  ::close(ready[1]);
  char byte = 0;
  started = mChild > 0 && ::read(ready[0], &byte, 1) == 1;
  ::close(ready[0]);
}

ServerOfAnotherAccount::~ServerOfAnotherAccount() {
  if (mChild > 0) {
    ::kill(mChild, SIGKILL);
    ::waitpid(mChild, nullptr, 0);
  }
}

}  // namespace Biometrics::testing
