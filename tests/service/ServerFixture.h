// What the server's tests share: a socket folder of their own, a client that speaks the protocol
// line by line, a server on a fresh simulated machine with its log captured, and clients run as
// another account.
#pragma once

#include "service/Connection.h"
#include "service/Server.h"
#include "service/unix/UnixSocket.h"
#include "support/SimulatedMachineTest.h"

#include <gtest/gtest.h>
#include <log4cxx/level.h>
#include <log4cxx/logger.h>
#include <nlohmann/json.hpp>

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace Biometrics::testing {

inline constexpr std::chrono::milliseconds kServerWait{10000};

// A folder of its own for each test's socket, short enough for a socket's path, that other
// accounts may enter.
class SocketFolder {
 public:
  SocketFolder();
  ~SocketFolder();
  SocketFolder(const SocketFolder&) = delete;
  SocketFolder& operator=(const SocketFolder&) = delete;
  SocketFolder(SocketFolder&&) = delete;
  SocketFolder& operator=(SocketFolder&&) = delete;

  [[nodiscard]] std::string File(const std::string& name) const { return mPath + "/" + name; }

 private:
  std::string mPath;
};

// A client speaking the protocol line by line.
class LineClient {
 public:
  explicit LineClient(const std::string& endpoint);

  bool Send(const std::string& line) { return mConnection->WriteLine(line, kServerWait); }
  bool Send(const nlohmann::json& message) { return Send(message.dump()); }
  // The next message, or nullopt once the connection has ended or the limit passed.
  std::optional<nlohmann::json> Next(std::chrono::milliseconds limit = kServerWait);
  // The next message that is not an event.
  std::optional<nlohmann::json> Reply(std::chrono::milliseconds limit = kServerWait);
  // Sends `request` and gives its reply, or null JSON (and a failure) when none came.
  nlohmann::json Ask(const nlohmann::json& request);
  void Close() { mConnection->Close(); }

 private:
  std::unique_ptr<service::Connection> mConnection;
};

inline nlohmann::json Request(const char* name) { return {{"request", name}}; }

// A server on the socket `socket`, on a fresh simulated machine, with the service's log captured.
class ServerFixture : public SimulatedMachineTest {
 protected:
  ServerFixture();
  ~ServerFixture() override;
  ServerFixture(const ServerFixture&) = delete;
  ServerFixture& operator=(const ServerFixture&) = delete;
  ServerFixture(ServerFixture&&) = delete;
  ServerFixture& operator=(ServerFixture&&) = delete;

  void TearDown() override;

  void Start(service::ServerOptions options = {}, std::optional<std::string> group = std::nullopt);
  // Stops the server and waits for its Run to return; false if it did not within `limit`.
  bool StopServer(std::chrono::milliseconds limit = kServerWait);
  // Asks the server to stop, and returns at once.
  void AskToStop() { mServer->Stop(); }

  // The server's own log lines of `level` ("INFO", "WARN"), in order.
  [[nodiscard]] std::vector<std::string> ServiceLog(const std::string& level) const;
  // Waits until the server has logged `text` at `level`.
  bool WaitForServiceLog(const std::string& level, const std::string& text,
                         std::chrono::milliseconds limit = kServerWait) const;

  // Connects and has an identification (or a verification) pending on the machine.
  std::unique_ptr<LineClient> PendingIdentification(const char* request = "identify");

  SocketFolder folder;
  const std::string socket = folder.File("s.sock");

 private:
  std::shared_ptr<CapturingAppender> mServiceLog = std::make_shared<CapturingAppender>();
  std::optional<service::Server> mServer;
  std::unique_ptr<service::UnixSocketListener> mListener;
  std::thread mRun;
  bool mRunEnded = false;
};

// Who a child process becomes: its uid, its primary group and its supplementary groups.
struct Account {
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;
};

// A child that becomes `account` opens one connection to `socket` for each line of `requests`,
// all of them before it writes anything; then, in turn, it writes each connection's line (none
// when empty) and reads the connection's first `linesEach` lines back. Returns those lines (""
// for each that a connection ended without), or one line starting "child:" when the child failed.
std::vector<std::string> FirstLinesAs(const Account& account, const std::string& socket,
                                      const std::vector<std::string>& requests,
                                      std::size_t linesEach = 1);

// Whether the suite may run children as other accounts.
bool CanBecomeOtherAccounts();

}  // namespace Biometrics::testing
