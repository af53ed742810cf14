#include "platform/journal/CallEntries.h"

#include "platform/Sid.h"

#include <cstring>
#include <optional>

namespace Biometrics::sim::detail::entry {

namespace {

using Value = JournalValue;

// The SID that GetTokenInformation wrote into the caller's buffer, read only within the buffer;
// nullopt when the buffer holds none (a fault that answered success without writing).
std::optional<WINBIO_IDENTITY> TokenUserIn(const void* buffer, DWORD length) {
  if (buffer == nullptr || length < sizeof(TOKEN_USER)) {
    return std::nullopt;
  }
  TOKEN_USER user{};
  std::memcpy(&user, buffer, sizeof user);
  const auto* begin = static_cast<const BYTE*>(buffer);
  const auto* sid = static_cast<const BYTE*>(user.User.Sid);
  if (sid < begin + sizeof(TOKEN_USER) || sid + 2 > begin + length) {
    return std::nullopt;
  }
  const std::optional<std::size_t> sidLength = SidLength(sid);
  if (!sidLength || sid + *sidLength > begin + length || *sidLength > SECURITY_MAX_SID_SIZE) {
    return std::nullopt;
  }
  WINBIO_IDENTITY owner{};
  owner.Type = WINBIO_ID_TYPE_SID;
  owner.Value.AccountSid.Size = static_cast<ULONG>(*sidLength);
  std::memcpy(owner.Value.AccountSid.Data, sid, *sidLength);
  return owner;
}

template <typename Element>
void AddArray(JournalRecord& record, Element* const* array, const SIZE_T* count) {
  if (array != nullptr && count != nullptr) {
    record.AddOutput("array", Value::Pointer(*array));
    record.AddOutput("count", Value::Unsigned(*count));
  }
}

JournalRecord Framework(const char* call, std::initializer_list<JournalValue> arguments,
                        HRESULT result) {
  JournalRecord record(call, arguments);
  record.SetResult(Value::HResult(result));
  return record;
}

JournalRecord Win32(const char* call, std::initializer_list<JournalValue> arguments,
                    JournalValue result) {
  JournalRecord record(call, arguments);
  record.SetResult(result);
  return record;
}

}  // namespace

JournalRecord WinBioEnumBiometricUnits(WINBIO_BIOMETRIC_TYPE Factor,
                                       WINBIO_UNIT_SCHEMA* const* UnitSchemaArray,
                                       const SIZE_T* UnitCount, HRESULT result) {
  JournalRecord record = Framework(
      "WinBioEnumBiometricUnits",
      {Value::Unsigned(Factor), Value::Out(UnitSchemaArray), Value::Out(UnitCount)}, result);
  if (result >= 0) {
    AddArray(record, UnitSchemaArray, UnitCount);
  }
  return record;
}

JournalRecord WinBioFree(const void* Address, HRESULT result) {
  return Framework("WinBioFree", {Value::Pointer(Address)}, result);
}

JournalRecord WinBioOpenSession(WINBIO_BIOMETRIC_TYPE Factor, WINBIO_POOL_TYPE PoolType,
                                WINBIO_SESSION_FLAGS Flags, const WINBIO_UNIT_ID* UnitArray,
                                SIZE_T UnitCount, const GUID* DatabaseId,
                                const WINBIO_SESSION_HANDLE* SessionHandle, HRESULT result) {
  JournalRecord record =
      Framework("WinBioOpenSession",
                {Value::Unsigned(Factor), Value::Unsigned(PoolType), Value::Unsigned(Flags),
                 Value::Pointer(UnitArray), Value::Unsigned(UnitCount), Value::Pointer(DatabaseId),
                 Value::Out(SessionHandle)},
                result);
  if (result >= 0 && SessionHandle != nullptr) {
    record.AddOutput("session", Value::Unsigned(*SessionHandle));
  }
  return record;
}

JournalRecord WinBioCloseSession(WINBIO_SESSION_HANDLE SessionHandle, HRESULT result) {
  return Framework("WinBioCloseSession", {Value::Unsigned(SessionHandle)}, result);
}

JournalRecord WinBioEnumEnrollments(WINBIO_SESSION_HANDLE SessionHandle, WINBIO_UNIT_ID UnitId,
                                    const WINBIO_IDENTITY* Identity,
                                    WINBIO_BIOMETRIC_SUBTYPE* const* SubFactorArray,
                                    const SIZE_T* SubFactorCount, HRESULT result) {
  JournalRecord record =
      Framework("WinBioEnumEnrollments",
                {Value::Unsigned(SessionHandle), Value::Unsigned(UnitId), Value::Identity(Identity),
                 Value::Out(SubFactorArray), Value::Out(SubFactorCount)},
                result);
  if (Identity != nullptr) {
    record.KeepIdentity(*Identity);
  }
  // WINBIO_E_UNKNOWN_ID included: the page documents no out-value on any failure.
  if (result >= 0) {
    AddArray(record, SubFactorArray, SubFactorCount);
  }
  return record;
}

JournalRecord WinBioAcquireFocus(HRESULT result) {
  return Framework("WinBioAcquireFocus", {}, result);
}

JournalRecord WinBioIdentify(WINBIO_SESSION_HANDLE SessionHandle, const WINBIO_UNIT_ID* UnitId,
                             const WINBIO_IDENTITY* Identity,
                             const WINBIO_BIOMETRIC_SUBTYPE* SubFactor,
                             const WINBIO_REJECT_DETAIL* RejectDetail, HRESULT result) {
  JournalRecord record =
      Framework("WinBioIdentify",
                {Value::Unsigned(SessionHandle), Value::Out(UnitId), Value::Out(Identity),
                 Value::Out(SubFactor), Value::Out(RejectDetail)},
                result);
  if (result >= 0) {
    if (UnitId != nullptr) {
      record.AddOutput("unit", Value::Unsigned(*UnitId));
    }
    if (Identity != nullptr) {
      record.KeepIdentity(*Identity);
      record.AddOutput("identity", Value::Identity(Identity));
    }
    if (SubFactor != nullptr) {
      record.AddOutput("subfactor", Value::Unsigned(*SubFactor));
    }
  } else if (result == WINBIO_E_BAD_CAPTURE && RejectDetail != nullptr) {
    // Why the sample could not be used: the one out-value of a bad capture.
    record.AddOutput("rejectdetail", Value::Unsigned(*RejectDetail));
  }
  return record;
}

JournalRecord WinBioReleaseFocus(HRESULT result) {
  return Framework("WinBioReleaseFocus", {}, result);
}

JournalRecord WinBioCancel(WINBIO_SESSION_HANDLE SessionHandle, HRESULT result) {
  return Framework("WinBioCancel", {Value::Unsigned(SessionHandle)}, result);
}

JournalRecord WTSGetActiveConsoleSessionId(DWORD result) {
  return Win32("WTSGetActiveConsoleSessionId", {}, Value::Unsigned(result));
}

JournalRecord WTSQueryUserToken(ULONG SessionId, const HANDLE* phToken, BOOL result) {
  JournalRecord record =
      Win32("WTSQueryUserToken", {Value::Unsigned(SessionId), Value::Out(phToken)},
            Value::Signed(result));
  if (result != FALSE && phToken != nullptr) {
    record.AddOutput("token", Value::Handle(*phToken));
  }
  return record;
}

JournalRecord GetTokenInformation(HANDLE TokenHandle, TOKEN_INFORMATION_CLASS TokenInformationClass,
                                  const void* TokenInformation, DWORD TokenInformationLength,
                                  const DWORD* ReturnLength, BOOL result) {
  JournalRecord record = Win32("GetTokenInformation",
                               {Value::Handle(TokenHandle), Value::Signed(TokenInformationClass),
                                Value::Pointer(TokenInformation),
                                Value::Unsigned(TokenInformationLength), Value::Out(ReturnLength)},
                               Value::Signed(result));
  // "Receives the number of bytes needed", on every answer: a too-small buffer is how a caller
  // asks for it.
  if (ReturnLength != nullptr) {
    record.AddOutput("returnlength", Value::Unsigned(*ReturnLength));
  }
  if (result != FALSE && TokenInformationClass == TokenUser) {
    if (const std::optional<WINBIO_IDENTITY> owner =
            TokenUserIn(TokenInformation, TokenInformationLength)) {
      record.KeepIdentity(*owner);
      record.AddOutput("user", Value::Sid());
    }
  }
  return record;
}

JournalRecord CopySid(DWORD nDestinationSidLength, const void* pDestinationSid,
                      const void* pSourceSid, BOOL result) {
  return Win32("CopySid",
               {Value::Unsigned(nDestinationSidLength), Value::Pointer(pDestinationSid),
                Value::Pointer(pSourceSid)},
               Value::Signed(result));
}

JournalRecord GetLengthSid(const void* pSid, DWORD result) {
  return Win32("GetLengthSid", {Value::Pointer(pSid)}, Value::Unsigned(result));
}

JournalRecord CloseHandle(HANDLE hObject, BOOL result) {
  return Win32("CloseHandle", {Value::Handle(hObject)}, Value::Signed(result));
}

JournalRecord CreateThread(const void* lpThreadAttributes, SIZE_T dwStackSize,
                           LPTHREAD_START_ROUTINE lpStartAddress, const void* lpParameter,
                           DWORD dwCreationFlags, const DWORD* lpThreadId, HANDLE result) {
  JournalRecord record =
      Win32("CreateThread",
            {Value::Pointer(lpThreadAttributes), Value::Unsigned(dwStackSize),
             Value::Pointer(reinterpret_cast<const void*>(lpStartAddress)),
             Value::Pointer(lpParameter), Value::Unsigned(dwCreationFlags), Value::Out(lpThreadId)},
            Value::Handle(result));
  if (result != nullptr && lpThreadId != nullptr) {
    record.AddOutput("threadid", Value::Unsigned(*lpThreadId));
  }
  return record;
}

JournalRecord WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds, DWORD result) {
  return Win32("WaitForSingleObject", {Value::Handle(hHandle), Value::Unsigned(dwMilliseconds)},
               Value::Unsigned(result));
}

