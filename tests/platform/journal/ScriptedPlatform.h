// A backend that answers from a script: each call, in order, returns the result and stores the
// out-values that its script entry names. A script is made by recording another platform (the
// simulated machine) call by call, so that the same calls can be journalled once by that
// platform itself and once by the decorator around the script.
//
// Replaying, each call leaves a last error of its own (1000, 1001, ...) in the thread, the
// platform's own on Windows, and the next call checks that its caller got it unchanged: what
// a decorator in between must keep.
#pragma once

#include "platform/Platform.h"

#include <biometrics/platform/WinBio.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace Biometrics::testing {

class ScriptedPlatform final : public Platform {
 public:
  struct Answer {
    std::string call;
    std::uint64_t result = 0;             // the result's bits
    std::array<std::uint64_t, 3> outs{};  // the out-values in the call's order
    WINBIO_IDENTITY identity{};           // WinBioIdentify's
    std::vector<BYTE> bytes;              // what GetTokenInformation wrote
  };

  // Records: passes every call on to `source`, noting what it answered.
  explicit ScriptedPlatform(Platform& source) : mSource(&source) {}
  // Replays a recording.
  explicit ScriptedPlatform(std::deque<Answer> script) : mScript(std::move(script)) {}

  [[nodiscard]] const std::deque<Answer>& Script() const { return mScript; }
  // The calls after which the caller did not find the last error the call left.
  [[nodiscard]] const std::vector<std::string>& LastErrorsLost() const { return mLost; }
  // Checks the last call's, as the next call would.
  void CheckLastError() {
    if (mReplayed > 0 && ThreadError() != kFirstError + mReplayed - 1) {
      mLost.push_back(mLastCall);
    }
  }

  // The calling thread's last error as this backend keeps it: the platform's own on Windows.
  static DWORD ThreadError();
  static void SetThreadError(DWORD error);

