// The security identifier of the user logged on at the physical console, as a framework identity.
#pragma once

#include "platform/Platform.h"

#include <log4cxx/logger.h>

namespace Biometrics::Discovery {

// Zero-fills *Identity, then on success writes the console user's SID into it (Type
// WINBIO_ID_TYPE_SID last) and returns S_OK. On failure of the token query or the token-information
// call logs one error through `log` and returns the converted last error code (E_FAIL when that
// code is 0); *Identity is then all zero bytes, Type WINBIO_ID_TYPE_NULL. The token handle is
// closed on every path. Keeps no state: any thread may call it.
HRESULT GetCurrentUserIdentity(Platform& platform, const log4cxx::LoggerPtr& log,
                               WINBIO_IDENTITY* Identity);

}  // namespace Biometrics::Discovery
