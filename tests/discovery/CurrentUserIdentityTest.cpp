#include "discovery/CurrentUserIdentity.h"
#include "discovery/DiscoveryTestSupport.h"
#include "platform/Platform.h"
#include "support/SimulatedMachineTest.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace Biometrics::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// S-1-5-21-1-2-3-1001 in its binary form: revision, sub-authority count, the authority (big
// endian), then the sub-authorities (little endian).
constexpr std::array<UCHAR, 28> kConsoleUserSid = {
    1,    5,    0, 0, 0, 0, 0, 5,  //
    21,   0,    0, 0,              //
    1,    0,    0, 0,              //
    2,    0,    0, 0,              //
    3,    0,    0, 0,              //
    0xE9, 0x03, 0, 0,              //
};

// A record full of garbage, so that a test sees every byte the operation writes.
WINBIO_IDENTITY DirtyIdentity() {
  WINBIO_IDENTITY identity{};
  std::memset(&identity, 0xCD, sizeof(identity));
  return identity;
}

bool IsAllZeroBytes(const WINBIO_IDENTITY& identity) {
  std::array<unsigned char, sizeof(WINBIO_IDENTITY)> bytes{};
  std::memcpy(bytes.data(), &identity, sizeof(identity));
  return std::all_of(bytes.begin(), bytes.end(), [](unsigned char byte) { return byte == 0; });
}

class CurrentUserIdentityTest : public SimulatedMachineTest {
 protected:
  CurrentUserIdentityTest() { machine.SetConsoleUser(kConsoleUser); }

  static HRESULT Lookup(WINBIO_IDENTITY* identity) {
    return Discovery::GetCurrentUserIdentity(Platform::Current(), BiometricsLogger(), identity);
  }
};

TEST_F(CurrentUserIdentityTest, WritesTheConsoleUsersSidAndLogsNothing) {
  machine.SetConsoleSession(3);  // the console's session, whatever its number
  WINBIO_IDENTITY identity = DirtyIdentity();

  EXPECT_EQ(Lookup(&identity), S_OK);

  EXPECT_EQ(identity.Type, WINBIO_ID_TYPE_SID);
  ASSERT_EQ(identity.Value.AccountSid.Size, kConsoleUserSid.size());
  const UCHAR* data = identity.Value.AccountSid.Data;
  EXPECT_THAT(std::vector<UCHAR>(data, data + kConsoleUserSid.size()),
              ElementsAreArray(kConsoleUserSid));
  EXPECT_THAT(std::vector<UCHAR>(data + kConsoleUserSid.size(), data + SECURITY_MAX_SID_SIZE),
              ::testing::Each(0));
  EXPECT_THAT(log.Biometrics(), IsEmpty());

  EXPECT_THAT(machine.CallNames(),
              ElementsAre("WTSGetActiveConsoleSessionId", "WTSQueryUserToken",
                          "GetTokenInformation", "CopySid", "GetLengthSid", "CloseHandle"));
  // The token of the console's session; TokenUser into the whole buffer, with the length asked
  // for; the SID copied into the identity's room; the token closed.
  const std::vector<sim::JournalEntry> query = CallsOf(machine, "WTSQueryUserToken");
  ASSERT_EQ(query.size(), 1U);
  EXPECT_THAT(query[0].arguments, ElementsAre("3", "out"));
  ASSERT_EQ(query[0].outputs.size(), 1U);
  const std::string token = query[0].outputs[0].substr(std::string("token=").size());
  EXPECT_THAT(CallsOf(machine, "GetTokenInformation"),
              ElementsAre(::testing::Field(
                  &sim::JournalEntry::arguments,
                  ElementsAre(token, "1", "&",
                              std::to_string(sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE), "out"))));
  EXPECT_THAT(
      CallsOf(machine, "CopySid"),
      ElementsAre(::testing::Field(&sim::JournalEntry::arguments, ElementsAre("68", "&", "&"))));
  EXPECT_EQ(ArgumentOf(machine, "CloseHandle", 0), std::vector<std::string>{token})
      << "the token handle is closed";
}

