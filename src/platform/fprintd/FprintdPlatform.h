// The real machine on Linux: the framework's calls answered by fprintd (net.reactivated.Fprint on
// the system bus), the console's by logind (org.freedesktop.login1, seat0), and threads, waits
// and text by POSIX and the C library, on the real clock. Results are the framework's own codes
// (Results.h has how fprintd's answers map to them).
//
// A session is a D-Bus connection of its own: fprintd accepts VerifyStop and Release only from the
// connection that claimed the device, and the claim is made there, inside WinBioIdentify, right
// before VerifyStart; it is released before the identify returns. Every D-Bus call has a bounded
// time-out; nothing else has a limit of its own.
#pragma once

#include "platform/Platform.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

namespace Biometrics::fprintd {

class Session;
class HandleTable;

class FprintdPlatform final : public Platform {
 public:
  // How long any one D-Bus call may take before it fails with ERROR_TIMEOUT's HRESULT.
  static constexpr std::chrono::milliseconds kCallTimeout{10000};

  FprintdPlatform();
  ~FprintdPlatform() override;
  FprintdPlatform(const FprintdPlatform&) = delete;
  FprintdPlatform& operator=(const FprintdPlatform&) = delete;
  FprintdPlatform(FprintdPlatform&&) = delete;
  FprintdPlatform& operator=(FprintdPlatform&&) = delete;

  // One schema per fprintd device: unit id from its object path (".../Device/N" is N + 1),
  // sub-type from scan-type, Description from name; nothing else is known, so nothing else is set.
  // In the order of their unit ids.
  HRESULT WinBioEnumBiometricUnits(WINBIO_BIOMETRIC_TYPE Factor,
                                   WINBIO_UNIT_SCHEMA** UnitSchemaArray,
                                   SIZE_T* UnitCount) override;
  HRESULT WinBioFree(PVOID Address) override;
  HRESULT WinBioOpenSession(WINBIO_BIOMETRIC_TYPE Factor, WINBIO_POOL_TYPE PoolType,
                            WINBIO_SESSION_FLAGS Flags, WINBIO_UNIT_ID* UnitArray, SIZE_T UnitCount,
                            GUID* DatabaseId, WINBIO_SESSION_HANDLE* SessionHandle) override;
  HRESULT WinBioCloseSession(WINBIO_SESSION_HANDLE SessionHandle) override;
  // The identity must be an account SID of the Unix-user form S-1-22-1-<uid>.
  HRESULT WinBioEnumEnrollments(WINBIO_SESSION_HANDLE SessionHandle, WINBIO_UNIT_ID UnitId,
                                WINBIO_IDENTITY* Identity,
                                WINBIO_BIOMETRIC_SUBTYPE** SubFactorArray,
                                SIZE_T* SubFactorCount) override;
  // Asks polkit whether this process may verify fingers (net.reactivated.fprint.device.verify).
  HRESULT WinBioAcquireFocus() override;
  HRESULT WinBioIdentify(WINBIO_SESSION_HANDLE SessionHandle, WINBIO_UNIT_ID* UnitId,
                         WINBIO_IDENTITY* Identity, WINBIO_BIOMETRIC_SUBTYPE* SubFactor,
                         WINBIO_REJECT_DETAIL* RejectDetail) override;
  HRESULT WinBioReleaseFocus() override;
  HRESULT WinBioCancel(WINBIO_SESSION_HANDLE SessionHandle) override;

  // Session ids are this process's own numbers, one per logind session object.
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

  // What the backend holds for its callers now: for tests that check everything was released.
  struct Holdings {
    std::size_t sessions = 0;
    std::size_t arrays = 0;
    std::size_t handles = 0;
  };
  [[nodiscard]] Holdings Holding() const;

  errno_t wcstombs_s(size_t* pReturnValue, char* mbstr, size_t sizeInWords, const wchar_t* wcstr,
                     size_t count) override;
  int MultiByteToWideChar(UINT CodePage, DWORD dwFlags, const char* lpMultiByteStr, int cbMultiByte,
                          wchar_t* lpWideCharStr, int cchWideChar) override;

 private:
  [[nodiscard]] std::shared_ptr<Session> FindSession(WINBIO_SESSION_HANDLE handle) const;
  // The arrays handed out and not yet freed, so that WinBioFree takes back only those.
  void* Allocate(std::size_t bytes);
  HandleTable& Handles();

  mutable std::mutex mMutex;
  std::map<WINBIO_SESSION_HANDLE, std::shared_ptr<Session>> mSessions;
  std::set<void*> mArrays;
  std::atomic<unsigned> mFocusHolds{0};
  // logind session object paths, numbered in the order this process first met them.
  std::map<std::string, DWORD> mConsoleSessions;
  std::unique_ptr<HandleTable> mHandles;
};

}  // namespace Biometrics::fprintd
