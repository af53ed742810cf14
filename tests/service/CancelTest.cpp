// A cancel through the service: never lost, however early it comes, and only for those whose
// identification it is.
#include "service/Protocol.h"
#include "service/ServerFixture.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace Biometrics::testing {
namespace {

using nlohmann::json;

constexpr uid_t kNobody = 65534;

class CancelTest : public ServerFixture {
 protected:
  CancelTest() {
    LoadScenario("two-units.json");
    // No touch, and the machine's clock at its real pace: an identification nobody cancels
    // outlasts the test.
    machine.ClearTouches();
  }
};

TEST_F(CancelTest, ACancelBeforeTheFrameworksIdentifyHasBegunIsNotLost) {
  Start();
  // The worker waits before its routine runs: the cancel reaches a framework with nothing
  // pending, which drops it.
  machine.HoldNewThreads(true);
  LineClient owner(socket);
  ASSERT_TRUE(owner.Send(Request("identify")));
  EXPECT_EQ(owner.Next().value_or(json())["event"], "identifying");
  ASSERT_TRUE(machine.WaitForHeldThreads(kServerWait, 1));
  EXPECT_EQ(owner.Ask(Request("cancel")), (json{{"reply", "cancel"}, {"cancelled", true}}));
  ASSERT_TRUE(machine.WaitForCalls("WinBioCancel", 1, kServerWait));
  machine.ReleaseHeldThreads();
  // Only a cancel repeated once the identify has begun ends it.
  EXPECT_EQ(owner.Reply().value_or(json())["status"], "F_CANCELED");
}

TEST_F(CancelTest, RootCancelsAnotherAccountsIdentification) {
  if (!CanBecomeOtherAccounts()) {
    GTEST_SKIP() << "needs root, to run a child as another account";
  }
  Start({}, std::to_string(kNobody));
  std::vector<std::string> lines;
  std::thread child([&] {
    lines = FirstLinesAs({kNobody, kNobody, {}}, socket, {"{\"request\":\"identify\"}\n"}, 2);
  });
  ASSERT_TRUE(machine.WaitForPendingIdentify(kServerWait));
  LineClient root(socket);
  EXPECT_EQ(root.Ask(Request("cancel")), (json{{"reply", "cancel"}, {"cancelled", true}}));
  child.join();
  ASSERT_EQ(lines.size(), 2U);
  EXPECT_EQ(json::parse(lines[0], nullptr, false).value("event", ""), "identifying") << lines[0];
  EXPECT_EQ(json::parse(lines[1], nullptr, false).value("status", ""), "F_CANCELED") << lines[1];
}

}  // namespace
}  // namespace Biometrics::testing
