// The wire protocol's rows over the Unix socket, and the rows only a second account can show: a
// client the socket does not admit, another account's cancel, one account's quota.
#include "service/ProtocolContract.h"
#include "service/ServerFixture.h"
#include "service/unix/UnixSocket.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <future>
#include <string>
#include <vector>

namespace Biometrics::testing {
namespace {

using nlohmann::json;

// The socket folder lives as long as the listener that made the socket in it.
class FolderListener final : public service::Listener {
 public:
  FolderListener() : mListener(service::UnixSocketListener::Create(mFolder.File("s.sock"), {})) {}
  std::unique_ptr<service::Connection> Accept() override { return mListener->Accept(); }
  void Close() override { mListener->Close(); }
  [[nodiscard]] std::string Endpoint() const override { return mListener->Endpoint(); }

 private:
  SocketFolder mFolder;
  std::unique_ptr<service::UnixSocketListener> mListener;
};

const ContractTransport kUnixSocket{
    "UnixSocket", [] { return std::make_unique<FolderListener>(); }, ConnectRawUnix,
    [] { return "S-1-22-1-" + std::to_string(::geteuid()); }, [] { return ::geteuid() == 0; }};

INSTANTIATE_TEST_SUITE_P(Unix, ProtocolContract, ::testing::Values(kUnixSocket),
                         [](const ::testing::TestParamInfo<ContractTransport>& info) {
                           return std::string(info.param.name);
                         });

// --- a second account ----------------------------------------------------------------------------

constexpr uid_t kNobody = 65534;
// In the socket's group (root's primary group, the server's) through a supplementary group.
const Account kMember{kNobody, kNobody, {0}};
const Account kStranger{kNobody, kNobody, {}};

class ContractAsAnotherAccount : public ProtocolContract {
 protected:
  void SetUp() override {
    if (!CanBecomeOtherAccounts()) {
      GTEST_SKIP() << "only root may run a child as another account";
    }
    ProtocolContract::SetUp();
  }
};

json Parsed(const std::string& line) {
  json message = json::parse(line, nullptr, false);
  EXPECT_FALSE(message.is_discarded()) << line;
  return message;
}

void ExpectErrorLine(const std::string& line, const char* code) {
  const json message = Parsed(line);
  EXPECT_EQ(message.size(), 3U) << line;
  EXPECT_EQ(message.value("reply", json()), "error") << line;
  EXPECT_EQ(message.value("error", json()), code) << line;
  EXPECT_TRUE(message.value("message", json()).is_string()) << line;
}

const std::string kHelloLine = R"({"request":"hello","version":1})"
                               "\n";

struct RefusalRow {
  const char* name;
  std::string firstLine;  // empty: the client writes nothing
};

TEST_P(ContractAsAnotherAccount, AClientNotAdmittedIsRefusedInReplyToItsFirstLineAndEnded) {
  service::ServerOptions options;
  options.writeTimeout = std::chrono::milliseconds(300);
  Start(options);
  // Everyone past the file's mode, so that the server's own check decides.
  ASSERT_EQ(::chmod(Endpoint().c_str(), 0666), 0);
  const RefusalRow rows[] = {{"a hello", kHelloLine},
                             {"an identify", R"({"request":"identify"})"
                                             "\n"},
                             {"nothing", ""}};
  for (const RefusalRow& row : rows) {
    SCOPED_TRACE(row.name);
    const std::vector<std::string> lines = FirstLinesAs(kStranger, Endpoint(), {row.firstLine}, 2);
    ASSERT_EQ(lines.size(), 2U) << lines[0];
    ExpectErrorLine(lines[0], "refused");
    EXPECT_NE(Parsed(lines[0]).value("message", "").find("root (0)"), std::string::npos)
        << lines[0];
    EXPECT_EQ(lines[1], "") << "the connection ends";
  }
}

TEST_P(ContractAsAnotherAccount, AnotherAccountMayNotCancelNorIdentifyMeanwhile) {
  Start();
  const auto owner = Served();
  ASSERT_TRUE(owner->Write(R"({"request":"identify"})"
                           "\n",
                           kContractWait));
  ASSERT_TRUE(machine.WaitForPendingIdentify(kContractWait));
  const std::vector<std::string> lines = FirstLinesAs(kMember, Endpoint(),
                                                      {R"({"request":"cancel"})"
                                                       "\n",
                                                       R"({"request":"identify"})"
                                                       "\n",
                                                       R"({"request":"verify"})"
                                                       "\n"});
  ASSERT_EQ(lines.size(), 3U) << lines[0];
  ExpectErrorLine(lines[0], "not_yours");
  ExpectErrorLine(lines[1], "busy");
  ExpectErrorLine(lines[2], "busy");
  // Still pending: root's own cancel ends it.
  ASSERT_TRUE(owner->Write(R"({"request":"cancel"})"
                           "\n",
                           kContractWait));
  std::vector<std::string> replies;
  for (int index = 0; index < 3; ++index) {
    const RawRead read = owner->Read(kContractWait);
    ASSERT_EQ(read.kind, RawRead::Kind::LINE);
    replies.push_back(Parsed(read.line).value("reply", "") + " " +
                      Parsed(read.line).value("status", Parsed(read.line).value("event", "")));
  }
  std::sort(replies.begin(), replies.end());
  EXPECT_EQ(replies, (std::vector<std::string>{" identifying", "cancel ", "identify F_CANCELED"}));
}

TEST_P(ContractAsAnotherAccount, RootMayCancelAnotherAccountsIdentification) {
  Start();
  auto member = std::async(std::launch::async, [this] {
    return FirstLinesAs(kMember, Endpoint(),
                        {R"({"request":"identify"})"
                         "\n"},
                        2);
  });
  ASSERT_TRUE(machine.WaitForPendingIdentify(kContractWait));
  const auto root = Served();
  ASSERT_TRUE(root->Write(R"({"request":"cancel"})"
                          "\n",
                          kContractWait));
  EXPECT_EQ(Parsed(root->Read(kContractWait).line).dump(),
            json({{"reply", "cancel"}, {"cancelled", true}}).dump());
  const std::vector<std::string> lines = member.get();
  ASSERT_EQ(lines.size(), 2U) << lines[0];
  EXPECT_EQ(Parsed(lines[0]).value("event", ""), "identifying") << lines[0];
  json reply = Parsed(lines[1]);
  reply.erase("elapsed_ms");
  EXPECT_EQ(reply.dump(),
            json({{"reply", "identify"}, {"status", "F_CANCELED"}, {"value", -5}}).dump());
}

TEST_P(ContractAsAnotherAccount, OneAccountHoldsAtMostItsQuotaAndRootHasNone) {
  service::ServerOptions options;
  options.maxConnectionsPerAccount = 2;
  Start(options);
  const std::vector<std::string> lines =
      FirstLinesAs(kMember, Endpoint(), {kHelloLine, kHelloLine, kHelloLine});
  ASSERT_EQ(lines.size(), 3U) << lines[0];
  EXPECT_EQ(Parsed(lines[0]).value("reply", json()), "hello");
  EXPECT_EQ(Parsed(lines[1]).value("reply", json()), "hello");
  ExpectErrorLine(lines[2], "too_many_clients");
  const auto first = Served();
  const auto second = Served();
  const auto third = Served();
}

INSTANTIATE_TEST_SUITE_P(Unix, ContractAsAnotherAccount, ::testing::Values(kUnixSocket),
                         [](const ::testing::TestParamInfo<ContractTransport>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace Biometrics::testing
