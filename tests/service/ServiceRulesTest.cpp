// The service's rules, one table each: who is admitted, who may cancel whose identification, the
// repeated cancel, the idle clock, and what an identify reply says.
#include "service/Server.h"
#include "service/ServiceFixture.h"
#include "service/unix/UnixSocket.h"
#include "support/OtherIdentity.h"

#include <gtest/gtest.h>

#include <grp.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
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

class ServiceAccountsTest : public ServiceTest {
 protected:
  void SetUp() override {
    if (!CanTakeOtherIdentities()) {
      GTEST_SKIP() << "needs root, to run children as other accounts";
    }
  }

  // Lets every caller past the socket file's mode, so that the credentials check decides.
  void OpenTheSocketFile() const { ASSERT_EQ(::chmod(socket.c_str(), 0666), 0); }
};

// A group as the service's refusals name it: by name where the group database has one, and by
// number.
std::string GroupText(gid_t group) {
  // NOLINTNEXTLINE(concurrency-mt-unsafe): the test's one thread asks
  const struct group* entry = ::getgrgid(group);
  const std::string number = std::to_string(group);
  return (entry != nullptr ? std::string(entry->gr_name) : number) + " (" + number + ")";
}

struct AdmissionRow {
  Identity identity;
  gid_t serviceGroup;
  bool admitted;
};