  HRESULT WinBioEnumBiometricUnits(WINBIO_BIOMETRIC_TYPE Factor,
                                   WINBIO_UNIT_SCHEMA** UnitSchemaArray,
                                   SIZE_T* UnitCount) override {
    if (mSource != nullptr) {
      const HRESULT result = mSource->WinBioEnumBiometricUnits(Factor, UnitSchemaArray, UnitCount);
      Note("WinBioEnumBiometricUnits", Bits(result), {Address(UnitSchemaArray), Value(UnitCount)});
      return result;
    }
    const Answer answer = Next("WinBioEnumBiometricUnits");
    StoreArray(UnitSchemaArray, answer.outs[0]);
    Store(UnitCount, answer.outs[1]);
    return static_cast<HRESULT>(answer.result);
  }
  HRESULT WinBioFree(PVOID Address) override {
    if (mSource != nullptr) {
      // Frees what the source handed out; the replay hands out its own placeholder.
      const HRESULT result = mSource->WinBioFree(Address);
      Note("WinBioFree", Bits(result), {});
      return result;
    }
    return static_cast<HRESULT>(Next("WinBioFree").result);
  }
  HRESULT WinBioOpenSession(WINBIO_BIOMETRIC_TYPE Factor, WINBIO_POOL_TYPE PoolType,
                            WINBIO_SESSION_FLAGS Flags, WINBIO_UNIT_ID* UnitArray, SIZE_T UnitCount,
                            GUID* DatabaseId, WINBIO_SESSION_HANDLE* SessionHandle) override {
    if (mSource != nullptr) {
      const HRESULT result = mSource->WinBioOpenSession(Factor, PoolType, Flags, UnitArray,
                                                        UnitCount, DatabaseId, SessionHandle);
      Note("WinBioOpenSession", Bits(result), {Value(SessionHandle)});
      return result;
    }
    const Answer answer = Next("WinBioOpenSession");
    Store(SessionHandle, answer.outs[0]);
    return static_cast<HRESULT>(answer.result);
  }
  HRESULT WinBioCloseSession(WINBIO_SESSION_HANDLE SessionHandle) override {
    return Plain<HRESULT>("WinBioCloseSession",
                          [&] { return mSource->WinBioCloseSession(SessionHandle); });
  }
  HRESULT WinBioEnumEnrollments(WINBIO_SESSION_HANDLE SessionHandle, WINBIO_UNIT_ID UnitId,
                                WINBIO_IDENTITY* Identity,
                                WINBIO_BIOMETRIC_SUBTYPE** SubFactorArray,
                                SIZE_T* SubFactorCount) override {
    if (mSource != nullptr) {
      const HRESULT result = mSource->WinBioEnumEnrollments(SessionHandle, UnitId, Identity,
                                                            SubFactorArray, SubFactorCount);
      Note("WinBioEnumEnrollments", Bits(result), {Address(SubFactorArray), Value(SubFactorCount)});
      return result;
    }
    const Answer answer = Next("WinBioEnumEnrollments");
    StoreArray(SubFactorArray, answer.outs[0]);
    Store(SubFactorCount, answer.outs[1]);
    return static_cast<HRESULT>(answer.result);
  }
  HRESULT WinBioAcquireFocus() override {
    return Plain<HRESULT>("WinBioAcquireFocus", [&] { return mSource->WinBioAcquireFocus(); });
  }
  HRESULT WinBioIdentify(WINBIO_SESSION_HANDLE SessionHandle, WINBIO_UNIT_ID* UnitId,
                         WINBIO_IDENTITY* Identity, WINBIO_BIOMETRIC_SUBTYPE* SubFactor,
                         WINBIO_REJECT_DETAIL* RejectDetail) override {
    if (mSource != nullptr) {
      const HRESULT result =
          mSource->WinBioIdentify(SessionHandle, UnitId, Identity, SubFactor, RejectDetail);
      Note("WinBioIdentify", Bits(result), {Value(UnitId), Value(SubFactor), Value(RejectDetail)});
      if (Identity != nullptr) {
        mScript.back().identity = *Identity;
      }
      return result;
    }
    const Answer answer = Next("WinBioIdentify");
    Store(UnitId, answer.outs[0]);
    Store(SubFactor, answer.outs[1]);
    Store(RejectDetail, answer.outs[2]);
    if (Identity != nullptr) {
      *Identity = answer.identity;
    }
    return static_cast<HRESULT>(answer.result);
  }
  HRESULT WinBioReleaseFocus() override {
    return Plain<HRESULT>("WinBioReleaseFocus", [&] { return mSource->WinBioReleaseFocus(); });
  }
  HRESULT WinBioCancel(WINBIO_SESSION_HANDLE SessionHandle) override {
    return Plain<HRESULT>("WinBioCancel", [&] { return mSource->WinBioCancel(SessionHandle); });
  }
  DWORD WTSGetActiveConsoleSessionId() override {
    return Plain<DWORD>("WTSGetActiveConsoleSessionId",
                        [&] { return mSource->WTSGetActiveConsoleSessionId(); });
  }
  BOOL WTSQueryUserToken(ULONG SessionId, HANDLE* phToken) override {
    if (mSource != nullptr) {
      const BOOL result = mSource->WTSQueryUserToken(SessionId, phToken);
      Note("WTSQueryUserToken", Bits(result), {Address(phToken)});
      return result;
    }
    const Answer answer = Next("WTSQueryUserToken");
    if (phToken != nullptr) {
      *phToken = reinterpret_cast<HANDLE>(  // NOLINT(performance-no-int-to-ptr)
          static_cast<std::uintptr_t>(answer.outs[0]));
    }
    return static_cast<BOOL>(answer.result);
  }
  BOOL GetTokenInformation(HANDLE TokenHandle, TOKEN_INFORMATION_CLASS TokenInformationClass,
                           LPVOID TokenInformation, DWORD TokenInformationLength,
                           DWORD* ReturnLength) override {
    if (mSource != nullptr) {
      const BOOL result =
          mSource->GetTokenInformation(TokenHandle, TokenInformationClass, TokenInformation,
                                       TokenInformationLength, ReturnLength);
      Note("GetTokenInformation", Bits(result), {Value(ReturnLength)});
      if (TokenInformation != nullptr) {
        const auto* bytes = static_cast<const BYTE*>(TokenInformation);
        mScript.back().bytes.assign(bytes, bytes + TokenInformationLength);
      }
      return result;
    }
    const Answer answer = Next("GetTokenInformation");
    Store(ReturnLength, answer.outs[0]);
    if (TokenInformation != nullptr && answer.bytes.size() <= TokenInformationLength &&
        answer.bytes.size() >= sizeof(TOKEN_USER)) {
      // The SID pointer designates the recorded buffer: make it designate the caller's.
      TOKEN_USER user{};
      std::memcpy(&user, answer.bytes.data(), sizeof user);
      std::memcpy(TokenInformation, answer.bytes.data(), answer.bytes.size());
      if (user.User.Sid != nullptr) {
        user.User.Sid = static_cast<BYTE*>(TokenInformation) + sizeof(TOKEN_USER);
        std::memcpy(TokenInformation, &user, sizeof user);
      }
    }
    return static_cast<BOOL>(answer.result);
  }
  BOOL CopySid(DWORD nDestinationSidLength, PSID pDestinationSid, PSID pSourceSid) override {
    return Plain<BOOL>("CopySid", [&] {
      return mSource->CopySid(nDestinationSidLength, pDestinationSid, pSourceSid);
    });
  }
  DWORD GetLengthSid(PSID pSid) override {
    return Plain<DWORD>("GetLengthSid", [&] { return mSource->GetLengthSid(pSid); });
  }
  BOOL CloseHandle(HANDLE hObject) override {
    return Plain<BOOL>("CloseHandle", [&] { return mSource->CloseHandle(hObject); });
  }
  HANDLE CreateThread(LPSECURITY_ATTRIBUTES lpThreadAttributes, SIZE_T dwStackSize,
                      LPTHREAD_START_ROUTINE lpStartAddress, LPVOID lpParameter,
                      DWORD dwCreationFlags, DWORD* lpThreadId) override {
    if (mSource != nullptr) {
      HANDLE result = mSource->CreateThread(lpThreadAttributes, dwStackSize, lpStartAddress,
                                            lpParameter, dwCreationFlags, lpThreadId);
      Note("CreateThread", reinterpret_cast<std::uintptr_t>(result), {Value(lpThreadId)});
      return result;
    }
    const Answer answer = Next("CreateThread");
    Store(lpThreadId, answer.outs[0]);
    return reinterpret_cast<HANDLE>(  // NOLINT(performance-no-int-to-ptr)
        static_cast<std::uintptr_t>(answer.result));
  }
  DWORD WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds) override {
    return Plain<DWORD>("WaitForSingleObject",
                        [&] { return mSource->WaitForSingleObject(hHandle, dwMilliseconds); });
  }
  BOOL GetExitCodeThread(HANDLE hThread, DWORD* lpExitCode) override {
    if (mSource != nullptr) {
      const BOOL result = mSource->GetExitCodeThread(hThread, lpExitCode);
      Note("GetExitCodeThread", Bits(result), {Value(lpExitCode)});
      return result;
    }
    const Answer answer = Next("GetExitCodeThread");
    Store(lpExitCode, answer.outs[0]);
    return static_cast<BOOL>(answer.result);
  }
  DWORD GetLastError() override {
    return Plain<DWORD>("GetLastError", [&] { return mSource->GetLastError(); });
  }
  errno_t wcstombs_s(size_t* pReturnValue, char* mbstr, size_t sizeInWords, const wchar_t* wcstr,
                     size_t count) override {
    if (mSource != nullptr) {
      const errno_t result = mSource->wcstombs_s(pReturnValue, mbstr, sizeInWords, wcstr, count);
      Note("wcstombs_s", Bits(result), {Value(pReturnValue)});
      return result;
    }
    const Answer answer = Next("wcstombs_s");
    Store(pReturnValue, answer.outs[0]);
    return static_cast<errno_t>(answer.result);
  }
  int MultiByteToWideChar(UINT CodePage, DWORD dwFlags, const char* lpMultiByteStr, int cbMultiByte,
                          wchar_t* lpWideCharStr, int cchWideChar) override {
    return Plain<int>("MultiByteToWideChar", [&] {
      return mSource->MultiByteToWideChar(CodePage, dwFlags, lpMultiByteStr, cbMultiByte,
                                          lpWideCharStr, cchWideChar);
    });
  }

 private:
  template <typename Number>
  static std::uint64_t Bits(Number value) {
    return static_cast<std::uint64_t>(static_cast<std::int64_t>(value));
  }
  template <typename Pointer>
  static std::uint64_t Value(const Pointer* out) {
    return out != nullptr ? static_cast<std::uint64_t>(*out) : 0;
  }
  template <typename Element>
  static std::uint64_t Address(Element* const* out) {
    return out != nullptr ? reinterpret_cast<std::uintptr_t>(*out) : 0;
  }
  template <typename Number>
  static void Store(Number* out, std::uint64_t value) {
    if (out != nullptr) {
      *out = static_cast<Number>(value);
    }
  }
  // A recorded array comes back as a placeholder of ours: the journal shows only whether there
  // is one.
  template <typename Element>
  void StoreArray(Element** out, std::uint64_t recorded) {
    if (out != nullptr) {
      *out = recorded != 0 ? reinterpret_cast<Element*>(mPlaceholder.data()) : nullptr;
    }
  }

  void Note(const char* call, std::uint64_t result, std::initializer_list<std::uint64_t> outs) {
    Answer answer;
    answer.call = call;
    answer.result = result;
    std::copy(outs.begin(), outs.end(), answer.outs.begin());
    mScript.push_back(std::move(answer));
  }
  Answer Next(const char* call) {
    if (mScript.empty() || mScript.front().call != call) {
      throw std::logic_error(std::string("the script has no ") + call + " next");
    }
    CheckLastError();
    Answer answer = std::move(mScript.front());
    mScript.pop_front();
    mLastCall = answer.call;
    SetThreadError(kFirstError + mReplayed++);
    return answer;
  }
  // A call whose only answer is its result.
  template <typename Result, typename Forward>
  Result Plain(const char* call, Forward forward) {
    if (mSource != nullptr) {
      const Result result = forward();
      Note(call, Bits(result), {});
      return result;
    }
    return static_cast<Result>(Next(call).result);
  }

  static constexpr DWORD kFirstError = 1000;

  Platform* mSource = nullptr;
  std::deque<Answer> mScript;
  DWORD mReplayed = 0;
  std::string mLastCall;
  std::vector<std::string> mLost;
  alignas(WINBIO_UNIT_SCHEMA) std::array<BYTE, sizeof(WINBIO_UNIT_SCHEMA)> mPlaceholder{};
};

// NOLINTNEXTLINE(cppcoreguidelines-avoid-non-const-global-variables): per thread, as the platform's
inline thread_local DWORD tScriptedLastError = 0;

inline DWORD ScriptedPlatform::ThreadError() {
#ifdef _WIN32
  return ::GetLastError();
#else
  return tScriptedLastError;
#endif
}

inline void ScriptedPlatform::SetThreadError(DWORD error) {
#ifdef _WIN32
  ::SetLastError(error);
#else
  tScriptedLastError = error;
#endif
}

}  // namespace Biometrics::testing
