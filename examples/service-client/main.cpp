// Lists the fingerprint units and identifies one finger through the biometrics service, as a
// program that may not use the framework itself (anything but a LocalSystem service) does.
//   service-client [ENDPOINT]     default: the service's own endpoint
#include <biometrics/ServiceClient.h>

#include <iostream>
#include <string>

int main(int argc, char** argv) {
  const std::string endpoint = argc > 1 ? argv[1] : Biometrics::DefaultServiceEndpoint();

  Biometrics::ServiceVarnik discovery(endpoint);
  const auto units = discovery.GetFingerPrintUnits();
  if (discovery.LastOutcome() != Biometrics::ServiceOutcome::OK) {
    std::cerr << "service-client: " << discovery.LastError() << "\n";
    return 1;
  }
  if (discovery.LastEnumerationResult().value_or(0) < 0) {
    std::cerr << "service-client: the service's enumeration failed\n";
    return 1;
  }
  std::cout << units.size() << " fingerprint unit(s)\n";
  for (const Biometrics::CBiometricUnit& unit : units) {
    std::cout << "  enrolled: " << (unit.isEnrolled() ? "yes" : "no")
              << ", secure: " << (unit.isSecure() ? "yes" : "no") << "\n";
  }

  Biometrics::ServiceIdentifyFinger identification(endpoint);
  // Once the service has taken the identification: not when it is unreachable or busy.
  identification.OnAccepted([] { std::cerr << "Touch a fingerprint reader\n"; });
  const Biometrics::IdentifyStatus status = identification.Identify();
  if (identification.LastOutcome() != Biometrics::ServiceOutcome::OK) {
    std::cerr << "service-client: " << Biometrics::ServiceOutcomeName(identification.LastOutcome())
              << ": " << identification.LastError() << "\n";
    return 1;
  }
  std::cout << Biometrics::IdentifyStatusName(status) << "\n";
  return status == Biometrics::F_SUCCESS ? 0 : 1;
}
