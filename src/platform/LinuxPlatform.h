// The real machine on Linux: fprintd and logind over the system bus, POSIX threads and waits, the
// C library's text conversion. The library's default platform on Linux, unless the environment
// asks for the simulated machine (BIOMETRICS_SCENARIO, BIOMETRICS_DEMO).
#pragma once

#include "platform/Platform.h"

#include <optional>
#include <string>

namespace Biometrics {

// The process's one real Linux platform, made on first use and never destroyed (a worker still
// inside it at exit must not meet a dead object). In a build without the fprintd backend
// (kWithFprintd false in <biometrics/Version.h>) every framework call of this platform fails at
// once with kNoFprintdBackend, and its other calls are answered as on a machine with no one at
// the console.
Platform& LinuxSystemPlatform();

// What every framework call answers in a build without the fprintd backend:
// HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED).
inline constexpr HRESULT kNoFprintdBackend = static_cast<HRESULT>(0x80070032);

// What the system bus says about fprintd: facts the readiness check needs that no platform call
// gives (a framework call only fails, whatever is missing).
struct FprintdPresence {
  std::string busAddress;    // DBUS_SYSTEM_BUS_ADDRESS, or the system bus's usual address
  bool busReached = false;   // a connection to it was made and it answered
  bool running = false;      // net.reactivated.Fprint has an owner on the bus
  bool activatable = false;  // the bus would start fprintd on the first call
  bool installed = false;    // fprintd's activation file is on this machine
};

// Whether `backend` is the fprintd backend (and not, say, the build without it).
bool IsFprintdBackend(const Platform& backend);

// For a platform that is the fprintd backend, asks the system bus (each call bounded by the
// backend's time-out); nullopt for any other platform, and in a build without the backend.
std::optional<FprintdPresence> FprintdPresenceOf(const Platform& backend);

}  // namespace Biometrics
