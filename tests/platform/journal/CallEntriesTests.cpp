// The journal's entries show the out-values that the call's result says it stored, whatever the
// out-parameters hold: a failed call's stale value never shows, a length asked for always does.
#include "platform/journal/CallEntries.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace Biometrics::testing {
namespace {

namespace entry = sim::detail::entry;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr DWORD kNeeded = 28;

// What the out-parameter holds after the call, as a caller's stale value or the platform's answer.
HANDLE Stale() {
  return reinterpret_cast<HANDLE>(std::uintptr_t{0x1234});  // NOLINT(performance-no-int-to-ptr)
}

TEST(CallEntriesTest, TheUsersTokenShowsOnSuccessOnly) {
  HANDLE token = Stale();
  EXPECT_THAT(entry::WTSQueryUserToken(1, &token, TRUE).Format().outputs,
              ElementsAre("token=handle:4660"));
  EXPECT_THAT(entry::WTSQueryUserToken(1, &token, FALSE).Format().outputs, IsEmpty());
  EXPECT_THAT(entry::WTSQueryUserToken(1, nullptr, TRUE).Format().outputs, IsEmpty());
}

TEST(CallEntriesTest, TheLengthATokenQueryNeedsShowsOnEveryResult) {
  const DWORD needed = kNeeded;
  for (const BOOL result : {FALSE, TRUE}) {
    SCOPED_TRACE(result == FALSE ? "a buffer too small" : "success");
    EXPECT_THAT(entry::GetTokenInformation(Stale(), TokenUser, nullptr, 0, &needed, result)
                    .Format()
                    .outputs,
                ElementsAre("returnlength=28"));
  }
}

}  // namespace
}  // namespace Biometrics::testing
