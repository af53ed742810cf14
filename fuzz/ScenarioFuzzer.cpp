// Any text handed to the scenario loader either describes a machine or is refused with a
// ScenarioError; it never crashes, hangs or reads out of bounds.
#include <biometrics/sim/Machine.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    const Biometrics::sim::Machine machine =
        Biometrics::sim::Machine::FromScenarioText(text, "fuzz-input");
    (void)machine;
  } catch (const Biometrics::sim::ScenarioError&) {
    // Refused with a message: what the loader owes bad input.
  }
  return 0;
}
