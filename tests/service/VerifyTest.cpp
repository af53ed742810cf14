// identify and verify replies: what the framework matched, whether it was the client's own
// account, and the reject detail, read from the framework's out-values.
#include "service/Protocol.h"
#include "service/ServerFixture.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

namespace Biometrics::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr const char* kOther = "S-1-5-21-3623811015-3361044348-30300820-1013";

// The account of the test's own connections, as the server names it.
std::string OwnSid() { return "S-1-22-1-" + std::to_string(::geteuid()); }

class VerifyTest : public ServerFixture {
 protected:
  VerifyTest() {
    LoadScenario("two-units.json");
    machine.ClearTouches();
    machine.Enroll(1, OwnSid(), {3});
  }
};

struct Row {
  const char* name;
  const char* request;
  sim::Touch touch;
  json expected;  // the reply without elapsed_ms
};

sim::Touch FingerOf(const std::string& sid) {
  sim::Touch touch;
  touch.user = sid;
  return touch;
}

sim::Touch BadCapture() {
  sim::Touch touch;
  touch.kind = sim::TouchKind::BadCapture;
  touch.rejectDetail = 6;
  return touch;
}

TEST_F(VerifyTest, RepliesSayWhatMatchedAndWhetherItWasTheClientsOwn) {
  const json ownMatch = {{"unit_id", 1}, {"user", OwnSid()}, {"subfactor", 3}};
  const json otherMatch = {{"unit_id", 1}, {"user", kOther}, {"subfactor", 2}};
  const Row rows[] = {
      {"identify, another account's finger",
       "identify",
       FingerOf(kOther),
       {{"reply", "identify"}, {"status", "F_SUCCESS"}, {"value", 0}, {"match", otherMatch}}},
      {"verify, the client's own finger",
       "verify",
       FingerOf(OwnSid()),
       {{"reply", "verify"},
        {"status", "F_SUCCESS"},
        {"value", 0},
        {"own", true},
        {"match", ownMatch}}},
      // Deliberately no match: another account's enrolment is not the client's to learn.
      {"verify, another account's finger",
       "verify",
       FingerOf(kOther),
       {{"reply", "verify"}, {"status", "F_UNKNOWN_ID"}, {"value", -4}, {"own", false}}},
      {"verify, a bad capture",
       "verify",
       BadCapture(),
       {{"reply", "verify"},
        {"status", "F_RETRY"},
        {"value", -3},
        {"own", false},
        {"reject_detail", 6}}},
      {"identify, a bad capture",
       "identify",
       BadCapture(),
       {{"reply", "identify"}, {"status", "F_RETRY"}, {"value", -3}, {"reject_detail", 6}}},
  };
  Start();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    machine.AddTouch(row.touch);
    LineClient client(socket);
    ASSERT_TRUE(client.Send(Request(row.request)));
    EXPECT_EQ(client.Next().value_or(json()),
              (json{{"event", "identifying"}, {"limit_ms", 60000}}));
    json reply = client.Reply().value_or(json());
    EXPECT_TRUE(reply["elapsed_ms"].is_number_unsigned()) << reply;
    reply.erase("elapsed_ms");
    EXPECT_EQ(reply, row.expected);
  }
}

TEST_F(VerifyTest, AnotherAccountsFingerIsAMatchForTheLibraryAndUnknownToTheClient) {
  machine.AddTouch(FingerOf(kOther));
  Start();
  LineClient client(socket);
  ASSERT_TRUE(client.Send(Request("verify")));
  EXPECT_EQ(client.Reply().value_or(json())["status"], "F_UNKNOWN_ID");
  // The library's Identify ran and logged as in any host.
  const std::vector<LogLine> library = log.IdentifyFinger();
  EXPECT_NE(std::find(library.begin(), library.end(),
                      Debug("Biometrics::KestIdentifyThread WinBioIdentify: match success ")),
            library.end());
  EXPECT_TRUE(WaitForServiceLog("INFO",
                                "client 1 verified: F_UNKNOWN_ID (the finger of another "
                                "account)"));
}

TEST_F(VerifyTest, VerifySharesIdentifysOneAtATimeAndCancel) {
  Start();
  const std::unique_ptr<LineClient> owner = PendingIdentification("verify");
  LineClient other(socket);
  EXPECT_EQ(other.Ask(Request("identify"))["error"], "busy");
  EXPECT_EQ(other.Ask(Request("verify"))["error"], "busy");
  EXPECT_EQ(owner->Ask(Request("verify"))["error"], "identifying");
  EXPECT_EQ(owner->Ask(Request("cancel")), (json{{"reply", "cancel"}, {"cancelled", true}}));
  const json reply = owner->Reply().value_or(json());
  EXPECT_EQ(reply["reply"], "verify");
  EXPECT_EQ(reply["status"], "F_CANCELED");
  EXPECT_EQ(reply["own"], false);
}

}  // namespace
}  // namespace Biometrics::testing
