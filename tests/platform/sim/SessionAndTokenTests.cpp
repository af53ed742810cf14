// The simulated machine's session and token services and its SID calls.
#include "platform/sim/SimulatedMachineFixture.h"

#include <biometrics/sim/Machine.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

namespace Biometrics::testing {
namespace {

// --- Tokens and SIDs
// ------------------------------------------------------------------------------

TEST_F(SimulatedMachine, TokenUserPointsInsideTheCallersBuffer) {
  machine.SetConsoleUser(kUser);
  HANDLE token = nullptr;
  ASSERT_TRUE(platform.WTSQueryUserToken(1, &token));
  const DWORD needed = static_cast<DWORD>(sizeof(TOKEN_USER) + kUserSid.size());

  // Deliberately misaligned for TOKEN_USER: the machine must copy, not assign.
  std::array<BYTE, 1 + sizeof(TOKEN_USER) + 68> storage{};
  BYTE* buffer = storage.data() + 1;
  DWORD length = 0;
  ASSERT_TRUE(platform.GetTokenInformation(token, TokenUser, buffer, needed + 10, &length));
  EXPECT_EQ(length, needed);
  TOKEN_USER user{};
  std::memcpy(&user, buffer, sizeof user);
  EXPECT_EQ(user.User.Sid, buffer + sizeof(TOKEN_USER));
  EXPECT_EQ(user.User.Attributes, 0U);
  EXPECT_EQ(platform.GetLengthSid(user.User.Sid), kUserSid.size());
  EXPECT_EQ(std::vector<BYTE>(buffer + sizeof(TOKEN_USER), buffer + needed), kUserSid);

  std::array<BYTE, 68> copy{};
  EXPECT_TRUE(platform.CopySid(68, copy.data(), user.User.Sid));
  EXPECT_EQ(std::vector<BYTE>(copy.begin(), copy.begin() + 28), kUserSid);

  struct Row {
    const char* name;
    DWORD length;
  };
  const Row tooSmall[] = {{"no room", 0},
                          {"room for the record only", static_cast<DWORD>(sizeof(TOKEN_USER))},
                          {"one byte short", needed - 1}};
  for (const Row& row : tooSmall) {
    SCOPED_TRACE(row.name);
    std::array<BYTE, sizeof(TOKEN_USER) + 68> untouched{};
    untouched.fill(0xCC);
    DWORD returned = 0;
    EXPECT_FALSE(
        platform.GetTokenInformation(token, TokenUser, untouched.data(), row.length, &returned));
    EXPECT_EQ(platform.GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(returned, needed);
    EXPECT_THAT(untouched, ::testing::Each(0xCC));
  }
  EXPECT_TRUE(platform.CloseHandle(token));
}

}  // namespace
}  // namespace Biometrics::testing
