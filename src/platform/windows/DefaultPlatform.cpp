#include "platform/Platform.h"
#include "platform/sim/DefaultMachine.h"
#include "platform/windows/WindowsPlatform.h"

namespace Biometrics {

// The real machine, unless the environment asks for the simulated one (a scenario, or the demo
// machine), so that an unmodified host can be run against a scripted machine. Chosen once, on
// first use.
Platform& DefaultPlatform() {
  // NOLINTNEXTLINE(cppcoreguidelines-avoid-non-const-global-variables): the process's one platform
  static Platform* const chosen = []() -> Platform* {
    if (sim::detail::DefaultScenarioFile() != nullptr || sim::detail::DefaultDemoRequested()) {
      return &sim::detail::DefaultMachine();
    }
    // Never destroyed: a worker still inside the framework at exit must not meet a dead object.
    // NOLINTNEXTLINE(cppcoreguidelines-owning-memory)
    return new Windows::WindowsPlatform();
  }();
  return *chosen;
}

}  // namespace Biometrics
