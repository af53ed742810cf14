// What the simulated machine's files share: the platform's per-thread and process-wide state,
// the call names the journal and the fault table use, and the conversions of a fault's values.
#pragma once

#include "platform/journal/CallEntries.h"
#include "platform/journal/Journal.h"
#include "platform/sim/SimPlatform.h"

#include <atomic>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string_view>

namespace Biometrics::sim::detail {

// NOLINTBEGIN(cppcoreguidelines-avoid-non-const-global-variables): the platform's own state
// Per thread, as the platform keeps it; shared by every machine in the process.
inline thread_local DWORD tLastError = ERROR_SUCCESS;
// The record of the machine thread this is (a SimPlatform::ThreadRecord), if it is one: set before
// its routine runs.
inline thread_local void* tMachineThread = nullptr;

// Process-wide, so that no two machines ever hand out the same handle.
inline std::atomic<WINBIO_SESSION_HANDLE> gNextSession{1};
inline std::atomic<std::uintptr_t> gNextHandle{1};
inline std::atomic<DWORD> gNextThreadId{1};
// NOLINTEND(cppcoreguidelines-avoid-non-const-global-variables)

inline constexpr DWORD kNoConsoleSession = 0xFFFFFFFFU;

inline HRESULT AsHResult(std::int64_t value) {
  return static_cast<HRESULT>(static_cast<std::uint32_t>(value));
}
inline DWORD AsDword(std::int64_t value) { return static_cast<DWORD>(value); }
inline std::int32_t AsInt32(std::int64_t value) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(value));
}

// What an HRESULT call answers once its fault, if any, has had its say: a fault's success code
// replaces only a success of the call's own, and every fault leaves its last error.
inline HRESULT AfterFault(const std::optional<Fault>& fault, HRESULT result) {
  if (!fault) {
    return result;
  }
  tLastError = fault->lastError;
  return result >= 0 ? AsHResult(fault->result) : result;
}

// Handles are opaque numbers, as on the platform; nothing ever dereferences them.
inline HANDLE NewHandle() {
  return reinterpret_cast<HANDLE>(gNextHandle.fetch_add(1));  // NOLINT(performance-no-int-to-ptr)
}

inline std::uintptr_t KeyOf(HANDLE handle) { return reinterpret_cast<std::uintptr_t>(handle); }

// In PlatformCall's order: a fault counts and answers by its call's place here.
inline constexpr std::string_view kCallNames[] = {"WinBioEnumBiometricUnits",
                                                  "WinBioFree",
                                                  "WinBioOpenSession",
                                                  "WinBioCloseSession",
                                                  "WinBioEnumEnrollments",
                                                  "WinBioAcquireFocus",
                                                  "WinBioIdentify",
                                                  "WinBioReleaseFocus",
                                                  "WinBioCancel",
                                                  "WTSGetActiveConsoleSessionId",
                                                  "WTSQueryUserToken",
                                                  "GetTokenInformation",
                                                  "CopySid",
                                                  "GetLengthSid",
                                                  "CloseHandle",
                                                  "CreateThread",
                                                  "WaitForSingleObject",
                                                  "GetExitCodeThread",
                                                  "GetLastError",
                                                  "wcstombs_s",
                                                  "MultiByteToWideChar"};
static_assert(std::size(kCallNames) == kPlatformCallCount &&
              static_cast<std::size_t>(PlatformCall::MultiByteToWideChar) + 1 ==
                  kPlatformCallCount);

}  // namespace Biometrics::sim::detail
