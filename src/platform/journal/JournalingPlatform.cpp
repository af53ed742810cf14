#include "platform/journal/JournalingPlatform.h"

#include "platform/journal/CallEntries.h"

#include <utility>

namespace Biometrics {

namespace {

using sim::detail::JournalRecord;
namespace entry = sim::detail::entry;

// Keeps the thread's last error across the journal's own work: on Windows the lock and the
// allocations may change it; elsewhere it lives in the wrapped platform, which that work never
// calls.
class LastErrorKept {
 public:
#ifdef _WIN32
  LastErrorKept() : mError(::GetLastError()) {}
  ~LastErrorKept() { ::SetLastError(mError); }
#else
  LastErrorKept() = default;
  ~LastErrorKept() = default;
#endif
  LastErrorKept(const LastErrorKept&) = delete;
  LastErrorKept& operator=(const LastErrorKept&) = delete;
  LastErrorKept(LastErrorKept&&) = delete;
  LastErrorKept& operator=(LastErrorKept&&) = delete;

#ifdef _WIN32
 private:
  DWORD mError;
#endif
};

}  // namespace

JournalingPlatform::JournalingPlatform(Platform& wrapped, std::size_t capacity,
                                       std::function<void()> whileKeeping)
    : mWrapped(wrapped), mJournal(capacity), mWhileKeeping(std::move(whileKeeping)) {}

JournalingPlatform::~JournalingPlatform() = default;

std::vector<sim::JournalEntry> JournalingPlatform::Journal() const {
  const std::lock_guard<std::mutex> lock(mMutex);
  return mJournal.Entries();
}

std::uint64_t JournalingPlatform::DroppedJournalEntries() const {
  const std::lock_guard<std::mutex> lock(mMutex);
  return mJournal.Dropped();
}

void JournalingPlatform::Record(JournalRecord record) {
  const std::lock_guard<std::mutex> lock(mMutex);
  record.SetSequence(++mSequence);
  mJournal.Append(record);
  if (mWhileKeeping) {
    mWhileKeeping();
  }
}

HRESULT JournalingPlatform::WinBioEnumBiometricUnits(WINBIO_BIOMETRIC_TYPE Factor,
                                                     WINBIO_UNIT_SCHEMA** UnitSchemaArray,
                                                     SIZE_T* UnitCount) {
  const HRESULT result = mWrapped.WinBioEnumBiometricUnits(Factor, UnitSchemaArray, UnitCount);
  [[maybe_unused]] const LastErrorKept kept;
  Record(entry::WinBioEnumBiometricUnits(Factor, UnitSchemaArray, UnitCount, result));
  return result;
}

HRESULT JournalingPlatform::WinBioFree(PVOID Address) {
  const HRESULT result = mWrapped.WinBioFree(Address);
  [[maybe_unused]] const LastErrorKept kept;
  Record(entry::WinBioFree(Address, result));
  return result;
}

HRESULT JournalingPlatform::WinBioOpenSession(WINBIO_BIOMETRIC_TYPE Factor,
                                              WINBIO_POOL_TYPE PoolType, WINBIO_SESSION_FLAGS Flags,
                                              WINBIO_UNIT_ID* UnitArray, SIZE_T UnitCount,
                                              GUID* DatabaseId,
                                              WINBIO_SESSION_HANDLE* SessionHandle) {
  const HRESULT result = mWrapped.WinBioOpenSession(Factor, PoolType, Flags, UnitArray, UnitCount,
                                                    DatabaseId, SessionHandle);
  [[maybe_unused]] const LastErrorKept kept;
  Record(entry::WinBioOpenSession(Factor, PoolType, Flags, UnitArray, UnitCount, DatabaseId,
                                  SessionHandle, result));
  return result;
}

HRESULT JournalingPlatform::WinBioCloseSession(WINBIO_SESSION_HANDLE SessionHandle) {
  const HRESULT result = mWrapped.WinBioCloseSession(SessionHandle);
  [[maybe_unused]] const LastErrorKept kept;
  Record(entry::WinBioCloseSession(SessionHandle, result));
  return result;
}

HRESULT JournalingPlatform::WinBioEnumEnrollments(WINBIO_SESSION_HANDLE SessionHandle,
                                                  WINBIO_UNIT_ID UnitId, WINBIO_IDENTITY* Identity,
                                                  WINBIO_BIOMETRIC_SUBTYPE** SubFactorArray,
                                                  SIZE_T* SubFactorCount) {
  const HRESULT result = mWrapped.WinBioEnumEnrollments(SessionHandle, UnitId, Identity,
                                                        SubFactorArray, SubFactorCount);
  [[maybe_unused]] const LastErrorKept kept;
  Record(entry::WinBioEnumEnrollments(SessionHandle, UnitId, Identity, SubFactorArray,
                                      SubFactorCount, result));
  return result;
}

HRESULT JournalingPlatform::WinBioAcquireFocus() {
  const HRESULT result = mWrapped.WinBioAcquireFocus();
  [[maybe_unused]] const LastErrorKept kept;
  Record(entry::WinBioAcquireFocus(result));
  return result;
}

HRESULT JournalingPlatform::WinBioIdentify(WINBIO_SESSION_HANDLE SessionHandle,
                                           WINBIO_UNIT_ID* UnitId, WINBIO_IDENTITY* Identity,
                                           WINBIO_BIOMETRIC_SUBTYPE* SubFactor,
                                           WINBIO_REJECT_DETAIL* RejectDetail) {
  const HRESULT result =
      mWrapped.WinBioIdentify(SessionHandle, UnitId, Identity, SubFactor, RejectDetail);
  [[maybe_unused]] const LastErrorKept kept;
  Record(entry::WinBioIdentify(SessionHandle, UnitId, Identity, SubFactor, RejectDetail, result));
  return result;
}

HRESULT JournalingPlatform::WinBioReleaseFocus() {
  const HRESULT result = mWrapped.WinBioReleaseFocus();
  [[maybe_unused]] const LastErrorKept kept;
  Record(entry::WinBioReleaseFocus(result));
  return result;
}

HRESULT JournalingPlatform::WinBioCancel(WINBIO_SESSION_HANDLE SessionHandle) {
  const HRESULT result = mWrapped.WinBioCancel(SessionHandle);
  [[maybe_unused]] const LastErrorKept kept;
  Record(entry::WinBioCancel(SessionHandle, result));
  return result;
}

DWORD JournalingPlatform::WTSGetActiveConsoleSessionId() {
  const DWORD result = mWrapped.WTSGetActiveConsoleSessionId();
  [[maybe_unused]] const LastErrorKept kept;
  Record(entry::WTSGetActiveConsoleSessionId(result));
  return result;
}

BOOL JournalingPlatform::WTSQueryUserToken(ULONG SessionId, HANDLE* phToken) {
  const BOOL result = mWrapped.WTSQueryUserToken(SessionId, phToken);
  [[maybe_unused]] const LastErrorKept kept;
  Record(entry::WTSQueryUserToken(SessionId, phToken, result));
  return result;
}

BOOL JournalingPlatform::GetTokenInformation(HANDLE TokenHandle,
                                             TOKEN_INFORMATION_CLASS TokenInformationClass,
                                             LPVOID TokenInformation, DWORD TokenInformationLength,
                                             DWORD* ReturnLength) {
  const BOOL result = mWrapped.GetTokenInformation(
      TokenHandle, TokenInformationClass, TokenInformation, TokenInformationLength, ReturnLength);
  [[maybe_unused]] const LastErrorKept kept;
  Record(entry::GetTokenInformation(TokenHandle, TokenInformationClass, TokenInformation,
                                    TokenInformationLength, ReturnLength, result));
  return result;
}

BOOL JournalingPlatform::CopySid(DWORD nDestinationSidLength, PSID pDestinationSid,
                                 PSID pSourceSid) {
  const BOOL result = mWrapped.CopySid(nDestinationSidLength, pDestinationSid, pSourceSid);
  [[maybe_unused]] const LastErrorKept kept;
  Record(entry::CopySid(nDestinationSidLength, pDestinationSid, pSourceSid, result));
  return result;
}

DWORD JournalingPlatform::GetLengthSid(PSID pSid) {
  const DWORD result = mWrapped.GetLengthSid(pSid);
  [[maybe_unused]] const LastErrorKept kept;
  Record(entry::GetLengthSid(pSid, result));
  return result;
}

BOOL JournalingPlatform::CloseHandle(HANDLE hObject) {
  const BOOL result = mWrapped.CloseHandle(hObject);
  [[maybe_unused]] const LastErrorKept kept;
  Record(entry::CloseHandle(hObject, result));
  return result;
}

HANDLE JournalingPlatform::CreateThread(LPSECURITY_ATTRIBUTES lpThreadAttributes,
                                        SIZE_T dwStackSize, LPTHREAD_START_ROUTINE lpStartAddress,
                                        LPVOID lpParameter, DWORD dwCreationFlags,
                                        DWORD* lpThreadId) {
  HANDLE result = mWrapped.CreateThread(lpThreadAttributes, dwStackSize, lpStartAddress,
                                        lpParameter, dwCreationFlags, lpThreadId);
  [[maybe_unused]] const LastErrorKept kept;
  Record(entry::CreateThread(lpThreadAttributes, dwStackSize, lpStartAddress, lpParameter,
                             dwCreationFlags, lpThreadId, result));
  return result;
}

DWORD JournalingPlatform::WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds) {
  const DWORD result = mWrapped.WaitForSingleObject(hHandle, dwMilliseconds);
  [[maybe_unused]] const LastErrorKept kept;
  Record(entry::WaitForSingleObject(hHandle, dwMilliseconds, result));
  return result;
}

