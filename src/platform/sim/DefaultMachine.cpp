#include "platform/sim/DefaultMachine.h"

#include "platform/sim/MachineBuilders.h"

#include <cstdlib>
#include <iostream>
#include <memory>

namespace Biometrics::sim::detail {

const char* DefaultScenarioFile() {
  // Nothing in the library sets the environment.
  // NOLINTNEXTLINE(concurrency-mt-unsafe)
  const char* scenario = std::getenv(kScenarioEnvironmentVariable);
  return scenario != nullptr && *scenario != '\0' ? scenario : nullptr;
}

namespace {

std::shared_ptr<SimPlatform> MakeDefaultMachine() {
  auto machine = std::make_shared<SimPlatform>();
  const char* scenario = DefaultScenarioFile();
  if (scenario == nullptr) {
    BuildDemo(*machine);
    return machine;
  }
  try {
    LoadScenarioFile(scenario, *machine);
  } catch (const ScenarioError& error) {
    std::cerr << "biometrics: " << kScenarioEnvironmentVariable << ": " << error.what()
              << "; using an empty simulated machine" << std::endl;
    machine = std::make_shared<SimPlatform>();
  }
  return machine;
}

}  // namespace

SimPlatform& DefaultMachine() {
  // Never destroyed: a worker thread still running at exit must not meet a dead machine.
  // NOLINTBEGIN(cppcoreguidelines-owning-memory,cppcoreguidelines-avoid-non-const-global-variables,clang-analyzer-cplusplus.NewDeleteLeaks)
  static SimPlatform* const machine =
      (new std::shared_ptr<SimPlatform>(MakeDefaultMachine()))->get();
  // NOLINTEND(cppcoreguidelines-owning-memory,cppcoreguidelines-avoid-non-const-global-variables,clang-analyzer-cplusplus.NewDeleteLeaks)
  return *machine;
}

}  // namespace Biometrics::sim::detail
