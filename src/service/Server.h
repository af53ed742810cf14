// The service's server: it answers the protocol's requests (Protocol.h, docs/service.md) on every
// connection a listener hands it, on the platform in effect, whatever the transport.
#pragma once

#include "service/Connection.h"

#include <biometrics/Export.h>

#include <chrono>
#include <cstddef>
#include <memory>

#include <biometrics/StdMembersBegin.h>

namespace Biometrics::service {

struct ServerOptions {
  // A connection on which no whole line comes for this long (outside its own identification) is
  // sent an "idle" error and ended.
  std::chrono::milliseconds idleTimeout{30000};
  // A client that does not take a reply within this long is dropped.
  std::chrono::milliseconds writeTimeout{5000};
  // Connections served at once, one thread each; a client beyond them gets "too_many_clients".
  std::size_t maxConnections = 128;
  // Identify replies say what the framework matched (unit, user's SID, finger) or its reject
  // detail. Only for the simulated machine, where the in-process host shows the same.
  bool reportMatch = false;
};

// Serves the protocol on the platform in effect when it was created. One identification at a
// time for the whole server; discovery, doctor and cancel requests run at any time.
//
// Logs through the logger "BiometricsService" (connections, refusals, dropped clients); the
// library's own loggers log as they do in any host.
class BIOMETRICS_EXPORT Server {
 public:
  // Wraps the platform in effect in a decorator that tells the server what each enumeration
  // answered. Create and destroy the server on the thread that installs platform scopes, while
  // no library call runs; the platform in effect must outlive the server.
  explicit Server(ServerOptions options = {});
  // Stops, as Stop does, and waits for Run to return.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  Server(Server&&) = delete;
  Server& operator=(Server&&) = delete;

  // Accepts connections from `listener` and serves each on a thread of its own until Stop is
  // called. Returns once the listener is closed, every connection has ended and a pending
  // identification has returned. Call it once, on one thread; `listener` must outlive the call.
  void Run(Listener& listener);

  // Asks Run to end: closes the listener, cancels a pending identification (again and again until
  // it ends), sends every client "shutting_down" and ends its connection. Returns at once. Any
  // thread, more than once, also before Run; not from a signal handler.
  void Stop();

 private:
  class Impl;
  std::unique_ptr<Impl> mImpl;
};

}  // namespace Biometrics::service

#include <biometrics/StdMembersEnd.h>
