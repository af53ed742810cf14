// What the scenario loader takes at most, shared with the writer, which keeps within it.
#pragma once

#include <cstddef>

namespace Biometrics::sim::detail {

// Each number, text, true, false, null, array and object counts as one value.
inline constexpr std::size_t kMostScenarioValues = 65536;

}  // namespace Biometrics::sim::detail
