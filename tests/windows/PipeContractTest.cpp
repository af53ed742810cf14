// The wire protocol's rows over the named pipe: Wine runs them all, since they need no second
// account.
#include "service/ProtocolContract.h"
#include "service/windows/NamedPipe.h"

#include <gtest/gtest.h>

#include <sddl.h>
#include <windows.h>

#include <memory>
#include <string>
#include <vector>

namespace Biometrics::testing {
namespace {

std::string NextPipe() {
  static int count = 0;
  return std::string(R"(\\.\pipe\biometrics-contract-)") + std::to_string(GetCurrentProcessId()) +
         "-" + std::to_string(++count);
}

// This process's account as a SID text: what the pipe's server reads from the client's token.
std::string ProcessSid() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
    return "";
  }
  std::vector<BYTE> buffer(512);
  DWORD needed = 0;
  std::string text;
  if (GetTokenInformation(token, TokenUser, buffer.data(), static_cast<DWORD>(buffer.size()),
                          &needed)) {
    LPSTR sid = nullptr;
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): the token's own layout
    if (ConvertSidToStringSidA(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &sid)) {
      text = sid;
      LocalFree(sid);
    }
  }
  CloseHandle(token);
  return text;
}

// SYSTEM, or a member of Administrators: the clients the server gives its reserve.
bool Privileged() {
  std::vector<BYTE> sid(SECURITY_MAX_SID_SIZE);
  DWORD size = static_cast<DWORD>(sid.size());
  BOOL member = FALSE;
  return ProcessSid() == "S-1-5-18" ||
         (CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, sid.data(), &size) &&
          CheckTokenMembership(nullptr, sid.data(), &member) && member);
}

const ContractTransport kNamedPipe{"NamedPipe", [] { return service::ListenOnPipe(NextPipe()); },
                                   ConnectRawPipe, ProcessSid, Privileged};

INSTANTIATE_TEST_SUITE_P(Windows, ProtocolContract, ::testing::Values(kNamedPipe),
                         [](const ::testing::TestParamInfo<ContractTransport>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace Biometrics::testing
