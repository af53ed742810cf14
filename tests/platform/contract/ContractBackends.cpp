#include "platform/contract/ContractBackend.h"

#include <ostream>

namespace Biometrics::testing::contract {

std::string ContractScenarioFile() {
  return std::string(BIOMETRICS_TEST_SCENARIOS) + "/contract.json";
}

std::vector<ContractBackend> ContractBackends() {
  std::vector<ContractBackend> backends = {SimulatedBackend()};
#ifdef _WIN32
  backends.push_back(WindowsBackend());
#endif
#ifdef BIOMETRICS_HAS_FPRINTD
  backends.push_back(FprintdBackend());
#endif
  return backends;
}

void PrintTo(const ContractBackend& backend, std::ostream* out) { *out << backend.name; }

}  // namespace Biometrics::testing::contract
