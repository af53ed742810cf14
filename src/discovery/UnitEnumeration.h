// The machine's fingerprint units as records, each checked for the console user's enrollments.
#pragma once

#include "platform/Platform.h"

#include <biometrics/CBiometricUnit.h>
#include <biometrics/platform/WinBio.h>

#include <log4cxx/logger.h>

#include <vector>

namespace Biometrics::Discovery {

// Appends one record per fingerprint unit the framework reports, in its order, marked enrolled
// where the console user has enrollments, and returns the framework's enumeration status. On a
// negative status nothing is appended. Logs through `log`; frees the framework's array on every
// path. Keeps no state: any thread may call it, each with its own `units`.
HRESULT EnumerateFingerprintUnits(Platform& platform, const log4cxx::LoggerPtr& log,
                                  std::vector<CBiometricUnit>& units);

}  // namespace Biometrics::Discovery