// Each call stands alone: the same record is rewritten whole, and a later call does not depend
// on an earlier one.
TEST_F(CurrentUserIdentityTest, EveryCallLooksTheUserUpAfresh) {
  WINBIO_IDENTITY identity = DirtyIdentity();
  ASSERT_EQ(Lookup(&identity), S_OK);

  machine.SetConsoleUser("S-1-5-18");
  EXPECT_EQ(Lookup(&identity), S_OK);
  EXPECT_EQ(identity.Type, WINBIO_ID_TYPE_SID);
  ASSERT_EQ(identity.Value.AccountSid.Size, 12U);
  const std::array<UCHAR, 12> localSystem = {1, 1, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0};
  const UCHAR* data = identity.Value.AccountSid.Data;
  EXPECT_THAT(std::vector<UCHAR>(data, data + 12), ElementsAreArray(localSystem));
  EXPECT_THAT(std::vector<UCHAR>(data + 12, data + SECURITY_MAX_SID_SIZE), ::testing::Each(0))
      << "the longer identifier of the first call is gone";
  EXPECT_EQ(CountOf(machine, "WTSQueryUserToken"), 2U);
}

const std::string kQueryFailed =
    "Biometrics::Varnik::GetCurrentUserIdentity WTSQueryUserToken: Cannot query token "
    "information: ";
const std::string kInformationFailed =
    "Biometrics::Varnik::GetCurrentUserIdentity GetTokenInformation: Cannot get token "
    "information: ";
const std::vector<std::string> kQueryCalls = {"WTSGetActiveConsoleSessionId", "WTSQueryUserToken",
                                              "GetLastError"};
const std::vector<std::string> kInformationCalls = {"WTSGetActiveConsoleSessionId",
                                                    "WTSQueryUserToken", "GetTokenInformation",
                                                    "GetLastError", "CloseHandle"};

struct Failure {
  std::string name;
  std::function<void(sim::Machine&)> arrange;
  HRESULT result;
  std::string message;
  std::vector<std::string> calls;
};

const Failure kFailures[] = {
    {"nobody logged on at the console", [](sim::Machine& m) { m.SetConsoleUser(std::nullopt); },
     static_cast<HRESULT>(0x800703F0U), kQueryFailed + "0x800703F0", kQueryCalls},
    {"not the system account", [](sim::Machine& m) { m.SetSystemAccount(false); },
     static_cast<HRESULT>(0x80070522U), kQueryFailed + "0x80070522", kQueryCalls},
    {"token query fails with last error 0",
     [](sim::Machine& m) {
       m.AddFault({"WTSQueryUserToken", 1, FALSE, 0, {}, {}, {}});
     },
     E_FAIL, kQueryFailed + "0x80004005", kQueryCalls},
    {"token information fails",
     [](sim::Machine& m) {
       m.AddFault({"GetTokenInformation", 1, FALSE, ERROR_INSUFFICIENT_BUFFER, {}, {}, {}});
     },
     static_cast<HRESULT>(0x8007007AU), kInformationFailed + "0x8007007A", kInformationCalls},
    {"token information fails with last error 0",
     [](sim::Machine& m) {
       m.AddFault({"GetTokenInformation", 1, FALSE, 0, {}, {}, {}});
     },
     E_FAIL, kInformationFailed + "0x80004005", kInformationCalls},
};

void PrintTo(const Failure& failure, std::ostream* out) { *out << failure.name; }

class CurrentUserIdentityFailureTest : public CurrentUserIdentityTest,
                                       public ::testing::WithParamInterface<Failure> {};

// The token handle, once obtained, is closed on these paths too: the journal shows the close and
// the fixture's ledger check finds no token left.
TEST_P(CurrentUserIdentityFailureTest, LeavesAZeroRecordAndLogsTheResult) {
  const Failure& failure = GetParam();
  failure.arrange(machine);
  WINBIO_IDENTITY identity = DirtyIdentity();

  EXPECT_EQ(Lookup(&identity), failure.result);

  EXPECT_TRUE(IsAllZeroBytes(identity)) << "Type " << identity.Type;
  EXPECT_THAT(log.Biometrics(), ElementsAre(Error(failure.message)));
  EXPECT_EQ(machine.CallNames(), failure.calls) << machine.JournalText();
}

INSTANTIATE_TEST_SUITE_P(Failures, CurrentUserIdentityFailureTest, ::testing::ValuesIn(kFailures),
                         [](const ::testing::TestParamInfo<Failure>& info) {
                           return RowName(info.param.name);
                         });

}  // namespace
}  // namespace Biometrics::testing
