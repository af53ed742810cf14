// The real platform: each method makes the Windows call of the same name, with the same arguments,
// and hands back its result, out-values and last error untouched. The framework's functions are
// bound at run time (WinBioLibrary).
#pragma once

#include "platform/Platform.h"

#include <cstdlib>

namespace Biometrics::Windows {

class WinBioLibrary;

class WindowsPlatform final : public Platform {
 public:
  // The C runtime's wcstombs_s, or a stand-in with its signature.
  using WideToMultiByte = errno_t (*)(size_t*, char*, size_t, const wchar_t*, size_t);

  // What the backend calls through: the framework's binding (null: the process's one, bound on
  // first use) and the C runtime's conversion. Tests put their own here.
  struct Bindings {
    const WinBioLibrary* framework = nullptr;
    WideToMultiByte wcstombs_s = &::wcstombs_s;
  };

  WindowsPlatform() = default;
  explicit WindowsPlatform(Bindings bindings) : mBindings(bindings) {}
  ~WindowsPlatform() override = default;
  WindowsPlatform(const WindowsPlatform&) = delete;
  WindowsPlatform& operator=(const WindowsPlatform&) = delete;
  WindowsPlatform(WindowsPlatform&&) = delete;
  WindowsPlatform& operator=(WindowsPlatform&&) = delete;

  // When winbio.dll or the function is missing, each of these answers HRESULT_FROM_WIN32 of the
  // reason (0x8007007E for a missing DLL) and leaves that reason as the thread's last error.
  HRESULT WinBioEnumBiometricUnits(WINBIO_BIOMETRIC_TYPE Factor,
                                   WINBIO_UNIT_SCHEMA** UnitSchemaArray,
                                   SIZE_T* UnitCount) override;
  HRESULT WinBioFree(PVOID Address) override;
  HRESULT WinBioOpenSession(WINBIO_BIOMETRIC_TYPE Factor, WINBIO_POOL_TYPE PoolType,
                            WINBIO_SESSION_FLAGS Flags, WINBIO_UNIT_ID* UnitArray, SIZE_T UnitCount,
                            GUID* DatabaseId, WINBIO_SESSION_HANDLE* SessionHandle) override;
  HRESULT WinBioCloseSession(WINBIO_SESSION_HANDLE SessionHandle) override;
  HRESULT WinBioEnumEnrollments(WINBIO_SESSION_HANDLE SessionHandle, WINBIO_UNIT_ID UnitId,
                                WINBIO_IDENTITY* Identity,
                                WINBIO_BIOMETRIC_SUBTYPE** SubFactorArray,
                                SIZE_T* SubFactorCount) override;
  HRESULT WinBioAcquireFocus() override;
  HRESULT WinBioIdentify(WINBIO_SESSION_HANDLE SessionHandle, WINBIO_UNIT_ID* UnitId,
                         WINBIO_IDENTITY* Identity, WINBIO_BIOMETRIC_SUBTYPE* SubFactor,
                         WINBIO_REJECT_DETAIL* RejectDetail) override;
  HRESULT WinBioReleaseFocus() override;
  HRESULT WinBioCancel(WINBIO_SESSION_HANDLE SessionHandle) override;

  DWORD WTSGetActiveConsoleSessionId() override;
  BOOL WTSQueryUserToken(ULONG SessionId, HANDLE* phToken) override;
  BOOL GetTokenInformation(HANDLE TokenHandle, TOKEN_INFORMATION_CLASS TokenInformationClass,
                           LPVOID TokenInformation, DWORD TokenInformationLength,
                           DWORD* ReturnLength) override;
  BOOL CopySid(DWORD nDestinationSidLength, PSID pDestinationSid, PSID pSourceSid) override;
  DWORD GetLengthSid(PSID pSid) override;
  BOOL CloseHandle(HANDLE hObject) override;

  HANDLE CreateThread(LPSECURITY_ATTRIBUTES lpThreadAttributes, SIZE_T dwStackSize,
                      LPTHREAD_START_ROUTINE lpStartAddress, LPVOID lpParameter,
                      DWORD dwCreationFlags, DWORD* lpThreadId) override;
  DWORD WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds) override;
  BOOL GetExitCodeThread(HANDLE hThread, DWORD* lpExitCode) override;
  DWORD GetLastError() override;

  // Keeps the seam's contract (ERANGE or EILSEQ, an empty string) without ever letting the C
  // runtime reach its invalid-parameter handler, which ends the process by default.
  errno_t wcstombs_s(size_t* pReturnValue, char* mbstr, size_t sizeInWords, const wchar_t* wcstr,
                     size_t count) override;
  int MultiByteToWideChar(UINT CodePage, DWORD dwFlags, const char* lpMultiByteStr, int cbMultiByte,
                          wchar_t* lpWideCharStr, int cchWideChar) override;

 private:
  [[nodiscard]] const WinBioLibrary& Framework() const;

  Bindings mBindings;
};

}  // namespace Biometrics::Windows
