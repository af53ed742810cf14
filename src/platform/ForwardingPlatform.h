// A decorator's base: every call goes on to the wrapped platform unchanged, results and last
// errors included, so a decorator overrides only the calls it looks at.
#pragma once

#include "platform/Platform.h"

namespace Biometrics {

class ForwardingPlatform : public Platform {
 public:
  // `wrapped` must outlive this platform.
  explicit ForwardingPlatform(Platform& wrapped) : mWrapped(wrapped) {}

  [[nodiscard]] Platform* Inner() const override { return &mWrapped; }

  HRESULT WinBioEnumBiometricUnits(WINBIO_BIOMETRIC_TYPE Factor,
                                   WINBIO_UNIT_SCHEMA** UnitSchemaArray,
                                   SIZE_T* UnitCount) override {
    return mWrapped.WinBioEnumBiometricUnits(Factor, UnitSchemaArray, UnitCount);
  }
  HRESULT WinBioFree(PVOID Address) override { return mWrapped.WinBioFree(Address); }
  HRESULT WinBioOpenSession(WINBIO_BIOMETRIC_TYPE Factor, WINBIO_POOL_TYPE PoolType,
                            WINBIO_SESSION_FLAGS Flags, WINBIO_UNIT_ID* UnitArray, SIZE_T UnitCount,
                            GUID* DatabaseId, WINBIO_SESSION_HANDLE* SessionHandle) override {
    return mWrapped.WinBioOpenSession(Factor, PoolType, Flags, UnitArray, UnitCount, DatabaseId,
                                      SessionHandle);
  }
  HRESULT WinBioCloseSession(WINBIO_SESSION_HANDLE SessionHandle) override {
    return mWrapped.WinBioCloseSession(SessionHandle);
  }
  HRESULT WinBioEnumEnrollments(WINBIO_SESSION_HANDLE SessionHandle, WINBIO_UNIT_ID UnitId,
                                WINBIO_IDENTITY* Identity,
                                WINBIO_BIOMETRIC_SUBTYPE** SubFactorArray,
                                SIZE_T* SubFactorCount) override {
    return mWrapped.WinBioEnumEnrollments(SessionHandle, UnitId, Identity, SubFactorArray,
                                          SubFactorCount);
  }
  HRESULT WinBioAcquireFocus() override { return mWrapped.WinBioAcquireFocus(); }
  HRESULT WinBioIdentify(WINBIO_SESSION_HANDLE SessionHandle, WINBIO_UNIT_ID* UnitId,
                         WINBIO_IDENTITY* Identity, WINBIO_BIOMETRIC_SUBTYPE* SubFactor,
                         WINBIO_REJECT_DETAIL* RejectDetail) override {
    return mWrapped.WinBioIdentify(SessionHandle, UnitId, Identity, SubFactor, RejectDetail);
  }
  HRESULT WinBioReleaseFocus() override { return mWrapped.WinBioReleaseFocus(); }
  HRESULT WinBioCancel(WINBIO_SESSION_HANDLE SessionHandle) override {
    return mWrapped.WinBioCancel(SessionHandle);
  }
  DWORD WTSGetActiveConsoleSessionId() override { return mWrapped.WTSGetActiveConsoleSessionId(); }
  BOOL WTSQueryUserToken(ULONG SessionId, HANDLE* phToken) override {
    return mWrapped.WTSQueryUserToken(SessionId, phToken);
  }
  BOOL GetTokenInformation(HANDLE TokenHandle, TOKEN_INFORMATION_CLASS TokenInformationClass,
                           LPVOID TokenInformation, DWORD TokenInformationLength,
                           DWORD* ReturnLength) override {
    return mWrapped.GetTokenInformation(TokenHandle, TokenInformationClass, TokenInformation,
                                        TokenInformationLength, ReturnLength);
  }
  BOOL CopySid(DWORD nDestinationSidLength, PSID pDestinationSid, PSID pSourceSid) override {
    return mWrapped.CopySid(nDestinationSidLength, pDestinationSid, pSourceSid);
  }
  DWORD GetLengthSid(PSID pSid) override { return mWrapped.GetLengthSid(pSid); }
  BOOL CloseHandle(HANDLE hObject) override { return mWrapped.CloseHandle(hObject); }
  HANDLE CreateThread(LPSECURITY_ATTRIBUTES lpThreadAttributes, SIZE_T dwStackSize,
                      LPTHREAD_START_ROUTINE lpStartAddress, LPVOID lpParameter,
                      DWORD dwCreationFlags, DWORD* lpThreadId) override {
    return mWrapped.CreateThread(lpThreadAttributes, dwStackSize, lpStartAddress, lpParameter,
                                 dwCreationFlags, lpThreadId);
  }
  DWORD WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds) override {
    return mWrapped.WaitForSingleObject(hHandle, dwMilliseconds);
  }
  BOOL GetExitCodeThread(HANDLE hThread, DWORD* lpExitCode) override {
    return mWrapped.GetExitCodeThread(hThread, lpExitCode);
  }
  DWORD GetLastError() override { return mWrapped.GetLastError(); }
  errno_t wcstombs_s(size_t* pReturnValue, char* mbstr, size_t sizeInWords, const wchar_t* wcstr,
                     size_t count) override {
    return mWrapped.wcstombs_s(pReturnValue, mbstr, sizeInWords, wcstr, count);
  }
  int MultiByteToWideChar(UINT CodePage, DWORD dwFlags, const char* lpMultiByteStr, int cbMultiByte,
                          wchar_t* lpWideCharStr, int cchWideChar) override {
    return mWrapped.MultiByteToWideChar(CodePage, dwFlags, lpMultiByteStr, cbMultiByte,
                                        lpWideCharStr, cchWideChar);
  }

 protected:
  [[nodiscard]] Platform& Wrapped() const { return mWrapped; }

 private:
  Platform& mWrapped;
};

}  // namespace Biometrics
