// Session and token services: the console user's token, its TOKEN_USER read into a buffer of the
// caller's, and the SID copied out of it, as the console user's identity is built.
#include "platform/Guards.h"
#include "platform/contract/ContractTest.h"

#include <cstdint>
#include <cstring>
#include <functional>
#include <vector>

namespace Biometrics::testing::contract {
namespace {

constexpr DWORD kNoConsoleSession = 0xFFFFFFFFU;
// The library's buffer: the record, then room for the largest SID.
constexpr DWORD kLibraryTokenBuffer = sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE;

class SessionAndTokens : public ContractTest {
 protected:
  // The console session's user token, as the library asks for it.
  ::testing::AssertionResult QueryConsoleToken(HandleGuard& token) {
    const DWORD session = platform().WTSGetActiveConsoleSessionId();
    if (platform().WTSQueryUserToken(session, token.out()) == FALSE) {
      return ::testing::AssertionFailure()
             << "WTSQueryUserToken(" << session << ") failed: " << platform().GetLastError();
    }
    return ::testing::AssertionSuccess();
  }

  // Reads the token's user into `buffer` (the library's size) and hands out the SID it holds. The
  // token is only the way to a TOKEN_USER here: on the Windows backend it comes from Wine, which
  // gives it to any process; on Windows itself these rows need a LocalSystem test process.
  ::testing::AssertionResult ReadTokenUser(std::vector<BYTE>& buffer, PSID* sid) {
    HandleGuard token(platform());
    if (::testing::AssertionResult queried = QueryConsoleToken(token); !queried) {
      return queried;
    }
    buffer.assign(kLibraryTokenBuffer, 0);
    DWORD returned = 0;
    if (platform().GetTokenInformation(token.get(), TokenUser, buffer.data(),
                                       static_cast<DWORD>(buffer.size()), &returned) == FALSE) {
      return ::testing::AssertionFailure()
             << "GetTokenInformation failed: " << platform().GetLastError();
    }
    TOKEN_USER user{};
    std::memcpy(&user, buffer.data(), sizeof user);
    *sid = user.User.Sid;
    return ::testing::AssertionSuccess();
  }
};

// Whether [begin, begin + length) lies within the buffer.
bool Inside(const std::vector<BYTE>& buffer, const void* begin, std::size_t length) {
  const auto first = reinterpret_cast<std::uintptr_t>(buffer.data());
  const auto at = reinterpret_cast<std::uintptr_t>(begin);
  return at >= first && at <= first + buffer.size() && length <= first + buffer.size() - at;
}

// The token is documented for the system account only (WineOnly.AnyProcessGetsTheConsoleUsersToken
// keeps what Wine does for any other).
TEST_P(SessionAndTokens, ConsoleUsersTokenIsHandedOutAndClosed) {
  if (!runsAsSystemAccount()) {
    GTEST_SKIP() << GetParam().name << " does not run as the system account";
  }
  EXPECT_NE(platform().WTSGetActiveConsoleSessionId(), kNoConsoleSession);
  HANDLE token = nullptr;
  ASSERT_NE(platform().WTSQueryUserToken(platform().WTSGetActiveConsoleSessionId(), &token), FALSE)
      << "last error " << platform().GetLastError();
  EXPECT_NE(token, nullptr);
  EXPECT_NE(platform().CloseHandle(token), FALSE);
}

TEST_P(SessionAndTokens, TokenQueryFailsWithTheReasonAHostMeets) {
  if (!modelsPrivileges()) {
    GTEST_SKIP() << GetParam().name << " cannot be set up without privileges or a console user";
  }
  struct Row {
    const char* name;
    MachineCondition condition;
    DWORD lastError;
  };
  const std::vector<Row> rows = {
      {"the process is not the system account", MachineCondition::NotTheSystemAccount,
       ERROR_PRIVILEGE_NOT_HELD},
      {"nobody is logged on at the console", MachineCondition::NobodyAtTheConsole, ERROR_NO_TOKEN},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    RestartBackend();
    Arrange(row.condition);
    HandleGuard token(platform());
    const BOOL result =
        platform().WTSQueryUserToken(platform().WTSGetActiveConsoleSessionId(), token.out());
    const DWORD lastError = platform().GetLastError();
    EXPECT_EQ(result, FALSE);
    EXPECT_EQ(lastError, row.lastError);
  }
}

TEST_P(SessionAndTokens, TokenUserFillsOnlyABufferOfTheSizeItNames) {
  HandleGuard token(platform());
  ASSERT_TRUE(QueryConsoleToken(token));
  DWORD needed = 0;
  const BOOL asked = platform().GetTokenInformation(token.get(), TokenUser, nullptr, 0, &needed);
  const DWORD askedError = platform().GetLastError();
  ASSERT_EQ(asked, FALSE);
  ASSERT_EQ(askedError, ERROR_INSUFFICIENT_BUFFER);
  ASSERT_GT(needed, sizeof(TOKEN_USER)) << "no room named for the SID";

  struct Row {
    const char* name;
    DWORD size;  // 0: no buffer at all
    bool fits;
  };
  const std::vector<Row> rows = {
      {"no buffer", 0, false},
      {"room for the record alone", sizeof(TOKEN_USER), false},
      {"one byte short of the size it named", needed - 1, false},
      {"exactly the size it named", needed, true},
      {"the library's buffer: the record and room for the largest SID", kLibraryTokenBuffer, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Exactly as large as the row says, so that a write past it leaves the heap block.
    std::vector<BYTE> buffer(row.size, 0);
    DWORD returned = 0;
    const BOOL result = platform().GetTokenInformation(
        token.get(), TokenUser, row.size == 0 ? nullptr : buffer.data(), row.size, &returned);
    const DWORD lastError = platform().GetLastError();
    EXPECT_EQ(returned, needed);
    if (!row.fits) {
      EXPECT_EQ(result, FALSE);
      EXPECT_EQ(lastError, ERROR_INSUFFICIENT_BUFFER);
      continue;
    }
    ASSERT_NE(result, FALSE) << "last error " << lastError;
    TOKEN_USER user{};
    std::memcpy(&user, buffer.data(), sizeof user);
    ASSERT_TRUE(Inside(buffer, user.User.Sid, 2)) << "the SID is not in the caller's buffer";
    const DWORD length = platform().GetLengthSid(user.User.Sid);
    EXPECT_TRUE(Inside(buffer, user.User.Sid, length)) << "the SID runs past the caller's buffer";
    EXPECT_LE(sizeof(TOKEN_USER) + length, needed);
  }
}

TEST_P(SessionAndTokens, SidIsCopiedWholeIntoEnoughRoomAndNotIntoLess) {
  std::vector<BYTE> tokenUser;
  PSID sid = nullptr;
  ASSERT_TRUE(ReadTokenUser(tokenUser, &sid));
  const DWORD length = platform().GetLengthSid(sid);
  const auto* source = static_cast<const BYTE*>(sid);
  // A SID: revision 1, its sub-authority count, a 6-byte authority, 4 bytes per sub-authority.
  ASSERT_EQ(source[0], SID_REVISION);
  ASSERT_EQ(length, 8U + 4U * source[1]);
  ASSERT_LE(length, SECURITY_MAX_SID_SIZE);

  struct Row {
    const char* name;
    DWORD room;
    bool fits;
  };
  const std::vector<Row> rows = {
      {"room of exactly its length", length, true},
      {"the identity's room for the largest SID", SECURITY_MAX_SID_SIZE, true},
      {"one byte too few", length - 1, false},
      {"no room", 0, false},
  };
  constexpr BYTE kUntouched = 0xA5;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<BYTE> destination(SECURITY_MAX_SID_SIZE + 8, kUntouched);
    const BOOL result = platform().CopySid(row.room, destination.data(), sid);
    // Only the result of a refused copy is certain: platforms differ in the reason they leave.
    if (!row.fits) {
      EXPECT_EQ(result, FALSE);
      continue;
    }
    EXPECT_NE(result, FALSE) << "last error " << platform().GetLastError();
    EXPECT_EQ(std::vector<BYTE>(destination.begin(), destination.begin() + length),
              std::vector<BYTE>(source, source + length));
    EXPECT_EQ(std::vector<BYTE>(destination.begin() + length, destination.end()),
              std::vector<BYTE>(destination.size() - length, kUntouched))
        << "copied more than GetLengthSid bytes";
    EXPECT_EQ(platform().GetLengthSid(destination.data()), length);
  }
}

INSTANTIATE_TEST_SUITE_P(Contract, SessionAndTokens, ::testing::ValuesIn(ContractBackends()),
                         BackendName);

}  // namespace
}  // namespace Biometrics::testing::contract
