// The moments of a client's identification where a cancel may land, for tests that put a Cancel
// exactly there. Production code installs no observer; without one a step costs a lock.
#pragma once

#include <functional>

namespace Biometrics::service {

enum class ClientStep {
  CONNECTING,  // Identify has begun; no connection is made yet
  CONNECTED,   // connected (or the kept connection is in hand); nothing asked yet
  REQUESTED,   // the request is written; the service has not said it took it
  ACCEPTED,    // the service announced the identification
};

// Called on the identifying thread at each step, with no lock of the client held.
using ClientStepObserver = std::function<void(ClientStep)>;

// Installs an observer for every client of the process while it lives. One at a time.
class ScopedClientStepObserver {
 public:
  explicit ScopedClientStepObserver(ClientStepObserver observer);
  ~ScopedClientStepObserver();
  ScopedClientStepObserver(const ScopedClientStepObserver&) = delete;
  ScopedClientStepObserver& operator=(const ScopedClientStepObserver&) = delete;
  ScopedClientStepObserver(ScopedClientStepObserver&&) = delete;
  ScopedClientStepObserver& operator=(ScopedClientStepObserver&&) = delete;
};

void NotifyClientStep(ClientStep step);

}  // namespace Biometrics::service