TEST_F(ServiceAccountsTest, AdmitsRootTheServicesUserAndTheMembersOfItsGroup) {
  // The service runs as root here, so its own user is root's row (and another test's own).
  std::vector<AdmissionRow> rows = {
      {kRoot, kNobody, true},
      {{"a member by its primary group", kOther, kNobody, {}}, kNobody, true},
      // The kernel's list of the peer's own groups counts, whatever the user database says.
      {{"a member by a supplementary group only", kOther, kOther, {kNobody}}, kNobody, true},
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
                                  GroupText(row.serviceGroup) +
                                  "; ask the machine's administrator to add the account to that "
                                  "group";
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

// Threads of this process: a child forked while there is only this one may run anything.
std::size_t ThreadsOfThisProcess() {
  std::size_t count = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    static_cast<void>(task);
    ++count;
  }
  return count;
}

// Here the service runs as another account, in a child of its own: that account is admitted, as
// root is, and anyone else outside its group is refused.
TEST_F(ServiceAccountsTest, AdmitsTheAccountThatTheServiceRunsAs) {
  ASSERT_EQ(ThreadsOfThisProcess(), 1U) << "a forked server would inherit other threads' locks";
  const Identity serviceUser{"the service's user", kOther, kOther, {}};
  const std::string own = directory.File("own");
  std::filesystem::create_directory(own);
  ASSERT_EQ(::chown(own.c_str(), kOther, kOther), 0);
  const std::string path = own + "/s.sock";
  ChildAs server(serviceUser, [&path](int output) {
    service::Server served;
    const std::unique_ptr<service::UnixSocketListener> listener =
        service::UnixSocketListener::Create(path, std::nullopt);
    const std::string ready = "serving\n";
    if (::write(output, ready.data(), ready.size()) < 0) {
      return 1;
    }
    served.Run(*listener);
    return 0;
  });
  ASSERT_TRUE(server.WaitForOutput("serving\n", kServiceWait));
  ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
  const Identity outsider{"an outsider", kOther - 1, kOther - 1, {}};
  // Its own uid with a group other than the service's: admitted by the uid alone.
  const Identity serviceUserElsewhere{
      "the service's user in another group", kOther, kOther - 1, {}};
  for (const Identity& identity : {serviceUserElsewhere, kRoot}) {
    SCOPED_TRACE(identity.name);
    EXPECT_EQ(AnswerTo(identity, path, "{\"request\":\"units\"}\n").value("reply", ""), "units");
  }
  EXPECT_EQ(AnswerTo(outsider, path, "{\"request\":\"units\"}\n"),
            (json{{"reply", "error"},
                  {"error", "refused"},
                  {"message",
                   "uid 65532 is neither root, the service's user, nor in the "
                   "service's group " +
                       GroupText(kOther) +
                       "; ask the machine's administrator to add the account to that group"}}));
}

struct CancelRow {
  const char* name;
  Identity owner;
  Identity canceller;
  bool cancelled;  // else: not_yours, and the identification goes on
};

TEST_F(ServiceAccountsTest, OnlyTheOwnersAccountOrRootCancelsAnIdentification) {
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

// --- Rules of one account
// -------------------------------------------------------------------------

using ServiceRulesTest = ServiceTest;

// A cancel that reaches the framework before the worker's identify has begun is lost there; the
// service repeats it until the identification has ended.
TEST_F(ServiceRulesTest, ACancelBeforeTheWorkersIdentifyHasBegunIsRepeatedUntilItTakes) {
  Start();
  machine.HoldNewThreads(true);
  RawClient owner(socket);
  ASSERT_TRUE(owner.Send(Request("identify")));
  EXPECT_EQ(owner.Next().value_or(json()).value("event", ""), "identifying");
  ASSERT_TRUE(machine.WaitForHeldThreads(kServiceWait));
  EXPECT_EQ(owner.Ask(Request("cancel")), (json{{"reply", "cancel"}, {"cancelled", true}}));
  ASSERT_TRUE(machine.WaitForCalls("WinBioCancel", 1, kServiceWait));
  machine.ReleaseHeldThreads();
  // The first cancel found nothing pending; a later one ends the identify once it is.
  EXPECT_EQ(owner.Reply().value_or(json()).value("status", ""), "F_CANCELED");
  EXPECT_TRUE(machine.WaitForCalls("WinBioCancel", 2, 0ms));
}

// Replies to identify say what the framework answered: the match after a match, the reject
// detail after a bad capture, and neither otherwise.
TEST_F(ServiceRulesTest, AnIdentifyReplyHasARejectDetailAfterARetryOnly) {
  struct Row {
    const char* name;
    sim::TouchKind kind;
    const char* status;
    bool match;
    std::optional<WINBIO_REJECT_DETAIL> rejectDetail;
  };
  const Row rows[] = {
      {"a match", sim::TouchKind::Finger, "F_SUCCESS", true, std::nullopt},
      {"a bad capture", sim::TouchKind::BadCapture, "F_RETRY", false, 5},
      {"an unknown finger", sim::TouchKind::UnknownFinger, "F_UNKNOWN_ID", false, std::nullopt},
  };
  Start();
  std::size_t client = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    sim::Touch touch;
    touch.kind = row.kind;
    touch.rejectDetail = 5;  // the machine reports it with a bad capture only
    machine.AddTouch(touch);
    json reply;
    {
      RawClient owner(socket);
      reply = owner.Ask(Request("identify"));
    }
    // The reply comes a moment before the service has ended the identification; the owner
    // disconnects once it has, and the next row's identify is not busy.
    ASSERT_TRUE(WaitForServiceLine("INFO", "client " + std::to_string(++client) + " disconnected"));
    EXPECT_EQ(reply.value("status", ""), row.status) << reply.dump();
    EXPECT_EQ(reply.contains("match"), row.match) << reply.dump();
    ASSERT_EQ(reply.contains("reject_detail"), row.rejectDetail.has_value()) << reply.dump();
    if (row.rejectDetail) {
      EXPECT_EQ(reply["reject_detail"], *row.rejectDetail);
    }
  }
}

// Every line renews a connection's idle clock; an identification's time does not count, and its
// end starts the clock again.
TEST_F(ServiceRulesTest, TheIdleClockIsRenewedByEveryLineAndRestartedWhenAnIdentificationEnds) {
  service::ServerOptions options;
  options.idleTimeout = 1000ms;
  Start(options);
  RawClient client(socket);
  // Lines for twice the idle time, none more than a tenth of it apart: never idle.
  const auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - start < 2 * options.idleTimeout) {
    EXPECT_EQ(client.Ask({{"request", "hello"}, {"version", 1}}).value("reply", ""), "hello");
    std::this_thread::sleep_for(options.idleTimeout / 10);
  }
  // An identification that a touch ends after nearly twice the idle time, with no line meanwhile:
  // a clock not restarted would drop the client at the server's next look, moments after the end.
  sim::Touch touch;
  touch.after = 19 * options.idleTimeout / 10;
  machine.AddTouch(touch);
  EXPECT_EQ(client.Ask(Request("identify")).value("status", ""), "F_SUCCESS");
  // Its end restarted the clock: nothing for a while, then the idle error.
  EXPECT_EQ(client.Next(options.idleTimeout / 2), std::nullopt) << "dropped at once";
  EXPECT_EQ(client.Next().value_or(json()).value("error", ""), "idle");
  EXPECT_EQ(ServiceLines("WARN"), std::vector<std::string>{"client 1 dropped: nothing came for "
                                                           "1000 ms"});
}

}  // namespace
}  // namespace Biometrics::testing
