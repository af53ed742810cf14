#include "discovery/UnitEnumeration.h"

#include "discovery/EnrollmentCheck.h"
#include "platform/Format.h"
#include "platform/Guards.h"

#include <string>
#include <utility>

namespace Biometrics::Discovery {

HRESULT EnumerateFingerprintUnits(Platform& platform, const log4cxx::LoggerPtr& log,
                                  std::vector<CBiometricUnit>& units,
                                  const EnrollmentCheck& check) {
  FrameworkArrayGuard<WINBIO_UNIT_SCHEMA> schemas(platform);
  SIZE_T unitCount = 0;

  const HRESULT status =
      platform.WinBioEnumBiometricUnits(WINBIO_TYPE_FINGERPRINT, schemas.out(), &unitCount);
  if (status < 0) {
    log->error(std::wstring(L"Biometrics::Varnik::EnumerateFingerprintUnits "
                            L"WinBioEnumBiometricUnits failed: 0x") +
               Format::Hex(status));
    return status;
  }

  log->debug(
      std::wstring(L"Biometrics::Varnik::EnumerateFingerprintUnits Number of FINGERPRINT Units =") +
      Format::Unsigned(unitCount));
  if (unitCount == 0 || schemas.get() == nullptr) {
    log->error(
        std::wstring(L"Biometrics::Varnik::EnumerateFingerprintUnits No Biometric Units found"));
    return status;
  }

  units.reserve(units.size() + unitCount);
  for (SIZE_T index = 0; index < unitCount; ++index) {
    const WINBIO_UNIT_SCHEMA& schema = schemas.get()[index];
    // The record copies out what it keeps, so nothing in it points into the framework's array.
    CBiometricUnit record(schema);
    const bool enrolled =
        check ? check(schema.UnitId) : UnitHasEnrollments(platform, log, schema.UnitId);
    if (enrolled) {
      record.setEnrolled(true);
    }
    units.push_back(std::move(record));
  }
  return status;
}

}  // namespace Biometrics::Discovery
