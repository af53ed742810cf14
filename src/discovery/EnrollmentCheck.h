// Whether the console user has enrollments on one unit.
#pragma once

#include "platform/Platform.h"

#include <log4cxx/logger.h>

#include <functional>

namespace Biometrics::Discovery {

// Looks up the console user's identity: GetCurrentUserIdentity, or the discovery object's own
// operation over it.
using IdentityLookup = std::function<HRESULT(WINBIO_IDENTITY*)>;

// True exactly when the framework reports at least one enrollment of the console user on
// `unitId`; false otherwise and after every failure, each of which it logs through `log`. Opens
// and closes a session of its own and frees every array it is given. The user comes from `lookup`
// (by default GetCurrentUserIdentity on `platform`). Keeps no state: any thread may call it.
bool UnitHasEnrollments(Platform& platform, const log4cxx::LoggerPtr& log, WINBIO_UNIT_ID unitId,
                        const IdentityLookup& lookup = nullptr);

}  // namespace Biometrics::Discovery
