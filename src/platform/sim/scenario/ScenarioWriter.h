// The simulated machine written out as a scenario file, in the format that the loader reads.
#pragma once

#include "platform/sim/SimPlatform.h"

#include <string>

namespace Biometrics::sim::detail {

// The machine's model as scenario text (JSON, UTF-8, ending in a newline), every top-level field
// written out. Loading the text and writing the machine again gives the same text.
std::string ScenarioText(const SimPlatform& machine);

}  // namespace Biometrics::sim::detail
