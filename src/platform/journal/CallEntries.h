// The journal entry of each platform call, composed in this one place for every backend: the
// simulated machine and the decorator around any platform both journal through these.
//
// Each takes the call's arguments as they stand once it has returned, and its result. Which
// out-values an entry shows depends on the call and its result alone, never on what changed:
// what the call stores on success, and on a failure only what the platform's pages say it stores
// then (nothing where they are silent). So WinBioIdentify shows its match on success and its
// reject detail on WINBIO_E_BAD_CAPTURE, WinBioEnumEnrollments nothing on WINBIO_E_UNKNOWN_ID,
// and GetTokenInformation the length it needs and wcstombs_s its count on every result.
#pragma once

#include "platform/journal/Journal.h"

#include <biometrics/platform/WinBio.h>

namespace Biometrics::sim::detail::entry {

JournalRecord WinBioEnumBiometricUnits(WINBIO_BIOMETRIC_TYPE Factor,
                                       WINBIO_UNIT_SCHEMA* const* UnitSchemaArray,
                                       const SIZE_T* UnitCount, HRESULT result);
JournalRecord WinBioFree(const void* Address, HRESULT result);
JournalRecord WinBioOpenSession(WINBIO_BIOMETRIC_TYPE Factor, WINBIO_POOL_TYPE PoolType,
                                WINBIO_SESSION_FLAGS Flags, const WINBIO_UNIT_ID* UnitArray,
                                SIZE_T UnitCount, const GUID* DatabaseId,
                                const WINBIO_SESSION_HANDLE* SessionHandle, HRESULT result);
JournalRecord WinBioCloseSession(WINBIO_SESSION_HANDLE SessionHandle, HRESULT result);
JournalRecord WinBioEnumEnrollments(WINBIO_SESSION_HANDLE SessionHandle, WINBIO_UNIT_ID UnitId,
                                    const WINBIO_IDENTITY* Identity,
                                    WINBIO_BIOMETRIC_SUBTYPE* const* SubFactorArray,
                                    const SIZE_T* SubFactorCount, HRESULT result);
JournalRecord WinBioAcquireFocus(HRESULT result);
JournalRecord WinBioIdentify(WINBIO_SESSION_HANDLE SessionHandle, const WINBIO_UNIT_ID* UnitId,
                             const WINBIO_IDENTITY* Identity,
                             const WINBIO_BIOMETRIC_SUBTYPE* SubFactor,
                             const WINBIO_REJECT_DETAIL* RejectDetail, HRESULT result);
JournalRecord WinBioReleaseFocus(HRESULT result);
JournalRecord WinBioCancel(WINBIO_SESSION_HANDLE SessionHandle, HRESULT result);
JournalRecord WTSGetActiveConsoleSessionId(DWORD result);
JournalRecord WTSQueryUserToken(ULONG SessionId, const HANDLE* phToken, BOOL result);
JournalRecord GetTokenInformation(HANDLE TokenHandle, TOKEN_INFORMATION_CLASS TokenInformationClass,
                                  const void* TokenInformation, DWORD TokenInformationLength,
                                  const DWORD* ReturnLength, BOOL result);
JournalRecord CopySid(DWORD nDestinationSidLength, const void* pDestinationSid,
                      const void* pSourceSid, BOOL result);
JournalRecord GetLengthSid(const void* pSid, DWORD result);
JournalRecord CloseHandle(HANDLE hObject, BOOL result);
JournalRecord CreateThread(const void* lpThreadAttributes, SIZE_T dwStackSize,
                           LPTHREAD_START_ROUTINE lpStartAddress, const void* lpParameter,
                           DWORD dwCreationFlags, const DWORD* lpThreadId, HANDLE result);
JournalRecord WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds, DWORD result);
JournalRecord GetExitCodeThread(HANDLE hThread, const DWORD* lpExitCode, BOOL result);
JournalRecord GetLastError(DWORD result);
JournalRecord wcstombs_s(const size_t* pReturnValue, const char* mbstr, size_t sizeInWords,
                         const wchar_t* wcstr, size_t count, errno_t result);
JournalRecord MultiByteToWideChar(UINT CodePage, DWORD dwFlags, const char* lpMultiByteStr,
                                  int cbMultiByte, const wchar_t* lpWideCharStr, int cchWideChar,
                                  int result);

}  // namespace Biometrics::sim::detail::entry
