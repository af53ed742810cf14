// The simulated machine that the library uses when no MachineScope is installed and the
// environment asks for it: a scenario named in BIOMETRICS_SCENARIO, or BIOMETRICS_DEMO=1.
#pragma once

#include "platform/sim/SimPlatform.h"

#include <string>

namespace Biometrics::sim::detail {

// The scenario file named by BIOMETRICS_SCENARIO, or null when the variable is unset or empty.
const char* DefaultScenarioFile();

// Whether BIOMETRICS_DEMO is "1": the demo machine, unless a scenario is named.
bool DefaultDemoRequested();

// Made on first use, from DefaultScenarioFile(), else as the demo machine; when the file cannot be
// loaded, a machine on which every framework call fails at once. Lives for the process and is
// never destroyed; at exit (except on Windows) it stops answering (SimPlatform::StopAnswering),
// before the logging library's objects go.
SimPlatform& DefaultMachine();

// Why the default machine is unavailable (the scenario file's error), or null when it loaded or
// was never made. Read it after DefaultMachine() has returned.
const std::string* DefaultMachineUnavailable();

// Whether `machine` is the default machine; makes nothing.
bool IsDefaultMachine(const SimPlatform& machine);

}  // namespace Biometrics::sim::detail
