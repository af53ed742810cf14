// The machine's fingerprint units as records, each checked for the console user's enrollments.
#pragma once

#include "platform/Platform.h"

#include <biometrics/CBiometricUnit.h>

#include <log4cxx/logger.h>

#include <functional>
#include <vector>

namespace Biometrics::Discovery {

// Whether the console user has enrollments on a unit: UnitHasEnrollments, or the discovery
// object's own operation over it.
using EnrollmentCheck = std::function<bool(WINBIO_UNIT_ID)>;

// Appends one record per fingerprint unit the framework reports, in its order, marked enrolled
// where `check` (by default UnitHasEnrollments on `platform`) answers true, and returns the
// framework's enumeration status. Each record is built before its unit is checked. On a negative
// status nothing is appended. Logs through `log`; frees the framework's array on every path.
// Keeps no state: any thread may call it, each with its own `units`.
HRESULT EnumerateFingerprintUnits(Platform& platform, const log4cxx::LoggerPtr& log,
                                  std::vector<CBiometricUnit>& units,
                                  const EnrollmentCheck& check = nullptr);

}  // namespace Biometrics::Discovery
