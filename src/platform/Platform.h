// The one seam between the library and the machine: every call the library makes to the biometric
// framework, the session and token services, threads and waits, and the C library's text
// conversion goes through this interface. Methods carry the platform's own names, argument order,
// results and out-parameters, so the library's logic reads like the platform's documentation.
//
// Every method may be called from any thread. The last error code is kept per thread: a method that
// fails with a BOOL, HANDLE or DWORD result stores its reason there for GetLastError on the same
// thread.
#pragma once

#include "platform/WinApi.h"

#include <cstddef>
#include <memory>

namespace Biometrics {

class Platform {
 public:
  Platform() = default;
  Platform(const Platform&) = delete;
  Platform& operator=(const Platform&) = delete;
  Platform(Platform&&) = delete;
  Platform& operator=(Platform&&) = delete;
  virtual ~Platform();

  // The backend linked into this build, or the innermost installed ScopedPlatformOverride.
  // The result stays valid for the life of the process (the default) or of the override.
  static Platform& Current();

  // Current(), kept alive for as long as the result lives even when its override ends meanwhile:
  // for work that may outlive the call that started it (an identification's worker).
  static std::shared_ptr<Platform> Hold();

  // The platform that a decorator (the journal, the service's capture) hands every call to; null
  // for a backend, which answers the calls itself.
  [[nodiscard]] virtual Platform* Inner() const { return nullptr; }

  // --- Windows Biometric Framework -------------------------------------------------------------

  // On success stores a framework-allocated array of *UnitCount schemas in *UnitSchemaArray (null
  // when the count is 0) and returns S_OK or another non-negative code; the caller releases the
  // array with WinBioFree. On failure returns a negative HRESULT; the out-values may still have
  // been set and a non-null array must still be released.
  virtual HRESULT WinBioEnumBiometricUnits(WINBIO_BIOMETRIC_TYPE Factor,
                                           WINBIO_UNIT_SCHEMA** UnitSchemaArray,
                                           SIZE_T* UnitCount) = 0;

  // Releases an array that the framework handed out. Address must not be used afterwards.
  virtual HRESULT WinBioFree(PVOID Address) = 0;

  // On success stores a new, never 0 handle in *SessionHandle; the caller closes it with
  // WinBioCloseSession. On failure returns a negative HRESULT and sets *SessionHandle to 0.
  virtual HRESULT WinBioOpenSession(WINBIO_BIOMETRIC_TYPE Factor, WINBIO_POOL_TYPE PoolType,
                                    WINBIO_SESSION_FLAGS Flags, WINBIO_UNIT_ID* UnitArray,
                                    SIZE_T UnitCount, GUID* DatabaseId,
                                    WINBIO_SESSION_HANDLE* SessionHandle) = 0;

  // Closes a session; an identify pending on it returns WINBIO_E_CANCELED.
  virtual HRESULT WinBioCloseSession(WINBIO_SESSION_HANDLE SessionHandle) = 0;

  // On success stores a framework-allocated array of the identity's sub-factors on the unit and
  // its count (0 for a known identity with nothing there); the caller releases a non-null array
  // with WinBioFree. WINBIO_E_UNKNOWN_ID when the unit's database does not know the identity.
  virtual HRESULT WinBioEnumEnrollments(WINBIO_SESSION_HANDLE SessionHandle, WINBIO_UNIT_ID UnitId,
                                        WINBIO_IDENTITY* Identity,
                                        WINBIO_BIOMETRIC_SUBTYPE** SubFactorArray,
                                        SIZE_T* SubFactorCount) = 0;

  // Takes the sensor focus for this process. E_ACCESSDENIED unless the process runs as the Local
  // System account.
  virtual HRESULT WinBioAcquireFocus() = 0;

  // Blocks until the session's sensor is touched, or the session is cancelled or closed (then
  // WINBIO_E_CANCELED). Has no time limit of its own. The out-values describe the match.
  virtual HRESULT WinBioIdentify(WINBIO_SESSION_HANDLE SessionHandle, WINBIO_UNIT_ID* UnitId,
                                 WINBIO_IDENTITY* Identity, WINBIO_BIOMETRIC_SUBTYPE* SubFactor,
                                 WINBIO_REJECT_DETAIL* RejectDetail) = 0;

  // Gives back the focus that WinBioAcquireFocus took. E_ACCESSDENIED unless the process runs as
  // the Local System account.
  virtual HRESULT WinBioReleaseFocus() = 0;

  // Ends what is pending on the session with WINBIO_E_CANCELED. With nothing pending it does
  // nothing and succeeds: a cancel that arrives before the identify starts is lost.
  virtual HRESULT WinBioCancel(WINBIO_SESSION_HANDLE SessionHandle) = 0;

  // --- Session and token services --------------------------------------------------------------

