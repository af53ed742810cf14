// Whether the console user has enrollments on one unit.
#pragma once

#include "platform/Platform.h"

#include <biometrics/platform/WinBio.h>

#include <log4cxx/logger.h>

namespace Biometrics::Discovery {

// True exactly when the framework reports at least one enrollment of the console user on
// `unitId`; false otherwise and after every failure, each of which it logs through `log`. Opens
// and closes a session of its own and frees every array it is given. Keeps no state: any thread
// may call it.
bool UnitHasEnrollments(Platform& platform, const log4cxx::LoggerPtr& log, WINBIO_UNIT_ID unitId);

}  // namespace Biometrics::Discovery
