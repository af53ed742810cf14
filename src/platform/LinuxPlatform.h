// The real machine on Linux: fprintd and logind over the system bus, POSIX threads and waits, the
// C library's text conversion. The library's default platform on Linux, unless the environment
// asks for the simulated machine (BIOMETRICS_SCENARIO, BIOMETRICS_DEMO).
#pragma once

#include "platform/Platform.h"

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

}  // namespace Biometrics
