// Ways to fill a fresh machine: the demo machine and scenario text. They work on the platform
// object itself so that the process's default machine, which no Machine owns, is built the same
// way as a host's.
#pragma once

#include "platform/sim/SimPlatform.h"

#include <filesystem>
#include <string>
#include <string_view>

namespace Biometrics::sim::detail {

void BuildDemo(SimPlatform& machine);

// Throw ScenarioError; `machine` may then hold part of the scenario and should be discarded.
void LoadScenarioText(std::string_view text, const std::string& sourceName, SimPlatform& machine);
void LoadScenarioFile(const std::filesystem::path& file, SimPlatform& machine);

}  // namespace Biometrics::sim::detail
