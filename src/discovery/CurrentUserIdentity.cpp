#include "discovery/CurrentUserIdentity.h"

#include "platform/Format.h"
#include "platform/Guards.h"
#include "platform/HResult.h"

#include <array>
#include <cstring>
#include <string>

namespace Biometrics::Discovery {

namespace {

// A failed call must never read as success, even when it left no reason behind.
HRESULT FailureFromLastError(Platform& platform) {
  const DWORD code = platform.GetLastError();
  return code == ERROR_SUCCESS ? E_FAIL : (HRESULT_FROM_WIN32)(code);
}

}  // namespace

HRESULT GetCurrentUserIdentity(Platform& platform, const log4cxx::LoggerPtr& log,
                               WINBIO_IDENTITY* Identity) {
  HRESULT result = S_OK;
  TokenHandleGuard token(platform);
  std::memset(Identity, 0, sizeof(*Identity));
  Identity->Type = WINBIO_ID_TYPE_NULL;

  const DWORD sessionId = platform.WTSGetActiveConsoleSessionId();
  if (platform.WTSQueryUserToken(sessionId, token.out()) == FALSE) {
    result = FailureFromLastError(platform);
    log->error(std::wstring(L"Biometrics::Varnik::GetCurrentUserIdentity WTSQueryUserToken: "
                            L"Cannot query token information: 0x") +
               Format::Hex(result));
    return result;
  }

  // The TOKEN_USER's SID pointer designates the room behind it, so the buffer is this call's own
  // and lives until the copy below.
  alignas(TOKEN_USER) std::array<BYTE, sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE>
      tokenInfoBuffer{};
  DWORD returnLength = 0;
  if (platform.GetTokenInformation(token.get(), TokenUser, tokenInfoBuffer.data(),
                                   static_cast<DWORD>(tokenInfoBuffer.size()),
                                   &returnLength) == FALSE) {
    result = FailureFromLastError(platform);
    log->error(std::wstring(L"Biometrics::Varnik::GetCurrentUserIdentity GetTokenInformation: "
                            L"Cannot get token information: 0x") +
               Format::Hex(result));
    return result;
  }

  TOKEN_USER tokenUser{};
  std::memcpy(&tokenUser, tokenInfoBuffer.data(), sizeof(tokenUser));
  PSID sid = tokenUser.User.Sid;
  platform.CopySid(static_cast<DWORD>(SECURITY_MAX_SID_SIZE), Identity->Value.AccountSid.Data, sid);
  Identity->Value.AccountSid.Size = platform.GetLengthSid(sid);
  Identity->Type = WINBIO_ID_TYPE_SID;
  return result;
}

}  // namespace Biometrics::Discovery
