// The session and token services, and the SID calls.
#include "platform/sim/SimPlatform.h"

#include "platform/sim/CallSupport.h"

#include <cstring>
#include <memory>

namespace Biometrics::sim::detail {

DWORD SimPlatform::WTSGetActiveConsoleSessionId() {
  Lock lock(mMutex);
  const std::optional<Fault> fault = NextFault(lock, PlatformCall::WTSGetActiveConsoleSessionId);
  DWORD result = mConsoleSession;
  if (fault) {
    result = AsDword(fault->result);
    tLastError = fault->lastError;
  }
  Record(entry::WTSGetActiveConsoleSessionId(result));
  return result;
}

BOOL SimPlatform::WTSQueryUserToken(ULONG SessionId, HANDLE* phToken) {
  Lock lock(mMutex);
  const std::optional<Fault> fault = NextFault(lock, PlatformCall::WTSQueryUserToken);
  BOOL result = FALSE;
  if (fault) {
    result = AsInt32(fault->result);
    tLastError = fault->lastError;
  } else if (!mSystemAccount) {
    tLastError = ERROR_PRIVILEGE_NOT_HELD;
  } else if (SessionId != mConsoleSession || mConsoleSession == kNoConsoleSession ||
             !mConsoleUser) {
    tLastError = ERROR_NO_TOKEN;
  } else if (phToken == nullptr) {
    tLastError = ERROR_INVALID_PARAMETER;
  } else {
    HANDLE token = NewHandle();
    mHandles[KeyOf(token)] = {std::make_shared<SidBytes>(*mConsoleUser), nullptr};
    ++mLedger.tokenHandles;
    *phToken = token;
    result = TRUE;
  }
  Record(entry::WTSQueryUserToken(SessionId, phToken, result));
  return result;
}

BOOL SimPlatform::GetTokenInformation(HANDLE TokenHandle,
                                      TOKEN_INFORMATION_CLASS TokenInformationClass,
                                      LPVOID TokenInformation, DWORD TokenInformationLength,
                                      DWORD* ReturnLength) {
  Lock lock(mMutex);
  const std::optional<Fault> fault = NextFault(lock, PlatformCall::GetTokenInformation);
  BOOL result = FALSE;
  const auto token = mHandles.find(KeyOf(TokenHandle));
  if (fault) {
    result = AsInt32(fault->result);
    tLastError = fault->lastError;
  } else if (token == mHandles.end() || !token->second.tokenUser) {
    tLastError = ERROR_INVALID_HANDLE;
  } else if (TokenInformationClass != TokenUser) {
    tLastError = ERROR_INVALID_PARAMETER;
  } else {
    const SidBytes& sid = *token->second.tokenUser;
    const std::size_t needed = sizeof(TOKEN_USER) + sid.size();
    if (ReturnLength != nullptr) {
      *ReturnLength = static_cast<DWORD>(needed);
    }
    if (TokenInformation == nullptr || TokenInformationLength < needed) {
      tLastError = ERROR_INSUFFICIENT_BUFFER;
    } else {
      // The SID goes right after the record, inside the caller's buffer, as the platform puts it.
      // The buffer may be a byte array, so the record is copied in rather than assigned.
      auto* bytes = static_cast<BYTE*>(TokenInformation);
      TOKEN_USER user{};
      user.User.Sid = bytes + sizeof(TOKEN_USER);
      user.User.Attributes = 0;
      std::memcpy(bytes, &user, sizeof user);
      std::memcpy(bytes + sizeof(TOKEN_USER), sid.data(), sid.size());
      result = TRUE;
    }
  }
  Record(entry::GetTokenInformation(TokenHandle, TokenInformationClass, TokenInformation,
                                    TokenInformationLength, ReturnLength, result));
  return result;
}

BOOL SimPlatform::CopySid(DWORD nDestinationSidLength, PSID pDestinationSid, PSID pSourceSid) {
  Lock lock(mMutex);
  const std::optional<Fault> fault = NextFault(lock, PlatformCall::CopySid);
  BOOL result = FALSE;
  const std::optional<std::size_t> length = SidLength(pSourceSid);
  if (fault) {
    result = AsInt32(fault->result);
    tLastError = fault->lastError;
  } else if (!length || pDestinationSid == nullptr) {
    tLastError = ERROR_INVALID_PARAMETER;
  } else if (nDestinationSidLength < *length) {
    tLastError = ERROR_INSUFFICIENT_BUFFER;
  } else {
    std::memmove(pDestinationSid, pSourceSid, *length);
    result = TRUE;
  }
  Record(entry::CopySid(nDestinationSidLength, pDestinationSid, pSourceSid, result));
  return result;
}

DWORD SimPlatform::GetLengthSid(PSID pSid) {
  Lock lock(mMutex);
  const std::optional<Fault> fault = NextFault(lock, PlatformCall::GetLengthSid);
  DWORD result = 0;
  if (fault) {
    result = AsDword(fault->result);
    tLastError = fault->lastError;
  } else if (const std::optional<std::size_t> length = SidLength(pSid)) {
    result = static_cast<DWORD>(*length);
  } else {
    tLastError = ERROR_INVALID_PARAMETER;
  }
  Record(entry::GetLengthSid(pSid, result));
  return result;
}

BOOL SimPlatform::CloseHandle(HANDLE hObject) {
  Lock lock(mMutex);
  const std::optional<Fault> fault = NextFault(lock, PlatformCall::CloseHandle);
  BOOL result = FALSE;
  const auto found = mHandles.find(KeyOf(hObject));
  if (fault) {
    result = AsInt32(fault->result);
    tLastError = fault->lastError;
  } else if (found == mHandles.end()) {
    tLastError = ERROR_INVALID_HANDLE;
  } else {
    // A thread goes on running without its handle.
    --(found->second.thread ? mLedger.threadHandles : mLedger.tokenHandles);
    mHandles.erase(found);
    result = TRUE;
  }
  Record(entry::CloseHandle(hObject, result));
  return result;
}

}  // namespace Biometrics::sim::detail