  // The session attached to the physical console, or 0xFFFFFFFF when there is none.
  virtual DWORD WTSGetActiveConsoleSessionId() = 0;

  // On success stores a token handle in *phToken that the caller closes with CloseHandle, and
  // returns nonzero. On failure returns 0 (reason in the last error: 1314 when the caller is not
  // the system account, 1008 when nobody is logged on to the session).
  virtual BOOL WTSQueryUserToken(ULONG SessionId, HANDLE* phToken) = 0;

  // For TokenUser, writes a TOKEN_USER whose SID pointer designates bytes inside TokenInformation
  // itself, stores the length needed in *ReturnLength and returns nonzero. A buffer too small fails
  // with ERROR_INSUFFICIENT_BUFFER.
  virtual BOOL GetTokenInformation(HANDLE TokenHandle,
                                   TOKEN_INFORMATION_CLASS TokenInformationClass,
                                   LPVOID TokenInformation, DWORD TokenInformationLength,
                                   DWORD* ReturnLength) = 0;

  virtual BOOL CopySid(DWORD nDestinationSidLength, PSID pDestinationSid, PSID pSourceSid) = 0;
  virtual DWORD GetLengthSid(PSID pSid) = 0;

  // Releases a token or thread handle. Closing a thread handle does not stop the thread.
  virtual BOOL CloseHandle(HANDLE hObject) = 0;

  // --- Threads and waits -----------------------------------------------------------------------

  // Starts lpStartAddress(lpParameter) on a new thread and returns its handle, which the caller
  // closes with CloseHandle; null on failure, with the reason in the last error.
  virtual HANDLE CreateThread(LPSECURITY_ATTRIBUTES lpThreadAttributes, SIZE_T dwStackSize,
                              LPTHREAD_START_ROUTINE lpStartAddress, LPVOID lpParameter,
                              DWORD dwCreationFlags, DWORD* lpThreadId) = 0;

  // WAIT_OBJECT_0 once the thread has ended, WAIT_TIMEOUT after dwMilliseconds, WAIT_FAILED (reason
  // in the last error) otherwise.
  virtual DWORD WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds) = 0;

  // Stores the thread's exit code, or STILL_ACTIVE while it runs, and returns nonzero.
  virtual BOOL GetExitCodeThread(HANDLE hThread, DWORD* lpExitCode) = 0;

  // The calling thread's last error code.
  virtual DWORD GetLastError() = 0;

  // --- C library and code pages ----------------------------------------------------------------

  // Converts wcstr under the C library's current locale into mbstr (sizeInWords bytes), storing at
  // most count bytes besides the terminator, and never reading wcstr past what those bytes need.
  // Returns 0 on success, with the bytes written including the terminator in *pReturnValue.
  // ERANGE when the text with its terminator does not fit (even when the end falls inside a
  // character), EILSEQ for a character the locale cannot represent or would turn into no byte at
  // all; on failure mbstr holds an empty string.
  virtual errno_t wcstombs_s(size_t* pReturnValue, char* mbstr, size_t sizeInWords,
                             const wchar_t* wcstr, size_t count) = 0;

  // Reads narrow text in a code page (CP_ACP: the system's ANSI code page) into wide text.
  // cbMultiByte -1 reads up to and including the terminator. With cchWideChar 0 returns the number
  // of wide characters needed; otherwise the number written, or 0 on failure.
  virtual int MultiByteToWideChar(UINT CodePage, DWORD dwFlags, const char* lpMultiByteStr,
                                  int cbMultiByte, wchar_t* lpWideCharStr, int cchWideChar) = 0;
};

// Installs a platform for the current process for the lifetime of this object; the previous one
// comes back in the destructor. Overrides nest: each ends before the one installed before it, and
// one that ends out of order stops the process with a message, since the previous platform it
// would bring back may be gone. Install and remove them on one thread, while no library call runs.
class ScopedPlatformOverride {
 public:
  // `platform` must outlive the override.
  explicit ScopedPlatformOverride(Platform& platform);
  // Shares `platform` with every Hold() made while it is installed.
  explicit ScopedPlatformOverride(std::shared_ptr<Platform> platform);
  ~ScopedPlatformOverride();
  ScopedPlatformOverride(const ScopedPlatformOverride&) = delete;
  ScopedPlatformOverride& operator=(const ScopedPlatformOverride&) = delete;
  ScopedPlatformOverride(ScopedPlatformOverride&&) = delete;
  ScopedPlatformOverride& operator=(ScopedPlatformOverride&&) = delete;

 private:
  Platform* mInstalled;
  std::shared_ptr<Platform> mPrevious;
};

// The real machine of this build's system (LinuxSystemPlatform, or the Windows backend), unless
// the environment asks for the simulated machine (BIOMETRICS_SCENARIO, BIOMETRICS_DEMO).
Platform& DefaultPlatform();

}  // namespace Biometrics
