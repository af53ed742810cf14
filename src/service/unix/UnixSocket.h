// The Unix socket transport of the service.
#pragma once

#include "service/Connection.h"

#include <biometrics/Export.h>

#include <memory>
#include <optional>
#include <string>

#include <biometrics/StdMembersBegin.h>

namespace Biometrics::service {

// Listens on a Unix socket whose file has mode 0660 and belongs to the server's user and to a
// group given at start. A client is admitted when its uid (read from the socket on connect) is
// root's, the server's, or that of a member of the group.
class BIOMETRICS_EXPORT UnixSocketListener final : public Listener {
 public:
  // Creates the socket at `path`. `group` names the group (a name or a number) that owns the file
  // and whose members are admitted; nullopt: the server's own primary group. A file already at
  // `path` is replaced only when it is a socket and no server answers on it: anything else there
  // (a live server, a file, a directory, a link) is left alone and is an error. Throws
  // std::runtime_error naming the path and the reason.
  //
  // The socket is bound in a folder of mode 0700 that the listener makes beside `path` for the
  // purpose, given its group and mode there and then moved to `path`, never over anything that
  // came there meanwhile: no link put in the socket's place can make the server change another
  // file. Needs /proc mounted (the folder is reached through its descriptor).
  static std::unique_ptr<UnixSocketListener> Create(const std::string& path,
                                                    const std::optional<std::string>& group);
  // Listens on `descriptor`, a Unix stream socket already bound and listening that whoever
  // started the server handed over (systemd's socket activation), and takes it: it is closed
  // with the listener, and on failure too. Its file keeps the mode and group it was given and is
  // never removed by the listener. `group` admits clients as in Create. Throws
  // std::runtime_error when the descriptor is not such a socket.
  static std::unique_ptr<UnixSocketListener> Adopt(int descriptor,
                                                   const std::optional<std::string>& group);
  // Closes the socket and removes its file, if this listener made it and it is still the one it
  // made (a newer server's socket at the same path stays).
  ~UnixSocketListener() override;
  UnixSocketListener(const UnixSocketListener&) = delete;
  UnixSocketListener& operator=(const UnixSocketListener&) = delete;
  UnixSocketListener(UnixSocketListener&&) = delete;
  UnixSocketListener& operator=(UnixSocketListener&&) = delete;

  std::unique_ptr<Connection> Accept() override;
  void Close() override;
  [[nodiscard]] std::string Endpoint() const override;

 private:
  class Impl;
  explicit UnixSocketListener(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> mImpl;
};

// Why a client's connect failed.
enum class ConnectProblem {
  NONE,
  NO_SERVER,  // no socket at the path, or nobody listens on it
  NO_ACCESS,  // the socket's file does not let this user in (its mode, its group)
  UNTRUSTED,  // a server answers, run by an account this client does not trust
  OTHER,
};

// Connects to the server on the Unix socket at `path` and trusts it when the socket's peer runs
// (SO_PEERCRED) as root, as this process's effective user, or as `serverUser` (a user name or a
// uid; empty: nobody else). A connect that the server's backlog holds up gives up after 10 s. On
// success the connection's Peer() describes the server; on failure returns null and stores the
// reason in *error ("connect /run/x.sock: No such file or directory") and its kind in *problem.
std::unique_ptr<Connection> ConnectToUnixService(const std::string& path,
                                                 const std::string& serverUser, std::string* error,
                                                 ConnectProblem* problem);

}  // namespace Biometrics::service

#include <biometrics/StdMembersEnd.h>
