// The named pipe's server and client on a machine as Windows has it, through the strict fake of
// their calls (StrictPipeSystem.h) over Wine's real pipes: an ordinary user's client and the
// LocalSystem service, squatters, accounts, sessions, and the order of read and impersonation.
#include "StrictPipeSystem.h"

#include "service/windows/NamedPipe.h"
#include "service/windows/PipeAccess.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <ostream>
#include <string>

namespace Biometrics::testing {
namespace {

using namespace std::chrono_literals;
using service::Connection;
using service::ReadStatus;

constexpr DWORD kServiceId = 700;     // the Biometrics service, as LocalSystem
constexpr DWORD kUserId = 2000;       // a standard user's program at the console
constexpr DWORD kOwnServerId = 2500;  // another program of that user
constexpr DWORD kSquatterId = 3000;   // another standard user's program
constexpr DWORD kSystemId = 800;      // a LocalSystem process that is not the service
constexpr DWORD kAdminId = 4000;      // an Administrator's program, in another session

constexpr const char* kUserSid = "S-1-5-21-1-2-3-1001";
constexpr const char* kOtherSid = "S-1-5-21-1-2-3-1002";
constexpr const char* kAdminSid = "S-1-5-21-1-2-3-500";
constexpr const char* kGreeting = R"({"request":"hello","version":1})";

// The service runs with the privileges it is installed with, which leave out SE_DEBUG_NAME.
const FakeAccount kServiceAccount{"S-1-5-18", 0, true, false, false, false};
const FakeAccount kStandardUser{kUserSid, 1, false, true, false, false};
const FakeAccount kOtherUser{kOtherSid, 1, false, true, false, false};
const FakeAccount kAdministrator{kAdminSid, 2, true, true, false, false};

std::string PipeName(const std::string& test) {
  return R"(\\.\pipe\biometrics-strict-)" + test + "-" + std::to_string(GetCurrentProcessId());
}

std::string TestName() {
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = std::string(info->test_suite_name()) + "-" + info->name();
  for (char& c : name) {
    c = c == '/' ? '-' : c;
  }
  return name;
}

// A fresh machine: the service running as LocalSystem in process 700, a standard user's program
// at the console (session 1); every object the fake hands out is closed by the end.
class StrictPipe : public ::testing::Test {
 protected:
  StrictPipe() {
    machine.AddProcess(kServiceId, kServiceAccount);
    machine.AddProcess(kUserId, kStandardUser);
    machine.AddProcess(kOwnServerId, kStandardUser);
    machine.AddProcess(kSquatterId, kOtherUser);
    machine.AddProcess(kSystemId, FakeAccount{"S-1-5-18", 0, true, false, false, true});
    machine.AddProcess(kAdminId, kAdministrator);
    machine.SetService(FakeService{true, SERVICE_RUNNING, kServiceId, L"LocalSystem"});
    machine.SetConsoleSession(1);
  }
  ~StrictPipe() override { EXPECT_EQ(machine.OpenObjects(), 0U); }
  StrictPipe(const StrictPipe&) = delete;
  StrictPipe& operator=(const StrictPipe&) = delete;
  StrictPipe(StrictPipe&&) = delete;
  StrictPipe& operator=(StrictPipe&&) = delete;

  StrictMachine machine;
  StrictPipeSystem service{machine, kServiceId};
  StrictPipeSystem user{machine, kUserId};
  const std::string name = PipeName(TestName());
};

// A client of `client` connected through `listener`, having sent its first line, and the
// server's end of it; the client is null, with the reason in `error`, when it refused the server.
struct Session {
  Session(service::Listener& listener, service::PipeSystem& client, const std::string& name) {
    auto accepted = std::async(std::launch::async, [&listener] { return listener.Accept(); });
    this->client = service::ConnectToPipe(name, client, &error);
    if (!this->client || !this->client->WriteLine(kGreeting, 5s)) {
      listener.Close();
    }
    if (accepted.wait_for(60s) != std::future_status::ready) {
      listener.Close();
      ADD_FAILURE() << "the listener handed out no connection";
    }
    server = accepted.get();
  }

