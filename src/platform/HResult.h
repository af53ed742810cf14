#pragma once

#include <biometrics/platform/Win32.h>

namespace Biometrics {

// A system error code as an HRESULT: 0 and codes whose top bit is set pass unchanged; any other
// code keeps its low 16 bits under the failure bit and the system-error facility (7).
HRESULT HRESULT_FROM_WIN32(DWORD x);

}  // namespace Biometrics
