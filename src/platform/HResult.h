#pragma once

#include "platform/WinApi.h"

namespace Biometrics {

// A system error code as an HRESULT: 0 and codes whose top bit is set pass unchanged; any other
// code keeps its low 16 bits under the failure bit and the system-error facility (7).
// The Windows headers define a macro of the same name; the parentheses, here and at every call,
// keep it from expanding so that this function is the one called on every platform.
HRESULT(HRESULT_FROM_WIN32)(DWORD x);

}  // namespace Biometrics