BOOL JournalingPlatform::GetExitCodeThread(HANDLE hThread, DWORD* lpExitCode) {
  const BOOL result = mWrapped.GetExitCodeThread(hThread, lpExitCode);
  [[maybe_unused]] const LastErrorKept kept;
  Record(entry::GetExitCodeThread(hThread, lpExitCode, result));
  return result;
}

DWORD JournalingPlatform::GetLastError() {
  const DWORD result = mWrapped.GetLastError();
  [[maybe_unused]] const LastErrorKept kept;
  Record(entry::GetLastError(result));
  return result;
}

errno_t JournalingPlatform::wcstombs_s(size_t* pReturnValue, char* mbstr, size_t sizeInWords,
                                       const wchar_t* wcstr, size_t count) {
  const errno_t result = mWrapped.wcstombs_s(pReturnValue, mbstr, sizeInWords, wcstr, count);
  [[maybe_unused]] const LastErrorKept kept;
  Record(entry::wcstombs_s(pReturnValue, mbstr, sizeInWords, wcstr, count, result));
  return result;
}

int JournalingPlatform::MultiByteToWideChar(UINT CodePage, DWORD dwFlags,
                                            const char* lpMultiByteStr, int cbMultiByte,
                                            wchar_t* lpWideCharStr, int cchWideChar) {
  const int result = mWrapped.MultiByteToWideChar(CodePage, dwFlags, lpMultiByteStr, cbMultiByte,
                                                  lpWideCharStr, cchWideChar);
  [[maybe_unused]] const LastErrorKept kept;
  Record(entry::MultiByteToWideChar(CodePage, dwFlags, lpMultiByteStr, cbMultiByte, lpWideCharStr,
                                    cchWideChar, result));
  return result;
}

}  // namespace Biometrics
