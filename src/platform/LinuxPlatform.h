// The real machine on Linux, for the default platform to choose when no simulated machine is asked
// for: fprintd and logind over the system bus when the library is built with its fprintd backend;
// otherwise a platform whose every call fails, saying that the library was built without fprintd.
#pragma once

#include "platform/Platform.h"

namespace Biometrics {

// The process's one real platform; valid for the life of the process.
Platform& LinuxSystemPlatform();

}  // namespace Biometrics
