#include "platform/windows/WindowsPlatform.h"

#include "platform/HResult.h"
#include "platform/windows/WinBioLibrary.h"

#include <wtsapi32.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

namespace Biometrics::Windows {

namespace {

// Calls the framework function if the DLL provided it; otherwise answers why not, as the real
// call's own failure would: an HRESULT, with the reason also as the thread's last error.
template <typename Function, typename... Arguments>
HRESULT CallFramework(const WinBioLibrary::Entry<Function>& entry, Arguments... arguments) {
  if (entry.function == nullptr) {
    ::SetLastError(entry.error);
    return (HRESULT_FROM_WIN32)(entry.error);
  }
  return entry.function(arguments...);
}

}  // namespace

const WinBioLibrary& WindowsPlatform::Framework() const {
  return mBindings.framework != nullptr ? *mBindings.framework : WinBioLibrary::Get();
}

HRESULT WindowsPlatform::WinBioEnumBiometricUnits(WINBIO_BIOMETRIC_TYPE Factor,
                                                  WINBIO_UNIT_SCHEMA** UnitSchemaArray,
                                                  SIZE_T* UnitCount) {
  return CallFramework(Framework().enumBiometricUnits, Factor, UnitSchemaArray, UnitCount);
}

HRESULT WindowsPlatform::WinBioFree(PVOID Address) {
  return CallFramework(Framework().free, Address);
}

HRESULT WindowsPlatform::WinBioOpenSession(WINBIO_BIOMETRIC_TYPE Factor, WINBIO_POOL_TYPE PoolType,
                                           WINBIO_SESSION_FLAGS Flags, WINBIO_UNIT_ID* UnitArray,
                                           SIZE_T UnitCount, GUID* DatabaseId,
                                           WINBIO_SESSION_HANDLE* SessionHandle) {
  return CallFramework(Framework().openSession, Factor, PoolType, Flags, UnitArray, UnitCount,
                       DatabaseId, SessionHandle);
}

HRESULT WindowsPlatform::WinBioCloseSession(WINBIO_SESSION_HANDLE SessionHandle) {
  return CallFramework(Framework().closeSession, SessionHandle);
}

HRESULT WindowsPlatform::WinBioEnumEnrollments(WINBIO_SESSION_HANDLE SessionHandle,
                                               WINBIO_UNIT_ID UnitId, WINBIO_IDENTITY* Identity,
                                               WINBIO_BIOMETRIC_SUBTYPE** SubFactorArray,
                                               SIZE_T* SubFactorCount) {
  return CallFramework(Framework().enumEnrollments, SessionHandle, UnitId, Identity, SubFactorArray,
                       SubFactorCount);
}

HRESULT WindowsPlatform::WinBioAcquireFocus() { return CallFramework(Framework().acquireFocus); }

HRESULT WindowsPlatform::WinBioIdentify(WINBIO_SESSION_HANDLE SessionHandle, WINBIO_UNIT_ID* UnitId,
                                        WINBIO_IDENTITY* Identity,
                                        WINBIO_BIOMETRIC_SUBTYPE* SubFactor,
                                        WINBIO_REJECT_DETAIL* RejectDetail) {
  return CallFramework(Framework().identify, SessionHandle, UnitId, Identity, SubFactor,
                       RejectDetail);
}

HRESULT WindowsPlatform::WinBioReleaseFocus() { return CallFramework(Framework().releaseFocus); }

HRESULT WindowsPlatform::WinBioCancel(WINBIO_SESSION_HANDLE SessionHandle) {
  return CallFramework(Framework().cancel, SessionHandle);
}

DWORD WindowsPlatform::WTSGetActiveConsoleSessionId() { return ::WTSGetActiveConsoleSessionId(); }

BOOL WindowsPlatform::WTSQueryUserToken(ULONG SessionId, HANDLE* phToken) {
  return ::WTSQueryUserToken(SessionId, phToken);
}

BOOL WindowsPlatform::GetTokenInformation(HANDLE TokenHandle,
                                          TOKEN_INFORMATION_CLASS TokenInformationClass,
                                          LPVOID TokenInformation, DWORD TokenInformationLength,
                                          DWORD* ReturnLength) {
  return ::GetTokenInformation(TokenHandle, TokenInformationClass, TokenInformation,
                               TokenInformationLength, ReturnLength);
}

BOOL WindowsPlatform::CopySid(DWORD nDestinationSidLength, PSID pDestinationSid, PSID pSourceSid) {
  return ::CopySid(nDestinationSidLength, pDestinationSid, pSourceSid);
}

DWORD WindowsPlatform::GetLengthSid(PSID pSid) { return ::GetLengthSid(pSid); }

BOOL WindowsPlatform::CloseHandle(HANDLE hObject) { return ::CloseHandle(hObject); }

HANDLE WindowsPlatform::CreateThread(LPSECURITY_ATTRIBUTES lpThreadAttributes, SIZE_T dwStackSize,
                                     LPTHREAD_START_ROUTINE lpStartAddress, LPVOID lpParameter,
                                     DWORD dwCreationFlags, DWORD* lpThreadId) {
  return ::CreateThread(lpThreadAttributes, dwStackSize, lpStartAddress, lpParameter,
                        dwCreationFlags, lpThreadId);
}

DWORD WindowsPlatform::WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds) {
  return ::WaitForSingleObject(hHandle, dwMilliseconds);
}

