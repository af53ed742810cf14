// The simulated machine that the library uses when no MachineScope is installed and the build's
// default backend is the simulator (or a scenario is named in the environment).
#pragma once

#include "platform/sim/SimPlatform.h"

namespace Biometrics::sim::detail {

// The scenario file named by BIOMETRICS_SCENARIO, or null when the variable is unset or empty.
const char* DefaultScenarioFile();

// Made on first use, from DefaultScenarioFile() or as the demo machine; lives for the process.
SimPlatform& DefaultMachine();

}  // namespace Biometrics::sim::detail
