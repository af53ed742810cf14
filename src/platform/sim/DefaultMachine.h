// The simulated machine that the library uses when no MachineScope is installed and the build's
// default backend is the simulator (or a scenario is named in the environment).
#pragma once

#include "platform/sim/SimPlatform.h"

namespace Biometrics::sim::detail {

// The scenario file named by BIOMETRICS_SCENARIO, or null when the variable is unset or empty.
const char* DefaultScenarioFile();

// Made on first use, from DefaultScenarioFile() or as the demo machine; when the file cannot be
// loaded, a machine on which every framework call fails at once. Lives for the process and is
// never destroyed; at exit (except on Windows) it stops answering (SimPlatform::StopAnswering),
// before the logging library's objects go.
SimPlatform& DefaultMachine();

// Whether `machine` is the default machine; makes nothing.
bool IsDefaultMachine(const SimPlatform& machine);

}  // namespace Biometrics::sim::detail
