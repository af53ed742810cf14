#include "platform/windows/WinBioLibrary.h"

namespace Biometrics::Windows {

namespace {

template <typename Function>
WinBioLibrary::Entry<Function> Resolve(HMODULE module, DWORD loadError, const char* name) {
  WinBioLibrary::Entry<Function> entry;
  if (module == nullptr) {
    entry.error = loadError;
    return entry;
  }
  const FARPROC address = ::GetProcAddress(module, name);
  if (address == nullptr) {
    entry.error = ::GetLastError();
    return entry;
  }
  // Through void(*)(), the one function pointer type every other converts to without a warning.
  entry.function = reinterpret_cast<Function>(reinterpret_cast<void (*)()>(address));
  return entry;
}

}  // namespace

WinBioLibrary::WinBioLibrary() {
  const HMODULE module = ::LoadLibraryExW(L"winbio.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  const DWORD loadError = module == nullptr ? ::GetLastError() : ERROR_SUCCESS;
  enumBiometricUnits = Resolve<EnumBiometricUnits>(module, loadError, "WinBioEnumBiometricUnits");
  free = Resolve<Free>(module, loadError, "WinBioFree");
  openSession = Resolve<OpenSession>(module, loadError, "WinBioOpenSession");
  closeSession = Resolve<CloseSession>(module, loadError, "WinBioCloseSession");
  enumEnrollments = Resolve<EnumEnrollments>(module, loadError, "WinBioEnumEnrollments");
  acquireFocus = Resolve<AcquireFocus>(module, loadError, "WinBioAcquireFocus");
  identify = Resolve<Identify>(module, loadError, "WinBioIdentify");
  releaseFocus = Resolve<ReleaseFocus>(module, loadError, "WinBioReleaseFocus");
  cancel = Resolve<Cancel>(module, loadError, "WinBioCancel");
}

const WinBioLibrary& WinBioLibrary::Get() {
  // The load and the lookups set the thread's last error; the caller's platform call must not see
  // ours.
  const DWORD callersError = ::GetLastError();
  // Never destroyed, and the module never freed: see the header.
  // NOLINTNEXTLINE(cppcoreguidelines-owning-memory)
  static const WinBioLibrary* const library = new WinBioLibrary();
  ::SetLastError(callersError);
  return *library;
}

}  // namespace Biometrics::Windows
