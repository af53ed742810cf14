// The service's server: it answers the protocol's requests (Protocol.h, docs/service.md) on every
// connection a listener hands it, on the platform in effect, whatever the transport.
#pragma once

#include "service/Connection.h"

#include <biometrics/Export.h>

#include <chrono>
#include <cstddef>
#include <memory>

#include <biometrics/StdMembersBegin.h>

namespace Biometrics {
class ScopedPlatformOverride;
}

namespace Biometrics::service {

struct ServerOptions {
  // A connection on which no whole line comes for this long (outside its own identification) is
  // sent an "idle" error and ended.
  std::chrono::milliseconds idleTimeout{30000};
  // A client that does not take a reply within this long is dropped; a client the transport does
  // not admit is given this long to send its first line before it is told so.
  std::chrono::milliseconds writeTimeout{5000};
  // Connections served at once, one thread each while it is served (threads are kept for the
  // next connection, not started for each); a client beyond them gets "too_many_clients",
  // unless it is privileged (PeerIdentity::privileged) and the reserve below is not used up.
  std::size_t maxConnections = 128;
  std::size_t privilegedReserve = 8;
  // Connections of one account (PeerIdentity::id) at once; privileged accounts have no quota of
  // their own.
  std::size_t maxConnectionsPerAccount = 16;
  // The longest a stop takes: the pending identification is given about half of it to end, the
  // clients their farewell, and whatever still runs after it is left running and logged.
  std::chrono::milliseconds stopTimeout{3000};
};

// Serves the protocol on the platform in effect when it was created. One identification at a
// time for the whole server; discovery, doctor and cancel requests run at any time.
//
// Logs through the logger "BiometricsService" (connections, refusals, dropped clients, what a stop
// left running); the library's own loggers log as they do in any host.
class BIOMETRICS_EXPORT Server {
 public:
  // Installs over the platform in effect a decorator that tells the server what each enumeration
  // and identification answered. Create and destroy the server on the thread that installs
  // platform scopes, while no library call runs; the platform in effect must outlive the server's
  // own calls, and is held (Platform::Hold) by the calls that outlive it: an identification's
  // worker stuck in the framework.
  explicit Server(ServerOptions options = {});
  // Stops, as Stop does, and waits for Run to return, which it does within the stop's time.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  Server(Server&&) = delete;
  Server& operator=(Server&&) = delete;

  // Accepts connections from `listener` and serves each on a thread of its own (one that an
  // earlier connection left, when there is one) until Stop is
  // called. Returns once the listener is closed and every connection and a pending identification
  // have ended, or, at the latest, ServerOptions::stopTimeout after the stop began: what still
  // runs then (an identification the framework never ends, a client's request inside a library
  // call) is logged and left to end on its own, holding nothing of the caller's. Call it once, on
  // one thread; `listener` must outlive the call.
  void Run(Listener& listener);

  // Asks Run to end: closes the listener, cancels a pending identification (again and again until
  // it ends), sends every client "shutting_down" and ends its connection. Returns at once. Any
  // thread, more than once, also before Run; not from a signal handler.
  void Stop();

  // Stop, then waits at most `limit` for Run to return (Run must have been called, or be called
  // meanwhile, on another thread). True when it returned.
  bool StopWithin(std::chrono::milliseconds limit);

  // Waits at most `limit` until every thread that the servers of this process started has ended,
  // those that a stop left running included; true when none runs. Any thread.
  static bool WaitForThreadsToEnd(std::chrono::milliseconds limit);

 private:
  class Impl;
  std::shared_ptr<Impl> mImpl;  // shared with the server's threads, which a stop may leave running
  std::unique_ptr<ScopedPlatformOverride> mOverride;
};

}  // namespace Biometrics::service

#include <biometrics/StdMembersEnd.h>
