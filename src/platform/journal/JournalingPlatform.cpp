#include "platform/journal/JournalingPlatform.h"

#include "platform/Sid.h"

#include <cstring>

namespace Biometrics {

namespace {

using sim::detail::JournalRecord;
using Value = sim::detail::JournalValue;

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

// Whether a framework call stored its array and count: the values changed, or the call's result
// is one with which the framework always stores them.
template <typename Element>
class ArrayWatch {
 public:
  ArrayWatch(Element* const* array, const SIZE_T* count)
      : mArray(array),
        mCount(count),
        mArrayBefore(array != nullptr ? *array : nullptr),
        mCountBefore(count != nullptr ? *count : 0) {}
  [[nodiscard]] bool Stored(bool storesOnThisResult) const {
    if (mArray == nullptr || mCount == nullptr) {
      return false;
    }
    return storesOnThisResult || *mArray != mArrayBefore || *mCount != mCountBefore;
  }

 private:
  Element* const* mArray;
  const SIZE_T* mCount;
  Element* mArrayBefore;
  SIZE_T mCountBefore;
};

// The SID that a successful GetTokenInformation wrote into the caller's buffer, read only within
// the buffer; false when there is none there.
bool TokenUserIn(const void* buffer, DWORD length, WINBIO_IDENTITY& owner) {
  if (buffer == nullptr || length < sizeof(TOKEN_USER)) {
    return false;
  }
  TOKEN_USER user{};
  std::memcpy(&user, buffer, sizeof user);
  const auto* begin = static_cast<const BYTE*>(buffer);
  const auto* sid = static_cast<const BYTE*>(user.User.Sid);
  if (sid < begin + sizeof(TOKEN_USER) || sid + 2 > begin + length) {
    return false;
  }
  const std::optional<std::size_t> sidLength = sim::detail::SidLength(sid);
  if (!sidLength || sid + *sidLength > begin + length || *sidLength > SECURITY_MAX_SID_SIZE) {
    return false;
  }
  owner = WINBIO_IDENTITY{};
  owner.Type = WINBIO_ID_TYPE_SID;
  owner.Value.AccountSid.Size = static_cast<ULONG>(*sidLength);
  std::memcpy(owner.Value.AccountSid.Data, sid, *sidLength);
  return true;
}

bool SameIdentity(const WINBIO_IDENTITY& left, const WINBIO_IDENTITY& right) {
  const auto& leftSid = left.Value.AccountSid;
  const auto& rightSid = right.Value.AccountSid;
  return left.Type == right.Type && leftSid.Size == rightSid.Size &&
         std::memcmp(leftSid.Data, rightSid.Data, sizeof leftSid.Data) == 0;
}

}  // namespace

JournalingPlatform::JournalingPlatform(Platform& wrapped, std::size_t capacity)
    : mWrapped(wrapped), mJournal(capacity) {}

JournalingPlatform::~JournalingPlatform() = default;

std::vector<sim::JournalEntry> JournalingPlatform::Journal() const {
  const std::lock_guard<std::mutex> lock(mMutex);
  return mJournal.Entries();
}

std::uint64_t JournalingPlatform::DroppedJournalEntries() const {
  const std::lock_guard<std::mutex> lock(mMutex);
  return mJournal.Dropped();
}

void JournalingPlatform::Record(JournalRecord& record) {
  const std::lock_guard<std::mutex> lock(mMutex);
  record.SetSequence(++mSequence);
  mJournal.Append(record);
}

HRESULT JournalingPlatform::WinBioEnumBiometricUnits(WINBIO_BIOMETRIC_TYPE Factor,
                                                     WINBIO_UNIT_SCHEMA** UnitSchemaArray,
                                                     SIZE_T* UnitCount) {
  const ArrayWatch<WINBIO_UNIT_SCHEMA> watch(UnitSchemaArray, UnitCount);
  const HRESULT result = mWrapped.WinBioEnumBiometricUnits(Factor, UnitSchemaArray, UnitCount);
  const bool stored = watch.Stored(result >= 0);
  [[maybe_unused]] const LastErrorKept kept;
  JournalRecord record(
      "WinBioEnumBiometricUnits",
      {Value::Unsigned(Factor), Value::Out(UnitSchemaArray), Value::Out(UnitCount)});
  record.SetResult(Value::HResult(result));
  if (stored) {
    record.AddOutput("array", Value::Pointer(*UnitSchemaArray));
    record.AddOutput("count", Value::Unsigned(*UnitCount));
  }
  Record(record);
  return result;
}

HRESULT JournalingPlatform::WinBioFree(PVOID Address) {
  const HRESULT result = mWrapped.WinBioFree(Address);
  [[maybe_unused]] const LastErrorKept kept;
  JournalRecord record("WinBioFree", {Value::Pointer(Address)});
  record.SetResult(Value::HResult(result));
  Record(record);
  return result;
}

HRESULT JournalingPlatform::WinBioOpenSession(WINBIO_BIOMETRIC_TYPE Factor,
                                              WINBIO_POOL_TYPE PoolType, WINBIO_SESSION_FLAGS Flags,
                                              WINBIO_UNIT_ID* UnitArray, SIZE_T UnitCount,
                                              GUID* DatabaseId,
                                              WINBIO_SESSION_HANDLE* SessionHandle) {
  const WINBIO_SESSION_HANDLE before = SessionHandle != nullptr ? *SessionHandle : 0;
  const HRESULT result = mWrapped.WinBioOpenSession(Factor, PoolType, Flags, UnitArray, UnitCount,
                                                    DatabaseId, SessionHandle);
  [[maybe_unused]] const LastErrorKept kept;
  JournalRecord record("WinBioOpenSession",
                       {Value::Unsigned(Factor), Value::Unsigned(PoolType), Value::Unsigned(Flags),
                        Value::Pointer(UnitArray), Value::Unsigned(UnitCount),
                        Value::Pointer(DatabaseId), Value::Out(SessionHandle)});
  if (SessionHandle != nullptr && (result >= 0 || *SessionHandle != before)) {
    record.AddOutput("session", Value::Unsigned(*SessionHandle));
  }
  record.SetResult(Value::HResult(result));
  Record(record);
  return result;
}

HRESULT JournalingPlatform::WinBioCloseSession(WINBIO_SESSION_HANDLE SessionHandle) {
  const HRESULT result = mWrapped.WinBioCloseSession(SessionHandle);
  [[maybe_unused]] const LastErrorKept kept;
  JournalRecord record("WinBioCloseSession", {Value::Unsigned(SessionHandle)});
  record.SetResult(Value::HResult(result));
  Record(record);
  return result;
}

HRESULT JournalingPlatform::WinBioEnumEnrollments(WINBIO_SESSION_HANDLE SessionHandle,
                                                  WINBIO_UNIT_ID UnitId, WINBIO_IDENTITY* Identity,
                                                  WINBIO_BIOMETRIC_SUBTYPE** SubFactorArray,
                                                  SIZE_T* SubFactorCount) {
  const ArrayWatch<WINBIO_BIOMETRIC_SUBTYPE> watch(SubFactorArray, SubFactorCount);
  const HRESULT result = mWrapped.WinBioEnumEnrollments(SessionHandle, UnitId, Identity,
                                                        SubFactorArray, SubFactorCount);
  // An unknown identity is answered with an empty array, stored like a success.
  const bool stored = watch.Stored(result >= 0 || result == WINBIO_E_UNKNOWN_ID);
  [[maybe_unused]] const LastErrorKept kept;
  JournalRecord record(
      "WinBioEnumEnrollments",
      {Value::Unsigned(SessionHandle), Value::Unsigned(UnitId), Value::Identity(Identity),
       Value::Out(SubFactorArray), Value::Out(SubFactorCount)});
  if (Identity != nullptr) {
    record.KeepIdentity(*Identity);
  }
  record.SetResult(Value::HResult(result));
  if (stored) {
    record.AddOutput("array", Value::Pointer(*SubFactorArray));
    record.AddOutput("count", Value::Unsigned(*SubFactorCount));
  }
  Record(record);
  return result;
}

HRESULT JournalingPlatform::WinBioAcquireFocus() {
  const HRESULT result = mWrapped.WinBioAcquireFocus();
  [[maybe_unused]] const LastErrorKept kept;
  JournalRecord record("WinBioAcquireFocus", {});
  record.SetResult(Value::HResult(result));
  Record(record);
  return result;
}

HRESULT JournalingPlatform::WinBioIdentify(WINBIO_SESSION_HANDLE SessionHandle,
                                           WINBIO_UNIT_ID* UnitId, WINBIO_IDENTITY* Identity,
                                           WINBIO_BIOMETRIC_SUBTYPE* SubFactor,
                                           WINBIO_REJECT_DETAIL* RejectDetail) {
  const WINBIO_UNIT_ID unitBefore = UnitId != nullptr ? *UnitId : 0;
  WINBIO_IDENTITY identityBefore{};
  if (Identity != nullptr) {
    std::memcpy(&identityBefore, Identity, sizeof identityBefore);
  }
  const WINBIO_BIOMETRIC_SUBTYPE subFactorBefore = SubFactor != nullptr ? *SubFactor : 0;
  const WINBIO_REJECT_DETAIL rejectBefore = RejectDetail != nullptr ? *RejectDetail : 0;
  const HRESULT result =
      mWrapped.WinBioIdentify(SessionHandle, UnitId, Identity, SubFactor, RejectDetail);
  [[maybe_unused]] const LastErrorKept kept;
  JournalRecord record("WinBioIdentify",
                       {Value::Unsigned(SessionHandle), Value::Out(UnitId), Value::Out(Identity),
                        Value::Out(SubFactor), Value::Out(RejectDetail)});
  if (UnitId != nullptr && *UnitId != unitBefore) {
    record.AddOutput("unit", Value::Unsigned(*UnitId));
  }
  if (Identity != nullptr && !SameIdentity(*Identity, identityBefore)) {
    record.KeepIdentity(*Identity);
    record.AddOutput("identity", Value::Identity(Identity));
  }
  if (SubFactor != nullptr && *SubFactor != subFactorBefore) {
    record.AddOutput("subfactor", Value::Unsigned(*SubFactor));
  }
  if (RejectDetail != nullptr && *RejectDetail != rejectBefore) {
    record.AddOutput("rejectdetail", Value::Unsigned(*RejectDetail));
  }
  record.SetResult(Value::HResult(result));
  Record(record);
  return result;
}

HRESULT JournalingPlatform::WinBioReleaseFocus() {
  const HRESULT result = mWrapped.WinBioReleaseFocus();
  [[maybe_unused]] const LastErrorKept kept;
  JournalRecord record("WinBioReleaseFocus", {});
  record.SetResult(Value::HResult(result));
  Record(record);
  return result;
}

HRESULT JournalingPlatform::WinBioCancel(WINBIO_SESSION_HANDLE SessionHandle) {
  const HRESULT result = mWrapped.WinBioCancel(SessionHandle);
  [[maybe_unused]] const LastErrorKept kept;
  JournalRecord record("WinBioCancel", {Value::Unsigned(SessionHandle)});
  record.SetResult(Value::HResult(result));
  Record(record);
  return result;
}

DWORD JournalingPlatform::WTSGetActiveConsoleSessionId() {
  const DWORD result = mWrapped.WTSGetActiveConsoleSessionId();
  [[maybe_unused]] const LastErrorKept kept;
  JournalRecord record("WTSGetActiveConsoleSessionId", {});
  record.SetResult(Value::Unsigned(result));
  Record(record);
  return result;
}

BOOL JournalingPlatform::WTSQueryUserToken(ULONG SessionId, HANDLE* phToken) {
  HANDLE before = phToken != nullptr ? *phToken : nullptr;
  const BOOL result = mWrapped.WTSQueryUserToken(SessionId, phToken);
  [[maybe_unused]] const LastErrorKept kept;
  JournalRecord record("WTSQueryUserToken", {Value::Unsigned(SessionId), Value::Out(phToken)});
  if (phToken != nullptr && *phToken != before) {
    record.AddOutput("token", Value::Handle(*phToken));
  }
  record.SetResult(Value::Signed(result));
  Record(record);
  return result;
}

BOOL JournalingPlatform::GetTokenInformation(HANDLE TokenHandle,
                                             TOKEN_INFORMATION_CLASS TokenInformationClass,
                                             LPVOID TokenInformation, DWORD TokenInformationLength,
                                             DWORD* ReturnLength) {
  const DWORD lengthBefore = ReturnLength != nullptr ? *ReturnLength : 0;
  const BOOL result = mWrapped.GetTokenInformation(
      TokenHandle, TokenInformationClass, TokenInformation, TokenInformationLength, ReturnLength);
  [[maybe_unused]] const LastErrorKept kept;
  JournalRecord record("GetTokenInformation",
                       {Value::Handle(TokenHandle), Value::Signed(TokenInformationClass),
                        Value::Pointer(TokenInformation), Value::Unsigned(TokenInformationLength),
                        Value::Out(ReturnLength)});
  WINBIO_IDENTITY owner{};
  const bool wroteUser = result != FALSE && TokenInformationClass == TokenUser &&
                         TokenUserIn(TokenInformation, TokenInformationLength, owner);
  if (ReturnLength != nullptr && (*ReturnLength != lengthBefore || wroteUser)) {
    record.AddOutput("returnlength", Value::Unsigned(*ReturnLength));
  }
  if (wroteUser) {
    record.KeepIdentity(owner);
    record.AddOutput("user", Value::Sid());
  }
  record.SetResult(Value::Signed(result));
  Record(record);
  return result;
}

BOOL JournalingPlatform::CopySid(DWORD nDestinationSidLength, PSID pDestinationSid,
                                 PSID pSourceSid) {
  const BOOL result = mWrapped.CopySid(nDestinationSidLength, pDestinationSid, pSourceSid);
  [[maybe_unused]] const LastErrorKept kept;
  JournalRecord record("CopySid", {Value::Unsigned(nDestinationSidLength),
                                   Value::Pointer(pDestinationSid), Value::Pointer(pSourceSid)});
  record.SetResult(Value::Signed(result));
  Record(record);
  return result;
}

DWORD JournalingPlatform::GetLengthSid(PSID pSid) {
  const DWORD result = mWrapped.GetLengthSid(pSid);
  [[maybe_unused]] const LastErrorKept kept;
  JournalRecord record("GetLengthSid", {Value::Pointer(pSid)});
  record.SetResult(Value::Unsigned(result));
  Record(record);
  return result;
}

BOOL JournalingPlatform::CloseHandle(HANDLE hObject) {
  const BOOL result = mWrapped.CloseHandle(hObject);
  [[maybe_unused]] const LastErrorKept kept;
  JournalRecord record("CloseHandle", {Value::Handle(hObject)});
  record.SetResult(Value::Signed(result));
  Record(record);
  return result;
}

HANDLE JournalingPlatform::CreateThread(LPSECURITY_ATTRIBUTES lpThreadAttributes,
                                        SIZE_T dwStackSize, LPTHREAD_START_ROUTINE lpStartAddress,
                                        LPVOID lpParameter, DWORD dwCreationFlags,
                                        DWORD* lpThreadId) {
  const DWORD idBefore = lpThreadId != nullptr ? *lpThreadId : 0;
  HANDLE result = mWrapped.CreateThread(lpThreadAttributes, dwStackSize, lpStartAddress,
                                        lpParameter, dwCreationFlags, lpThreadId);
  [[maybe_unused]] const LastErrorKept kept;
  JournalRecord record(
      "CreateThread",
      {Value::Pointer(lpThreadAttributes), Value::Unsigned(dwStackSize),
       Value::Pointer(reinterpret_cast<const void*>(lpStartAddress)), Value::Pointer(lpParameter),
       Value::Unsigned(dwCreationFlags), Value::Out(lpThreadId)});
  if (lpThreadId != nullptr && (*lpThreadId != idBefore || result != nullptr)) {
    record.AddOutput("threadid", Value::Unsigned(*lpThreadId));
  }
  record.SetResult(Value::Handle(result));
  Record(record);
  return result;
}

DWORD JournalingPlatform::WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds) {
  const DWORD result = mWrapped.WaitForSingleObject(hHandle, dwMilliseconds);
  [[maybe_unused]] const LastErrorKept kept;
  JournalRecord record("WaitForSingleObject",
                       {Value::Handle(hHandle), Value::Unsigned(dwMilliseconds)});
  record.SetResult(Value::Unsigned(result));
  Record(record);
  return result;
}

