#include <biometrics/Varnik.h>

#include "discovery/CurrentUserIdentity.h"
#include "discovery/EnrollmentCheck.h"
#include "discovery/UnitEnumeration.h"
#include "platform/Format.h"
#include "platform/Operation.h"
#include "platform/Platform.h"

#include <string>

namespace Biometrics {

Varnik::Varnik() : mLog(log4cxx::Logger::getLogger("Biometrics")) {}

Varnik::~Varnik() = default;

// Copies rather than moves the logger: a defaulted move would leave the source without one.
// NOLINTBEGIN(performance-move-constructor-init,cert-oop11-cpp)
Varnik::Varnik(Varnik&& other) noexcept : mLog(other.mLog) {}
// NOLINTEND(performance-move-constructor-init,cert-oop11-cpp)

Varnik& Varnik::operator=(Varnik&& other) noexcept {
  mLog = other.mLog;
  return *this;
}

std::vector<CBiometricUnit> Varnik::GetFingerPrintUnits() {
  const OperationScope operation(OperationKind::Discovery);
  std::vector<CBiometricUnit> units;
  const HRESULT status = EnumerateFingerprintUnits(units);
  if (status < 0) {
    mLog->error(std::wstring(L"Biometrics::Varnik::GetFingerPrintUnits EXIT Return Value 0x") +
                Format::Hex(status));
  }
  return units;
}

void Varnik::Dispose() {}

HRESULT Varnik::EnumerateFingerprintUnits(std::vector<CBiometricUnit>& units) {
  Platform& platform = Platform::Current();
  return Discovery::EnumerateFingerprintUnits(
      platform, mLog, units, [this](WINBIO_UNIT_ID unitId) { return UnitHasEnrollments(unitId); });
}

bool Varnik::UnitHasEnrollments(WINBIO_UNIT_ID unitId) {
  Platform& platform = Platform::Current();
  return Discovery::UnitHasEnrollments(platform, mLog, unitId, [this](WINBIO_IDENTITY* identity) {
    return GetCurrentUserIdentity(identity);
  });
}

HRESULT Varnik::GetCurrentUserIdentity(WINBIO_IDENTITY* Identity) {
  Platform& platform = Platform::Current();
  return Discovery::GetCurrentUserIdentity(platform, mLog, Identity);
}

}  // namespace Biometrics