JournalRecord GetExitCodeThread(HANDLE hThread, const DWORD* lpExitCode, BOOL result) {
  JournalRecord record = Win32(
      "GetExitCodeThread", {Value::Handle(hThread), Value::Out(lpExitCode)}, Value::Signed(result));
  if (result != FALSE && lpExitCode != nullptr) {
    record.AddOutput("exitcode", Value::Unsigned(*lpExitCode));
  }
  return record;
}

JournalRecord GetLastError(DWORD result) {
  return Win32("GetLastError", {}, Value::Unsigned(result));
}

JournalRecord wcstombs_s(const size_t* pReturnValue, const char* mbstr, size_t sizeInWords,
                         const wchar_t* wcstr, size_t count, errno_t result) {
  JournalRecord record =
      Win32("wcstombs_s",
            {Value::Out(pReturnValue), Value::Pointer(mbstr), Value::Unsigned(sizeInWords),
             Value::Pointer(wcstr), Value::Unsigned(count)},
            Value::Signed(result));
  // Set on every answer: the bytes written with the terminator, 0 after a failure.
  if (pReturnValue != nullptr) {
    record.AddOutput("returnvalue", Value::Unsigned(*pReturnValue));
  }
  return record;
}

JournalRecord MultiByteToWideChar(UINT CodePage, DWORD dwFlags, const char* lpMultiByteStr,
                                  int cbMultiByte, const wchar_t* lpWideCharStr, int cchWideChar,
                                  int result) {
  return Win32(
      "MultiByteToWideChar",
      {Value::Unsigned(CodePage), Value::Unsigned(dwFlags), Value::Pointer(lpMultiByteStr),
       Value::Signed(cbMultiByte), Value::Pointer(lpWideCharStr), Value::Signed(cchWideChar)},
      Value::Signed(result));
}

}  // namespace Biometrics::sim::detail::entry