BOOL JournalingPlatform::GetExitCodeThread(HANDLE hThread, DWORD* lpExitCode) {
  const DWORD before = lpExitCode != nullptr ? *lpExitCode : 0;
  const BOOL result = mWrapped.GetExitCodeThread(hThread, lpExitCode);
  [[maybe_unused]] const LastErrorKept kept;
  JournalRecord record("GetExitCodeThread", {Value::Handle(hThread), Value::Out(lpExitCode)});
  if (lpExitCode != nullptr && (*lpExitCode != before || result != FALSE)) {
    record.AddOutput("exitcode", Value::Unsigned(*lpExitCode));
  }
  record.SetResult(Value::Signed(result));
  Record(record);
  return result;
}

DWORD JournalingPlatform::GetLastError() {
  const DWORD result = mWrapped.GetLastError();
  [[maybe_unused]] const LastErrorKept kept;
  JournalRecord record("GetLastError", {});
  record.SetResult(Value::Unsigned(result));
  Record(record);
  return result;
}

errno_t JournalingPlatform::wcstombs_s(size_t* pReturnValue, char* mbstr, size_t sizeInWords,
                                       const wchar_t* wcstr, size_t count) {
  const errno_t result = mWrapped.wcstombs_s(pReturnValue, mbstr, sizeInWords, wcstr, count);
  [[maybe_unused]] const LastErrorKept kept;
  JournalRecord record(
      "wcstombs_s", {Value::Out(pReturnValue), Value::Pointer(mbstr), Value::Unsigned(sizeInWords),
                     Value::Pointer(wcstr), Value::Unsigned(count)});
  record.SetResult(Value::Signed(result));
  if (pReturnValue != nullptr) {
    record.AddOutput("returnvalue", Value::Unsigned(*pReturnValue));
  }
  Record(record);
  return result;
}

int JournalingPlatform::MultiByteToWideChar(UINT CodePage, DWORD dwFlags,
                                            const char* lpMultiByteStr, int cbMultiByte,
                                            wchar_t* lpWideCharStr, int cchWideChar) {
  const int result = mWrapped.MultiByteToWideChar(CodePage, dwFlags, lpMultiByteStr, cbMultiByte,
                                                  lpWideCharStr, cchWideChar);
  [[maybe_unused]] const LastErrorKept kept;
  JournalRecord record(
      "MultiByteToWideChar",
      {Value::Unsigned(CodePage), Value::Unsigned(dwFlags), Value::Pointer(lpMultiByteStr),
       Value::Signed(cbMultiByte), Value::Pointer(lpWideCharStr), Value::Signed(cchWideChar)});
  record.SetResult(Value::Signed(result));
  Record(record);
  return result;
}

}  // namespace Biometrics
