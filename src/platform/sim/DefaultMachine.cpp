#include "platform/sim/MachineBuilders.h"
#include "platform/sim/SimPlatform.h"

#include <cstdlib>
#include <iostream>
#include <memory>

namespace Biometrics {

namespace {

std::shared_ptr<sim::detail::SimPlatform> MakeDefaultMachine() {
  auto machine = std::make_shared<sim::detail::SimPlatform>();
  // Read once, under the guard of DefaultPlatform's static.
  // NOLINTNEXTLINE(concurrency-mt-unsafe)
  const char* scenario = std::getenv(sim::kScenarioEnvironmentVariable);
  if (scenario == nullptr) {
    sim::detail::BuildDemo(*machine);
    return machine;
  }
  try {
    sim::detail::LoadScenarioFile(scenario, *machine);
  } catch (const sim::ScenarioError& error) {
    std::cerr << "biometrics: " << sim::kScenarioEnvironmentVariable << ": " << error.what()
              << "; using an empty simulated machine" << std::endl;
    machine = std::make_shared<sim::detail::SimPlatform>();
  }
  return machine;
}

}  // namespace

Platform& DefaultPlatform() {
  // Never destroyed: a worker thread still running at exit must not meet a dead machine.
  // NOLINTBEGIN(cppcoreguidelines-owning-memory,cppcoreguidelines-avoid-non-const-global-variables,clang-analyzer-cplusplus.NewDeleteLeaks)
  static sim::detail::SimPlatform* const machine =
      (new std::shared_ptr<sim::detail::SimPlatform>(MakeDefaultMachine()))->get();
  // NOLINTEND(cppcoreguidelines-owning-memory,cppcoreguidelines-avoid-non-const-global-variables,clang-analyzer-cplusplus.NewDeleteLeaks)
  return *machine;
}

}  // namespace Biometrics
