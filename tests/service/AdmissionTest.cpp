// Who the Unix socket admits, how many connections an account and the whole server may hold, and
// what a bad --group is told.
#include "service/Protocol.h"
#include "service/ServerFixture.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace Biometrics::testing {
namespace {

using nlohmann::json;

constexpr uid_t kNobody = 65534;
constexpr const char* kUnits = "{\"request\":\"units\"}\n";

std::string GroupName(gid_t gid) {
  const group* entry = ::getgrgid(gid);
  return entry != nullptr ? entry->gr_name : std::to_string(gid);
}

// An account that the group database lists as a member of a group other than its primary one,
// and that group: admission must read the database for a process that does not hold it.
struct ListedMember {
  Account account;
  gid_t group = 0;
};

std::optional<ListedMember> FindListedMember() {
  ::setgrent();
  std::optional<ListedMember> found;
  while (const group* entry = ::getgrent()) {
    for (char** member = entry->gr_mem; member != nullptr && *member != nullptr && !found;
         ++member) {
      const passwd* user = ::getpwnam(*member);
      if (user != nullptr && user->pw_uid != 0 && user->pw_gid != entry->gr_gid) {
        found = ListedMember{{user->pw_uid, user->pw_gid, {}}, entry->gr_gid};
      }
    }
    if (found) {
      break;
    }
  }
  ::endgrent();
  return found;
}

class AdmissionTest : public ServerFixture {
 protected:
  AdmissionTest() { LoadScenario("two-units.json"); }
};

std::string Refusal(uid_t uid, gid_t group) {
  return "uid " + std::to_string(uid) +
         " is neither root, the service's user, nor in the service's group " + GroupName(group) +
         " (" + std::to_string(group) +
         "); ask the machine's administrator to add the account to that group";
}

TEST_F(AdmissionTest, AGroupIsHeldAsTheKernelOrTheUserDatabaseSays) {
  if (!CanBecomeOtherAccounts()) {
    GTEST_SKIP() << "needs root, to run children as other accounts";
  }
  struct Row {
    const char* name;
    Account account;
    gid_t group;  // the server's
    bool admitted;
  };
  std::vector<Row> rows = {
      {"the group as its primary group", {kNobody - 1, kNobody, {}}, kNobody, true},
      {"the group as a supplementary group of its process only",
       {kNobody - 1, kNobody - 1, {kNobody}},
       kNobody,
       true},
      {"neither", {kNobody - 1, kNobody - 1, {kNobody - 1}}, kNobody, false},
  };
  if (const std::optional<ListedMember> member = FindListedMember()) {
    rows.push_back({"listed in the group database, its process without it", member->account,
                    member->group, true});
  } else {
    ADD_FAILURE() << "no account on this machine is listed as a member of a group; the row of "
                     "the group database cannot run";
  }
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Start({}, std::to_string(row.group));
    // Everyone past the file's mode, so that the credentials check decides.
    ASSERT_EQ(::chmod(socket.c_str(), 0666), 0);
    const std::vector<std::string> lines = FirstLinesAs(row.account, socket, {kUnits});
    ASSERT_EQ(lines.size(), 1U);
    const json answer = json::parse(lines[0], nullptr, false);
    if (row.admitted) {
      EXPECT_EQ(answer.value("reply", ""), "units") << lines[0];
    } else {
      EXPECT_EQ(answer.value("error", ""), "refused") << lines[0];
      EXPECT_EQ(answer.value("message", ""), Refusal(row.account.uid, row.group));
      ASSERT_EQ(ServiceLog("WARN").size(), 1U);
      EXPECT_EQ(
          ServiceLog("WARN")[0].rfind("client 1 refused: " + Refusal(row.account.uid, row.group) +
                                          " (uid " + std::to_string(row.account.uid) + " (pid ",
                                      0),
          0U)
          << ServiceLog("WARN")[0];
    }
    ASSERT_TRUE(StopServer());
  }
}

TEST_F(AdmissionTest, AnAccountHasAQuotaAndRootAReserveBeyondTheCap) {
  if (!CanBecomeOtherAccounts()) {
    GTEST_SKIP() << "needs root, to run children as other accounts";
  }
  service::ServerOptions options;
  options.maxConnectionsPerAccount = 3;
  options.maxConnections = 5;
  options.privilegedReserve = 2;
  Start(options, std::to_string(kNobody));
  const Account member{kNobody, kNobody, {}};
  // The fourth connection of one account is turned away at once; the others are served.
  const std::vector<std::string> quota = FirstLinesAs(member, socket, {kUnits, kUnits, kUnits, ""});
  ASSERT_EQ(quota.size(), 4U);
  for (std::size_t index = 0; index < 3; ++index) {
    EXPECT_EQ(json::parse(quota[index], nullptr, false).value("reply", ""), "units")
        << quota[index];
  }
  const json turnedAway = json::parse(quota[3], nullptr, false);
  EXPECT_EQ(turnedAway.value("error", ""), "too_many_clients") << quota[3];
  EXPECT_EQ(turnedAway.value("message", ""), "this account has 3 connections already, its most");
  for (int number = 1; number <= 3; ++number) {
    ASSERT_TRUE(WaitForServiceLog("INFO", "client " + std::to_string(number) + " disconnected"));
  }

  // The cap reached by root's connections: another account is turned away, root is not, up to
  // the reserve.
  std::vector<std::unique_ptr<LineClient>> held;
  for (int index = 0; index < 5; ++index) {
    held.push_back(std::make_unique<LineClient>(socket));
    EXPECT_EQ(held.back()->Ask(Request("units"))["reply"], "units");
  }
  const std::vector<std::string> full = FirstLinesAs(member, socket, {kUnits});
  ASSERT_EQ(full.size(), 1U);
  EXPECT_EQ(json::parse(full[0], nullptr, false).value("message", ""),
            "the service serves 5 clients already")
      << full[0];
  for (int index = 0; index < 2; ++index) {
    held.push_back(std::make_unique<LineClient>(socket));
    EXPECT_EQ(held.back()->Ask(Request("units"))["reply"], "units");
  }
  LineClient beyond(socket);
  EXPECT_EQ(beyond.Reply().value_or(json())["error"], "too_many_clients");
}

TEST(UnixSocketGroup, AGroupThatIsNoGroupIsAnError) {
  SocketFolder folder;
  struct Row {
    const char* group;
    const char* error;
  };
  const Row rows[] = {
      {"99999999999", "--group 99999999999: expected a group number from 0 to 4294967294"},
      {"4294967295", "--group 4294967295: expected a group number from 0 to 4294967294"},
      {"4294967294", "--group 4294967294: no group has this number"},
      {"no-such-group-here", "--group no-such-group-here: no such group"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.group);
    try {
      static_cast<void>(service::UnixSocketListener::Create(folder.File("s.sock"), row.group));
      ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& error) {
      EXPECT_EQ(std::string(error.what()), row.error);
    }
  }
}

}  // namespace
}  // namespace Biometrics::testing