BOOL WindowsPlatform::GetExitCodeThread(HANDLE hThread, DWORD* lpExitCode) {
  return ::GetExitCodeThread(hThread, lpExitCode);
}

DWORD WindowsPlatform::GetLastError() { return ::GetLastError(); }

errno_t WindowsPlatform::wcstombs_s(size_t* pReturnValue, char* mbstr, size_t sizeInWords,
                                    const wchar_t* wcstr, size_t count) {
  const auto fail = [&](errno_t error) {
    if (mbstr != nullptr && sizeInWords > 0) {
      mbstr[0] = '\0';
    }
    if (pReturnValue != nullptr) {
      *pReturnValue = 0;
    }
    return error;
  };
  // Every argument that the C runtime would send to its invalid-parameter handler (which ends the
  // process by default) is answered here instead.
  if (mbstr == nullptr || sizeInWords == 0 || wcstr == nullptr) {
    return fail(EINVAL);
  }
  // Room for `count` bytes and the terminator: the runtime cannot overflow the buffer.
  if (count < sizeInWords) {
    const errno_t result = mBindings.wcstombs_s(pReturnValue, mbstr, sizeInWords, wcstr, count);
    return result == 0 ? result : fail(result);
  }
  // Otherwise a text too long for the buffer would reach the handler with ERANGE, so its size is
  // measured first. Every character takes at least one byte, so a text without a terminator among
  // its first sizeInWords characters cannot fit, and nothing past them is read.
  if (std::find(wcstr, wcstr + sizeInWords, L'\0') == wcstr + sizeInWords) {
    return fail(ERANGE);
  }
  size_t needed = 0;
  const errno_t measured = mBindings.wcstombs_s(&needed, nullptr, 0, wcstr, 0);
  if (measured != 0) {
    return fail(measured);
  }
  // Whole or not at all, even when the limit falls inside a multi-byte character.
  if (needed > sizeInWords) {
    return fail(ERANGE);
  }
  const errno_t result = mBindings.wcstombs_s(pReturnValue, mbstr, sizeInWords, wcstr, count);
  return result == 0 ? result : fail(result);
}

int WindowsPlatform::MultiByteToWideChar(UINT CodePage, DWORD dwFlags, const char* lpMultiByteStr,
                                         int cbMultiByte, wchar_t* lpWideCharStr, int cchWideChar) {
  return ::MultiByteToWideChar(CodePage, dwFlags, lpMultiByteStr, cbMultiByte, lpWideCharStr,
                               cchWideChar);
}

}  // namespace Biometrics::Windows
