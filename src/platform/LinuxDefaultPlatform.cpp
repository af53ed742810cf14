#include "platform/LinuxPlatform.h"
#include "platform/Platform.h"
#include "platform/sim/DefaultMachine.h"

namespace Biometrics {

// The real machine, as on Windows, unless the environment asks for the simulated one (a scenario,
// or the demo machine): so that an unmodified host can run on a scripted machine, and a host
// never reports a finger that nobody put down unless someone asked for the demo. Chosen once, on
// first use.
Platform& DefaultPlatform() {
  // NOLINTNEXTLINE(cppcoreguidelines-avoid-non-const-global-variables): the process's one platform
  static Platform* const chosen = []() -> Platform* {
    if (sim::detail::DefaultScenarioFile() != nullptr || sim::detail::DefaultDemoRequested()) {
      return &sim::detail::DefaultMachine();
    }
    return &LinuxSystemPlatform();
  }();
  return *chosen;
}

}  // namespace Biometrics