  std::unique_ptr<Connection> client;
  std::unique_ptr<Connection> server;
  std::string error;
};

// --- Whom the client trusts ---------------------------------------------------------------------

TEST_F(StrictPipe, AnOrdinaryUsersClientTrustsTheLocalSystemServiceWithoutItsToken) {
  const auto listener = service::ListenOnPipe(name, service);
  const Session session(*listener, user, name);
  ASSERT_NE(session.client, nullptr) << session.error;
  EXPECT_EQ(session.client->Peer().description, "the service (pid 700)");
  ASSERT_NE(session.server, nullptr);
  EXPECT_TRUE(session.server->Peer().admitted) << session.server->Peer().refusal;
  // The service manager said who serves: the service's token was never asked for.
  for (const std::string& entry : machine.Journal()) {
    EXPECT_NE(entry.rfind("2000 OpenProcess", 0), 0U) << entry;
  }
  EXPECT_TRUE(machine.Journaled("2000 QueryServiceStatusEx 1"));
  EXPECT_TRUE(machine.Journaled("2000 QueryServiceConfigW 1"));
}

struct SquatterRow {
  const char* name;
  FakeService service;
  std::string expected;
};

void PrintTo(const SquatterRow& row, std::ostream* out) { *out << row.name; }

class Squatter : public StrictPipe, public ::testing::WithParamInterface<SquatterRow> {};

std::string Posing(const std::string& service) {
  return "the pipe is served by process 3000 (its account cannot be read: OpenProcessToken: " +
         service::SystemMessage(ERROR_ACCESS_DENIED) +
         "), which is neither the Biometrics service (" + service +
         ") nor of this program's own account (S-1-5-21-1-2-3-1001): another program may be "
         "posing as the service";
}

// Another user made a pipe of the name while the service does not serve it.
TEST_P(Squatter, IsRefusedWithWhatTheServiceManagerSaid) {
  machine.SetService(GetParam().service);
  StrictPipeSystem squatter(machine, kSquatterId);
  const auto listener = service::ListenOnPipe(name, squatter);
  const Session session(*listener, user, name);
  EXPECT_EQ(session.client, nullptr);
  EXPECT_EQ(session.error, "connect " + name + ": " + GetParam().expected);
  // The only token read was the client's attempt at the squatter's, which Windows refuses.
  EXPECT_TRUE(machine.Journaled("2000 OpenProcessToken 0 5"));
}

INSTANTIATE_TEST_SUITE_P(
    Rows, Squatter,
    ::testing::Values(SquatterRow{"WhileTheServiceIsStopped",
                                  {true, SERVICE_STOPPED, 0, L"LocalSystem"},
                                  Posing("not running")},
                      SquatterRow{"WhileTheServiceIsNotInstalled",
                                  {false, SERVICE_STOPPED, 0, L"LocalSystem"},
                                  Posing("not installed")},
                      SquatterRow{"WhileTheServiceRunsInAnotherProcess",
                                  {true, SERVICE_RUNNING, kServiceId, L"LocalSystem"},
                                  Posing("running in process 700 as LocalSystem")},
                      SquatterRow{
                          "AsAServiceOfAnotherAccount",
                          {true, SERVICE_RUNNING, kSquatterId, L"NT AUTHORITY\\LocalService"},
                          Posing("running in process 3000 as NT AUTHORITY\\LocalService")}),
    [](const ::testing::TestParamInfo<SquatterRow>& info) { return info.param.name; });

struct ServerAccountRow {
  const char* name;
  DWORD server;       // the process that serves the pipe
  bool debugClient;   // the client has SE_DEBUG_NAME, so it may read any account's token
  std::string error;  // empty: trusted
};

void PrintTo(const ServerAccountRow& row, std::ostream* out) { *out << row.name; }

class ServerAccount : public StrictPipe, public ::testing::WithParamInterface<ServerAccountRow> {};

// With the service stopped, the rule decides by the server's account, read from its token, and the
// client's own.
TEST_P(ServerAccount, DecidesByTheServersAndTheClientsOwnAccounts) {
  machine.SetService(FakeService{true, SERVICE_STOPPED, 0, L"LocalSystem"});
  FakeAccount client = kStandardUser;
  client.debugPrivilege = GetParam().debugClient;
  machine.AddProcess(kUserId, client);
  StrictPipeSystem server(machine, GetParam().server);
  const auto listener = service::ListenOnPipe(name, server);
  const Session session(*listener, user, name);
  if (GetParam().error.empty()) {
    EXPECT_NE(session.client, nullptr) << session.error;
  } else {
    EXPECT_EQ(session.client, nullptr);
    EXPECT_EQ(session.error, "connect " + name + ": " + GetParam().error);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, ServerAccount,
    ::testing::Values(
        ServerAccountRow{"TheClientsOwnAccount", kOwnServerId, false, ""},
        ServerAccountRow{"SystemReadWithTheDebugPrivilege", kSystemId, true, ""},
        ServerAccountRow{"AnotherUserReadWithTheDebugPrivilege", kSquatterId, true,
                         "the pipe is served by process 3000 (S-1-5-21-1-2-3-1002), which is "
                         "neither the Biometrics service (not running) nor of this program's "
                         "own account (S-1-5-21-1-2-3-1001): another program may be posing as "
                         "the service"},
        ServerAccountRow{"AnAdministratorReadWithTheDebugPrivilege", kAdminId, true,
                         "the pipe is served by process 4000 (S-1-5-21-1-2-3-500), which is "
                         "neither the Biometrics service (not running) nor of this program's "
                         "own account (S-1-5-21-1-2-3-1001): another program may be posing as "
                         "the service"}),
    [](const ::testing::TestParamInfo<ServerAccountRow>& info) { return info.param.name; });

// The service stops, and another process takes its pipe's server's process id, between the
// client's reads: the service manager's second answer gives it away.
TEST_F(StrictPipe, DoesNotTrustAServiceThatChangedBetweenTheReads) {
  const auto listener = service::ListenOnPipe(name, service);
  machine.AfterServerProcessIdRead([this] {
    machine.SetService(FakeService{true, SERVICE_STOPPED, 0, L"LocalSystem"});
  });
  const Session session(*listener, user, name);
  EXPECT_EQ(session.client, nullptr);
  EXPECT_EQ(session.error,
            "connect " + name +
                ": the pipe is served by process 700 (its account cannot be read: "
                "OpenProcessToken: " +
                service::SystemMessage(ERROR_ACCESS_DENIED) +
                "), which is neither the Biometrics service (it changed while it was checked: "
                "running in process 700 as LocalSystem, then not running) nor of this "
                "program's own account (S-1-5-21-1-2-3-1001): another program may be posing as "
                "the service");
}

struct NobodyRow {
  const char* name;
  FakeService service;
  std::string expected;
};

void PrintTo(const NobodyRow& row, std::ostream* out) { *out << row.name; }

class Nobody : public StrictPipe, public ::testing::WithParamInterface<NobodyRow> {};

TEST_P(Nobody, ServesThePipeAndTheClientIsToldWhatToDo) {
  machine.SetService(GetParam().service);
  std::string error;
  EXPECT_EQ(service::ConnectToPipe(name, user, &error), nullptr);
  EXPECT_EQ(error, "connect " + name + ": " + GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, Nobody,
    ::testing::Values(
        NobodyRow{"TheServiceIsStopped",
                  {true, SERVICE_STOPPED, 0, L"LocalSystem"},
                  "the biometrics service is not running (start it: biometrics service start)"},
        NobodyRow{"TheServiceIsNotInstalled",
                  {false, SERVICE_STOPPED, 0, L"LocalSystem"},
                  "the biometrics service is not installed (install it from an elevated "
                  "prompt: biometrics service install)"},
        NobodyRow{"TheServiceIsStarting",
                  {true, SERVICE_START_PENDING, kServiceId, L"LocalSystem"},
                  "the biometrics service is starting; try again in a moment"},
        NobodyRow{"TheServiceRunsOnAnotherPipe",
                  {true, SERVICE_RUNNING, kServiceId, L"LocalSystem"},
                  service::SystemMessage(ERROR_FILE_NOT_FOUND)}),
    [](const ::testing::TestParamInfo<NobodyRow>& info) { return info.param.name; });

// --- Who the server lets in ----------------------------------------------------------------------

TEST_F(StrictPipe, ImpersonatesTheClientOnlyAfterReadingFromIt) {
  const auto listener = service::ListenOnPipe(name, service);
  const Session session(*listener, user, name);
  ASSERT_NE(session.server, nullptr);
  const service::PeerIdentity& peer = session.server->Peer();
  EXPECT_TRUE(peer.admitted) << peer.refusal;
  EXPECT_EQ(peer.sid, kUserSid);
  EXPECT_EQ(peer.description, std::string(kUserSid) + " in session 1 (pid 2000)");
  EXPECT_TRUE(machine.Journaled("700 ImpersonateNamedPipeClient 1"));
  EXPECT_FALSE(machine.Journaled("700 ImpersonateNamedPipeClient 0 1368"));
  // What was read before the impersonation is the connection's first line.
  std::string line;
  ASSERT_EQ(session.server->ReadLine(&line, 100, 5s), ReadStatus::LINE);
  EXPECT_EQ(line, kGreeting);
}

// A server that may read any process's token (SE_DEBUG_NAME) still does not go by the client's
// process id, which another process may have taken by then.
TEST_F(StrictPipe, RefusesAClientItCannotImpersonateWithoutLookingAtItsProcess) {
  machine.AddProcess(kServiceId, FakeAccount{"S-1-5-18", 0, true, false, false, true});
  machine.FailNext("ImpersonateNamedPipeClient", ERROR_ACCESS_DENIED);
  const auto listener = service::ListenOnPipe(name, service);
  const Session session(*listener, user, name);
  ASSERT_NE(session.server, nullptr);
  EXPECT_FALSE(session.server->Peer().admitted);
  EXPECT_EQ(session.server->Peer().refusal,
            "the client cannot be impersonated, so who it is is unknown: " +
                service::SystemMessage(ERROR_ACCESS_DENIED));
  EXPECT_EQ(session.server->Peer().description, "pid 2000");
  for (const std::string& entry : machine.Journal()) {
    EXPECT_NE(entry.rfind("700 OpenProcess", 0), 0U) << entry;
  }
}

struct ClientRow {
  const char* name;
  FakeAccount account;
  bool admitted;
  bool privileged;
  std::string refusal;
};

void PrintTo(const ClientRow& row, std::ostream* out) { *out << row.name; }

class ClientAccount : public StrictPipe, public ::testing::WithParamInterface<ClientRow> {};

constexpr DWORD kClientId = 5000;

TEST_P(ClientAccount, IsReadFromTheClientsToken) {
  machine.AddProcess(kClientId, GetParam().account);
  StrictPipeSystem client(machine, kClientId);
  const auto listener = service::ListenOnPipe(name, service);
  const Session session(*listener, client, name);
  ASSERT_NE(session.server, nullptr) << session.error;
  const service::PeerIdentity& peer = session.server->Peer();
  EXPECT_EQ(peer.admitted, GetParam().admitted);
  EXPECT_EQ(peer.privileged, GetParam().privileged);
  EXPECT_EQ(peer.refusal, GetParam().refusal);
  EXPECT_EQ(peer.sid, GetParam().account.sid);
  EXPECT_EQ(peer.id, GetParam().account.sid);
  EXPECT_EQ(peer.description, GetParam().account.sid + " in session " +
                                  std::to_string(GetParam().account.session) + " (pid 5000)");
}

INSTANTIATE_TEST_SUITE_P(
    Rows, ClientAccount,
    ::testing::Values(ClientRow{"AStandardUserAtTheConsole", kStandardUser, true, false, ""},
                      ClientRow{"AnAdministratorInAnotherSession", kAdministrator, true, true, ""},
                      ClientRow{
                          "AStandardUserInAnotherSession",
                          FakeAccount{kOtherSid, 2, false, true, false, false}, false, false,
                          "an interactive user may use the service only from the console's session "
                          "(1); S-1-5-21-1-2-3-1002 is in session 2"}),
    [](const ::testing::TestParamInfo<ClientRow>& info) { return info.param.name; });

TEST_F(StrictPipe, RefusesAClientThatLostTheConsoleAtItsNextRequest) {
  StrictPipeSystem admin(machine, kAdminId);
  const auto listener = service::ListenOnPipe(name, service);
  const Session standard(*listener, user, name);
  const Session privileged(*listener, admin, name);
  ASSERT_TRUE(standard.server && privileged.server);
  ASSERT_TRUE(standard.server->Peer().admitted);
  std::string refusal;
  EXPECT_TRUE(standard.server->Readmit(&refusal));
  machine.SetConsoleSession(2);
  EXPECT_FALSE(standard.server->Readmit(&refusal));
  EXPECT_EQ(refusal,
            "an interactive user may use the service only from the console's session (2); "
            "S-1-5-21-1-2-3-1001 is in session 1");
  refusal.clear();
  EXPECT_TRUE(privileged.server->Readmit(&refusal));
  EXPECT_EQ(refusal, "");
  machine.SetConsoleSession(service::kNoConsoleSession);
  EXPECT_FALSE(standard.server->Readmit(&refusal));
  EXPECT_EQ(refusal,
            "no session is attached to the console, and an interactive user may use the service "
            "only from the console's session");
}

TEST_F(StrictPipe, EndsTheProcessWhenItCannotStopImpersonating) {
  EXPECT_EXIT(
      {
        machine.FailNext("RevertToSelf", ERROR_INVALID_HANDLE);
        const auto listener = service::ListenOnPipe(name, service);
        const Session session(*listener, user, name);
      },
      ::testing::ExitedWithCode(service::kRevertFailedExitCode), "");
}

// --- The pipe as its flags and security descriptor make it ---------------------------------------

TEST_F(StrictPipe, LetsNoOtherProcessServeAnInstanceOfThePipe) {
  const auto listener = service::ListenOnPipe(name, service);
  try {
    static_cast<void>(service::ListenOnPipe(name, service));
    ADD_FAILURE() << "a second first instance was made";
  } catch (const std::runtime_error& error) {
    EXPECT_EQ(std::string(error.what()),
              "cannot create the pipe " + name + ": another process serves it already");
  }
  // Nor another instance: the descriptor grants interactive users no FILE_CREATE_PIPE_INSTANCE.
  const std::wstring wide(name.begin(), name.end());
  EXPECT_EQ(user.CreateNamedPipeW(wide.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE,
                                  PIPE_UNLIMITED_INSTANCES, 0, 0, 0, nullptr),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
}

TEST_F(StrictPipe, OpensThePipeToReadAndWriteOnlyAndFromThisMachineOnly) {
  const auto listener = service::ListenOnPipe(name, service);
  const std::wstring wide(name.begin(), name.end());
  // GENERIC_WRITE holds FILE_APPEND_DATA, which on a pipe is FILE_CREATE_PIPE_INSTANCE.
  EXPECT_EQ(user.CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                             FILE_FLAG_OVERLAPPED, nullptr),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  const Session session(*listener, user, name);
  EXPECT_NE(session.client, nullptr) << session.error;
  // An Administrator from another machine: the descriptor would let the account in.
  FakeAccount remote = kAdministrator;
  remote.interactive = false;
  remote.network = true;
  machine.AddProcess(kClientId, remote);
  StrictPipeSystem fromAfar(machine, kClientId);
  std::string error;
  EXPECT_EQ(service::ConnectToPipe(name, fromAfar, &error), nullptr);
  EXPECT_EQ(error, "connect " + name + ": " + service::SystemMessage(ERROR_ACCESS_DENIED));
  // An account that is neither interactive nor an Administrator, such as a service's.
  machine.AddProcess(kClientId, FakeAccount{kOtherSid, 0, false, false, false, false});
  StrictPipeSystem serviceAccount(machine, kClientId);
  EXPECT_EQ(service::ConnectToPipe(name, serviceAccount, &error), nullptr);
  EXPECT_EQ(error, "connect " + name + ": " + service::SystemMessage(ERROR_ACCESS_DENIED));
}

}  // namespace
}  // namespace Biometrics::testing
