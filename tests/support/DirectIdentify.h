// One framework identify made straight through the Platform interface, its out-values kept, for
// tests of the simulated machine itself.
#pragma once

#include "platform/Platform.h"

namespace Biometrics::testing {

struct IdentifyResult {
  HRESULT result = S_OK;
  WINBIO_UNIT_ID unitId = 0;
  WINBIO_IDENTITY identity{};
  WINBIO_BIOMETRIC_SUBTYPE subFactor = 0;
  WINBIO_REJECT_DETAIL rejectDetail = 0;
};

inline IdentifyResult Identify(Platform& platform, WINBIO_SESSION_HANDLE session) {
  IdentifyResult call;
  call.result = platform.WinBioIdentify(session, &call.unitId, &call.identity, &call.subFactor,
                                        &call.rejectDetail);
  return call;
}

}  // namespace Biometrics::testing
