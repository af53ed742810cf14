// The transport seam of the service: a connection carries lines of text between the server and
// one client, and a listener hands out the connections of one endpoint. The server above knows
// nothing of sockets or pipes; each transport (the Unix socket, the named pipe) implements these
// two classes and nothing else.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace Biometrics::service {

// Who is at the other end of a connection, as the transport found out when it was accepted.
struct PeerIdentity {
  // The transport's own checks let the client in. When false, the server sends `refusal` in a
  // "refused" error, logs it and ends the connection without reading from it.
  bool admitted = false;
  std::string refusal;  // why the client is not admitted, in plain words; empty when admitted
  // root on Linux; SYSTEM or a member of Administrators on Windows: may cancel any client's
  // identification.
  bool privileged = false;
  // The same for every connection of the same account ("uid:1000", a SID): a client may cancel
  // only an identification started under the same id.
  std::string id;
  std::string sid;  // the client's account as a SID: a Windows SID; "S-1-22-1-<uid>" on Linux
  // For the log: "uid 1000 (pid 4242)", "S-1-5-21-... in session 1".
  std::string description;
};

enum class ReadStatus {
  LINE,       // *line holds one line, without its '\n'
  TOO_LONG,   // more than `limit` bytes came without a '\n'; the rest of the line is not read
  CLOSED,     // the client went away (or Close was called) before a whole line came
  TIMED_OUT,  // nothing completed a line within the time given; what came so far is kept
};

// One client's connection. ReadLine and WriteLine may run at the same time on two threads (one
// reader, one writer); Close may be called from any thread at any time, and more than once.
class Connection {
 public:
  Connection() = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  Connection(Connection&&) = delete;
  Connection& operator=(Connection&&) = delete;
  // Closes the connection if it is still open.
  virtual ~Connection() = default;

  // Waits at most `timeout` for a whole line of at most `limit` bytes (without the '\n') and
  // stores it in *line. Bytes that came after the line are kept for the next call, so a client
  // may send several lines at once. After TOO_LONG or CLOSED the connection is of no further use.
  virtual ReadStatus ReadLine(std::string* line, std::size_t limit,
                              std::chrono::milliseconds timeout) = 0;

  // Writes `line` and a '\n', waiting at most `timeout` for the client to take it all. Returns
  // false when the client has gone, does not read, or the connection was closed; nothing more can
  // be written then, though ReadLine still gives what the other end sent before it went.
  virtual bool WriteLine(std::string_view line, std::chrono::milliseconds timeout) = 0;

  // Who the client is; fixed for the connection's life.
  [[nodiscard]] virtual const PeerIdentity& Peer() const = 0;

  // Asked before each request: whether the client is still admitted. When not, stores why in
  // *refusal; the server then sends it in a "refused" error and ends the connection. A transport
  // whose admission cannot change for a connection's life keeps this answer.
  virtual bool Readmit(std::string* refusal) {
    (void)refusal;
    return true;
  }

  // Ends the connection: a ReadLine or WriteLine blocked on another thread returns at once
  // (CLOSED, false), and so does every later one.
  virtual void Close() = 0;
};

// The endpoint the server listens on. Accept runs on one thread; Close on any.
class Listener {
 public:
  Listener() = default;
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  Listener(Listener&&) = delete;
  Listener& operator=(Listener&&) = delete;
  // Closes the listener if it is still open and releases the endpoint.
  virtual ~Listener() = default;

  // Blocks until a client connects and returns its connection, whether or not the transport
  // admits it (see PeerIdentity::admitted). Returns null once Close has been called. A failure
  // that concerns one client only (it went away during the accept) is no reason to return null:
  // the listener goes on to the next client.
  virtual std::unique_ptr<Connection> Accept() = 0;

  // Makes a blocked Accept, and every later one, return null. Any thread; more than once.
  virtual void Close() = 0;

  // The endpoint as a client names it: the socket's path, the pipe's name.
  [[nodiscard]] virtual std::string Endpoint() const = 0;
};

// Connects to the server at `endpoint` (a socket's path, a pipe's name). On success returns the
// connection, whose Peer() describes the server; on failure returns null and stores the reason in
// *error ("connect /run/x.sock: No such file or directory"). Implemented once per transport.
std::unique_ptr<Connection> ConnectToService(const std::string& endpoint, std::string* error);

}  // namespace Biometrics::service
