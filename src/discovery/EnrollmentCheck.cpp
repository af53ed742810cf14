#include "discovery/EnrollmentCheck.h"

#include "discovery/CurrentUserIdentity.h"
#include "platform/Format.h"
#include "platform/Guards.h"

#include <cstring>
#include <string>

namespace Biometrics::Discovery {

bool UnitHasEnrollments(Platform& platform, const log4cxx::LoggerPtr& log, WINBIO_UNIT_ID unitId,
                        const IdentityLookup& lookup) {
  WINBIO_IDENTITY identity{};
  std::memset(&identity, 0, sizeof(identity));
  // Declared before the array so that the array is freed first and the session closed last.
  SessionGuard session(platform);
  FrameworkArrayGuard<WINBIO_BIOMETRIC_SUBTYPE> subFactors(platform);
  SIZE_T subFactorCount = 0;
  bool answer = false;

  const HRESULT opened =
      platform.WinBioOpenSession(WINBIO_TYPE_FINGERPRINT, WINBIO_POOL_SYSTEM, WINBIO_FLAG_DEFAULT,
                                 nullptr, 0, nullptr, session.out());
  if (opened < 0) {
    log->error(
        std::wstring(L"Biometrics::Varnik::UnitHasEnrollments WinBioOpenSession failed: 0x") +
        Format::Hex(opened));
    return answer;
  }

  const HRESULT identified =
      lookup ? lookup(&identity) : GetCurrentUserIdentity(platform, log, &identity);
  if (identified < 0) {
    log->error(
        std::wstring(L"Biometrics::Varnik::UnitHasEnrollments GetCurrentUserIdentity Failed: 0x") +
        Format::Hex(identified));
    return answer;
  }

  const HRESULT enumerated = platform.WinBioEnumEnrollments(session.get(), unitId, &identity,
                                                            subFactors.out(), &subFactorCount);
  if (enumerated >= 0) {
    if (subFactorCount > 0) {
      answer = true;
      log->debug(std::wstring(L"Biometrics::Varnik::UnitHasEnrollments Unit is enrolled"));
    } else {
      log->debug(std::wstring(L"Biometrics::Varnik::UnitHasEnrollments Unit is NOT enrolled"));
    }
  } else {
    if (enumerated == WINBIO_E_UNKNOWN_ID) {
      log->debug(
          std::wstring(L"Biometrics::Varnik::UnitHasEnrollments No Enrollments for this "
                       L"Unit/Identity combination"));
    }
    log->error(
        std::wstring(L"Biometrics::Varnik::UnitHasEnrollments WinBioEnumEnrollments Failed: 0x") +
        Format::Hex(enumerated));
  }
  return answer;
}

}  // namespace Biometrics::Discovery
