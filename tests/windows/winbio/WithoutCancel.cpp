// Test-only: a winbio.dll that lacks WinBioCancel, as an incomplete or older framework would. The
// eight functions it has are never called; they answer E_NOTIMPL. Their signatures are the
// framework's, since a build on the SDK's <winbio.h> sees its declarations of the same C names.
#include <biometrics/platform/WinBio.h>

using Biometrics::WINBIO_BIOMETRIC_SUBTYPE;
using Biometrics::WINBIO_BIOMETRIC_TYPE;
using Biometrics::WINBIO_IDENTITY;
using Biometrics::WINBIO_POOL_TYPE;
using Biometrics::WINBIO_REJECT_DETAIL;
using Biometrics::WINBIO_SESSION_FLAGS;
using Biometrics::WINBIO_SESSION_HANDLE;
using Biometrics::WINBIO_UNIT_ID;
using Biometrics::WINBIO_UNIT_SCHEMA;

extern "C" {
HRESULT WINAPI WinBioEnumBiometricUnits(WINBIO_BIOMETRIC_TYPE /*Factor*/,
                                        WINBIO_UNIT_SCHEMA** /*UnitSchemaArray*/,
                                        SIZE_T* /*UnitCount*/) {
  return E_NOTIMPL;
}
HRESULT WINAPI WinBioFree(PVOID /*Address*/) { return E_NOTIMPL; }
HRESULT WINAPI WinBioOpenSession(WINBIO_BIOMETRIC_TYPE /*Factor*/, WINBIO_POOL_TYPE /*PoolType*/,
                                 WINBIO_SESSION_FLAGS /*Flags*/, WINBIO_UNIT_ID* /*UnitArray*/,
                                 SIZE_T /*UnitCount*/, GUID* /*DatabaseId*/,
                                 WINBIO_SESSION_HANDLE* /*SessionHandle*/) {
  return E_NOTIMPL;
}
HRESULT WINAPI WinBioCloseSession(WINBIO_SESSION_HANDLE /*SessionHandle*/) { return E_NOTIMPL; }
HRESULT WINAPI WinBioEnumEnrollments(WINBIO_SESSION_HANDLE /*SessionHandle*/,
                                     WINBIO_UNIT_ID /*UnitId*/, WINBIO_IDENTITY* /*Identity*/,
                                     WINBIO_BIOMETRIC_SUBTYPE** /*SubFactorArray*/,
                                     SIZE_T* /*SubFactorCount*/) {
  return E_NOTIMPL;
}
HRESULT WINAPI WinBioAcquireFocus() { return E_NOTIMPL; }
HRESULT WINAPI WinBioIdentify(WINBIO_SESSION_HANDLE /*SessionHandle*/, WINBIO_UNIT_ID* /*UnitId*/,
                              WINBIO_IDENTITY* /*Identity*/,
                              WINBIO_BIOMETRIC_SUBTYPE* /*SubFactor*/,
                              WINBIO_REJECT_DETAIL* /*RejectDetail*/) {
  return E_NOTIMPL;
}
HRESULT WINAPI WinBioReleaseFocus() { return E_NOTIMPL; }
}
