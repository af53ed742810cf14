#include "platform/windows/WinBioLibrary.h"

#include <algorithm>
#include <array>
#include <iterator>

namespace Biometrics::Windows {

namespace {

class SystemModuleLoader final : public ModuleLoader {
 public:
  HMODULE LoadLibraryExW(const wchar_t* lpLibFileName, HANDLE hFile, DWORD dwFlags) override {
    return ::LoadLibraryExW(lpLibFileName, hFile, dwFlags);
  }
  UINT GetSystemDirectoryW(wchar_t* lpBuffer, UINT uSize) override {
    return ::GetSystemDirectoryW(lpBuffer, uSize);
  }
  FARPROC GetProcAddress(HMODULE hModule, const char* lpProcName) override {
    return ::GetProcAddress(hModule, lpProcName);
  }
};

constexpr wchar_t kFrameworkDll[] = L"winbio.dll";

// The module, or null with the reason as the thread's last error.
HMODULE LoadFromSystem32(ModuleLoader& loader) {
  const HMODULE module =
      loader.LoadLibraryExW(kFrameworkDll, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (module != nullptr || ::GetLastError() != ERROR_INVALID_PARAMETER) {
    return module;
  }
  // A system that predates the flag: the full path leaves nothing to a search, and the altered
  // search path looks for winbio.dll's own dependencies beside it, in System32, first.
  std::array<wchar_t, MAX_PATH> path{};
  constexpr UINT kRoom = static_cast<UINT>(path.size() - std::size(kFrameworkDll));
  const UINT length = loader.GetSystemDirectoryW(path.data(), kRoom);
  if (length == 0) {
    return nullptr;
  }
  if (length >= kRoom) {
    ::SetLastError(ERROR_BUFFER_OVERFLOW);
    return nullptr;
  }
  path[length] = L'\\';
  std::copy(std::begin(kFrameworkDll), std::end(kFrameworkDll), path.begin() + length + 1);
  return loader.LoadLibraryExW(path.data(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
}

template <typename Function>
WinBioLibrary::Entry<Function> Resolve(ModuleLoader& loader, HMODULE module, DWORD loadError,
                                       const char* name) {
  WinBioLibrary::Entry<Function> entry;
  if (module == nullptr) {
    entry.error = loadError;
    return entry;
  }
  const FARPROC address = loader.GetProcAddress(module, name);
  if (address == nullptr) {
    entry.error = ::GetLastError();
    return entry;
  }
  // Through void(*)(), the one function pointer type every other converts to without a warning.
  entry.function = reinterpret_cast<Function>(reinterpret_cast<void (*)()>(address));
  return entry;
}

}  // namespace

ModuleLoader& ModuleLoader::System() {
  // NOLINTNEXTLINE(cppcoreguidelines-owning-memory): never destroyed, as the library it binds
  static SystemModuleLoader* const loader = new SystemModuleLoader();
  return *loader;
}

WinBioLibrary::WinBioLibrary(ModuleLoader& loader) {
  const HMODULE module = LoadFromSystem32(loader);
  const DWORD loadError = module == nullptr ? ::GetLastError() : ERROR_SUCCESS;
  const auto resolve = [&](auto& entry, const char* name) {
    entry = Resolve<decltype(entry.function)>(loader, module, loadError, name);
  };
  resolve(enumBiometricUnits, "WinBioEnumBiometricUnits");
  resolve(free, "WinBioFree");
  resolve(openSession, "WinBioOpenSession");
  resolve(closeSession, "WinBioCloseSession");
  resolve(enumEnrollments, "WinBioEnumEnrollments");
  resolve(acquireFocus, "WinBioAcquireFocus");
  resolve(identify, "WinBioIdentify");
  resolve(releaseFocus, "WinBioReleaseFocus");
  resolve(cancel, "WinBioCancel");
}

const WinBioLibrary& WinBioLibrary::Get() {
  // The load and the lookups set the thread's last error; the caller's platform call must not see
  // ours.
  const DWORD callersError = ::GetLastError();
  // Never destroyed, and the module never freed: see the header.
  // NOLINTNEXTLINE(cppcoreguidelines-owning-memory)
  static const WinBioLibrary* const library = new WinBioLibrary(ModuleLoader::System());
  ::SetLastError(callersError);
  return *library;
}

}  // namespace Biometrics::Windows
