// Test-only: a winbio.dll that lacks WinBioCancel, as an incomplete or older framework would. The
// eight functions it has are never called; they answer E_NOTIMPL.
#include <biometrics/platform/WinBio.h>

extern "C" {
HRESULT WINAPI WinBioEnumBiometricUnits() { return E_NOTIMPL; }
HRESULT WINAPI WinBioFree() { return E_NOTIMPL; }
HRESULT WINAPI WinBioOpenSession() { return E_NOTIMPL; }
HRESULT WINAPI WinBioCloseSession() { return E_NOTIMPL; }
HRESULT WINAPI WinBioEnumEnrollments() { return E_NOTIMPL; }
HRESULT WINAPI WinBioAcquireFocus() { return E_NOTIMPL; }
HRESULT WINAPI WinBioIdentify() { return E_NOTIMPL; }
HRESULT WINAPI WinBioReleaseFocus() { return E_NOTIMPL; }
}
