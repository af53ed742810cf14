// The service's rules, one table each: who is admitted, who may cancel whose identification, the
// repeated cancel, the idle clock, and what an identify reply says.
#include "service/ServiceFixture.h"
#include "support/OtherIdentity.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <chrono>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace Biometrics::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr uid_t kNobody = 65534;
constexpr uid_t kOther = 65533;

const Identity kRoot{"root", 0, 0, {}};

// The lines a child got, parsed.
std::vector<json> Lines(const ChildOutcome& outcome) {
  std::vector<json> lines;
  std::istringstream stream(outcome.output);
  for (std::string line; std::getline(stream, line);) {
    lines.push_back(json::parse(line, nullptr, false));
  }
  return lines;
}

// What the server answers `identity` for `request`: its first line.
json AnswerTo(const Identity& identity, const std::string& socket, const char* request) {
  const ChildOutcome outcome = RunAs(
      identity,
      [&socket, request](int output) { return ExchangeLines(socket.c_str(), request, 1, output); },
      kServiceWait);
  EXPECT_EQ(outcome.error, "");
  EXPECT_EQ(outcome.exitCode, std::optional<int>(0)) << outcome.output;
  const std::vector<json> lines = Lines(outcome);
  return lines.empty() ? json() : lines.front();
}

class ServiceRulesTest : public ServiceTest {
 protected:
  void SetUp() override {
    if (!CanTakeOtherIdentities()) {
      GTEST_SKIP() << "needs root, to run children as other accounts";
    }
  }

  // Lets every caller past the socket file's mode, so that the credentials check decides.
  void OpenTheSocketFile() const { ASSERT_EQ(::chmod(socket.c_str(), 0666), 0); }
};

struct AdmissionRow {
  Identity identity;
  gid_t serviceGroup;
  bool admitted;
};

TEST_F(ServiceRulesTest, AdmitsRootTheServicesUserAndTheMembersOfItsGroup) {
  // The service runs as root here, so its own user is root's row.
  std::vector<AdmissionRow> rows = {
      {kRoot, kNobody, true},
      {{"a member by its primary group", kOther, kNobody, {}}, kNobody, true},
      // Only the group of the peer's credentials and the user database's list count today.
      {{"a member by a supplementary group only", kOther, kOther, {kNobody}}, kNobody, false},
      {{"an outsider", kOther, kOther, {}}, kNobody, false},
  };
  if (const std::optional<DatabaseMember> member = FindDatabaseMember()) {
    rows.push_back({member->identity, member->group, true});
  } else {
    std::cout << "no user of this machine is listed in /etc/group beyond its own group: the row "
                 "of a member by the user database is left out\n";
  }
  for (const AdmissionRow& row : rows) {
    SCOPED_TRACE(row.identity.name);
    const std::size_t warnings = ServiceLines("WARN").size();
    Start({}, std::to_string(row.serviceGroup));
    OpenTheSocketFile();
    const json answer = AnswerTo(row.identity, socket, "{\"request\":\"units\"}\n");
    if (row.admitted) {
      EXPECT_EQ(answer.value("reply", ""), "units") << answer.dump();
      EXPECT_EQ(ServiceLines("WARN").size(), warnings);
    } else {
      const std::string refusal = "uid " + std::to_string(row.identity.uid) +
                                  " is neither root, the service's user, nor in the service's "
                                  "group " +
                                  std::to_string(row.serviceGroup);
      EXPECT_EQ(answer, (json{{"reply", "error"}, {"error", "refused"}, {"message", refusal}}));
      // Each row's server numbers its clients from 1.
      EXPECT_TRUE(WaitForServiceLine(
          "WARN",
          "client 1 refused: " + refusal + " (uid " + std::to_string(row.identity.uid) + " (pid ",
          warnings + 1))
          << ::testing::PrintToString(ServiceLines("WARN"));
    }
    StopServer();
  }
}

struct CancelRow {
  const char* name;
  Identity owner;
  Identity canceller;
  bool cancelled;  // else: not_yours, and the identification goes on
};

TEST_F(ServiceRulesTest, OnlyTheOwnersAccountOrRootCancelsAnIdentification) {
  const Identity member{"nobody", kNobody, kNobody, {}};
  const Identity otherMember{"another member", kOther, kNobody, {}};
  const CancelRow rows[] = {
      {"root cancels another account's", member, kRoot, true},
      {"the same account from another connection", member, member, true},
      {"another account may not cancel root's", kRoot, member, false},
      {"another account may not cancel a third's", member, otherMember, false},
  };
  Start({}, std::to_string(kNobody));
  int clients = 0;
  for (const CancelRow& row : rows) {
    SCOPED_TRACE(row.name);
    ChildAs owner(row.owner, [this](int output) {
      return ExchangeLines(socket.c_str(), "{\"request\":\"identify\"}\n", 2, output);
    });
    const int ownerClient = ++clients;
    ASSERT_TRUE(machine.WaitForPendingIdentify(kServiceWait));
    const json answer = AnswerTo(row.canceller, socket, "{\"request\":\"cancel\"}\n");
    ++clients;
    if (row.cancelled) {
      EXPECT_EQ(answer, (json{{"reply", "cancel"}, {"cancelled", true}}));
    } else {
      EXPECT_EQ(answer.value("error", ""), "not_yours") << answer.dump();
      EXPECT_TRUE(WaitForServiceLine("WARN", "client " + std::to_string(clients) +
                                                 " may not cancel another account's "
                                                 "identification (uid " +
                                                 std::to_string(row.canceller.uid) + " (pid "));
      EXPECT_TRUE(machine.WaitForPendingIdentify(0ms)) << "a refused cancel ended it";
      RawClient root(socket);
      ++clients;
      EXPECT_EQ(root.Ask(Request("cancel"))["cancelled"], true);
    }
    const ChildOutcome outcome = owner.Wait(kServiceWait);
    const std::vector<json> lines = Lines(outcome);
    ASSERT_EQ(lines.size(), 2U) << outcome.output;
    EXPECT_EQ(lines[0].value("event", ""), "identifying");
    EXPECT_EQ(lines[1].value("status", ""), "F_CANCELED") << lines[1].dump();
    // Free for the next row's owner once the service has ended this identification.
    ASSERT_TRUE(
        WaitForServiceLine("INFO", "client " + std::to_string(ownerClient) + " disconnected"));
  }
}

}  // namespace
}  // namespace Biometrics::testing
