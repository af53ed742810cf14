// A stand-in service for the client's tests: a Unix socket whose connections a test scripts line
// by line, so that the client meets exactly the replies (and silences) a hostile or broken server
// would give. Every wait is bounded.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace Biometrics::testing {

// A folder of its own for a test's socket, short enough for a socket's path; removed at the end.
class SocketDirectory {
 public:
  SocketDirectory();
  ~SocketDirectory();
  SocketDirectory(const SocketDirectory&) = delete;
  SocketDirectory& operator=(const SocketDirectory&) = delete;
  SocketDirectory(SocketDirectory&&) = delete;
  SocketDirectory& operator=(SocketDirectory&&) = delete;

  [[nodiscard]] std::string File(const std::string& name) const { return mPath + "/" + name; }
  [[nodiscard]] const std::string& Path() const { return mPath; }

 private:
  std::string mPath;
};

// One connection, as its script sees it.
class ScriptedPeer {
 public:
  ScriptedPeer(int fd, std::function<void(const std::string&)> record);

  // The next line the client sent, within `limit`; nullopt once it closed or nothing came.
  std::optional<std::string> Line(std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Reads up to the first request that is not hello, answering hello with `hello` (unless
  // empty); returns that request's name, or "" when the client closed first.
  std::string Request(const std::string& hello = R"({"reply":"hello","version":1,"server":"x"})");
  // Writes `text` as it is (give it its own '\n').
  void Send(const std::string& text);
  // Reads until the client closes (at most a minute: longer than any wait of the client's).
  void UntilClosed();

 private:
  int mFd;
  std::string mPending;
  std::function<void(const std::string&)> mRecord;
};

class ScriptedServer {
 public:
  // `script` runs for each connection in turn (`index` from 0) on the server's thread; the
  // connection is closed when it returns.
  using Script = std::function<void(ScriptedPeer& peer, int index)>;

  ScriptedServer(const std::string& path, Script script);
  ~ScriptedServer();
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;
  ScriptedServer(ScriptedServer&&) = delete;
  ScriptedServer& operator=(ScriptedServer&&) = delete;

  // Connections accepted so far.
  [[nodiscard]] int Connections() const { return mConnections; }
  // Every line that every connection sent, in order.
  [[nodiscard]] std::vector<std::string> Received() const;
  // How many of them are this request ("hello", "cancel", ...).
  [[nodiscard]] std::size_t Requests(const std::string& name) const;

 private:
  void Serve();

  int mListener = -1;
  int mWake[2] = {-1, -1};
  Script mScript;
  std::atomic<int> mConnections{0};
  mutable std::mutex mMutex;
  std::vector<std::string> mReceived;
  std::thread mThread;
};

// A server run as `uid` in a child process, on a socket at `socket`: for each of `connections`
// clients in turn, once two lines came (hello and a request) it answers them as hello and units
// are answered, with no units. Killed when the object goes.
class ServerOfAnotherAccount {
 public:
  ServerOfAnotherAccount(const std::string& socket, uid_t uid, int connections);
  ~ServerOfAnotherAccount();
  ServerOfAnotherAccount(const ServerOfAnotherAccount&) = delete;
  ServerOfAnotherAccount& operator=(const ServerOfAnotherAccount&) = delete;
  ServerOfAnotherAccount(ServerOfAnotherAccount&&) = delete;
  ServerOfAnotherAccount& operator=(ServerOfAnotherAccount&&) = delete;

  bool started = false;  // it listens

 private:
  pid_t mChild = -1;
};

}  // namespace Biometrics::testing
