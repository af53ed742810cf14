#include "platform/Platform.h"
#include "platform/sim/DefaultMachine.h"

namespace Biometrics {

// Where the real framework does not exist, the simulated machine is the platform.
Platform& DefaultPlatform() { return sim::detail::DefaultMachine(); }

}  // namespace Biometrics
