// The service's named-pipe transport under Wine: who the pipe admits and whom a client trusts to
// serve it (the rules as tables, and the security descriptor as the system reads it back), and
// lines both ways through a real pipe. Wine runs every process as one user, an Administrator, in
// session 1, and does not enforce a pipe's security descriptor: what the rows below that connect
// show of the peer holds under Wine only.
#include "service/windows/NamedPipe.h"
#include "service/windows/PipeAccess.h"
#include "service/windows/Win32Guards.h"

#include <gtest/gtest.h>

#include <aclapi.h>
#include <sddl.h>

#include <chrono>
#include <future>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace Biometrics::testing {
namespace {

using namespace std::chrono_literals;
using service::Connection;
using service::LocalMemory;
using service::PipeAdmission;
using service::PipeClient;
using service::ReadStatus;

// --- Who is admitted -----------------------------------------------------------------------------

constexpr const char* kUser = "S-1-5-21-1-2-3-1001";

struct AdmissionRow {
  const char* name;
  PipeClient client;
  PipeAdmission expected;
};

void PrintTo(const AdmissionRow& row, std::ostream* out) { *out << row.name; }

class PipeAdmissionRule : public ::testing::TestWithParam<AdmissionRow> {};

TEST_P(PipeAdmissionRule, AdmitsByAccountAndSession) {
  const PipeAdmission admission = service::AdmitPipeClient(GetParam().client);
  EXPECT_EQ(admission.admitted, GetParam().expected.admitted);
  EXPECT_EQ(admission.privileged, GetParam().expected.privileged);
  EXPECT_EQ(admission.refusal, GetParam().expected.refusal);
}

PipeClient Client(bool system, bool administrator, bool interactive, std::uint32_t session,
                  std::uint32_t console) {
  return PipeClient{
      system ? "S-1-5-18" : kUser, system, administrator, interactive, session, console};
}

INSTANTIATE_TEST_SUITE_P(
    Rows, PipeAdmissionRule,
    ::testing::Values(
        AdmissionRow{"SystemFromSessionZero", Client(true, false, false, 0, 1), {true, true, ""}},
        AdmissionRow{
            "AdministratorFromAnotherSession", Client(false, true, true, 2, 1), {true, true, ""}},
        AdmissionRow{"AdministratorWithoutConsole",
                     Client(false, true, false, 3, service::kNoConsoleSession),
                     {true, true, ""}},
        AdmissionRow{
            "InteractiveUserAtTheConsole", Client(false, false, true, 1, 1), {true, false, ""}},
        AdmissionRow{"InteractiveUserInAnotherSession",
                     Client(false, false, true, 2, 1),
                     {false, false,
                      "an interactive user may use the service only from the console's session "
                      "(1); S-1-5-21-1-2-3-1001 is in session 2"}},
        AdmissionRow{"InteractiveUserWhileNoSessionHasTheConsole",
                     Client(false, false, true, 1, service::kNoConsoleSession),
                     {false, false,
                      "no session is attached to the console, and an interactive user may use "
                      "the service only from the console's session"}},
        AdmissionRow{"NetworkOrServiceAccountAtTheConsoleSession",
                     Client(false, false, false, 1, 1),
                     {false, false,
                      "only SYSTEM, Administrators and interactive users may use the service; "
                      "S-1-5-21-1-2-3-1001 is none of them"}}),
    [](const ::testing::TestParamInfo<AdmissionRow>& info) { return info.param.name; });

// --- Whom the client trusts to serve the pipe ---------------------------------------------------

struct ServerRow {
  const char* name;
  service::PipeServer server;
  service::PipeServerAdmission expected;
};

void PrintTo(const ServerRow& row, std::ostream* out) { *out << row.name; }

class PipeServerRule : public ::testing::TestWithParam<ServerRow> {};

TEST_P(PipeServerRule, TrustsTheLocalSystemServiceSystemAndTheClientsOwnAccountOnly) {
  const service::PipeServerAdmission admission = service::AdmitPipeServer(GetParam().server, kUser);
  EXPECT_EQ(admission.admitted, GetParam().expected.admitted);
  EXPECT_EQ(admission.refusal, GetParam().expected.refusal);
}

service::ServiceRecord Service(std::uint32_t state, std::uint32_t processId,
                               const char* account = "LocalSystem") {
  return {true, "", true, state, processId, account};
}

const service::ServiceRecord kNotInstalled{true, "", false, 0, 0, ""};
const service::ServiceRecord kUnknown{false, "OpenSCManager: Access is denied. (5)", false, 0, 0,
                                      ""};
constexpr const char* kDenied = "OpenProcessToken: Access is denied. (5)";

service::PipeServer Server(std::uint32_t processId, service::ServiceRecord before,
                           service::ServiceRecord after, std::string sid = "",
                           std::string problem = kDenied) {
  return {processId, std::move(before), std::move(after), std::move(sid),
          sid.empty() ? std::move(problem) : std::string()};
}

std::string Posing(const std::string& server, const std::string& service) {
  return "the pipe is served by " + server + ", which is neither the Biometrics service (" +
         service +
         ") nor of this program's own account (S-1-5-21-1-2-3-1001): another program may be "
         "posing as the service";
}

INSTANTIATE_TEST_SUITE_P(
    Rows, PipeServerRule,
    ::testing::Values(
        ServerRow{"TheRunningService",
                  Server(700, Service(SERVICE_RUNNING, 700), Service(SERVICE_RUNNING, 700)),
                  {true, ""}},
        ServerRow{"TheServiceByAnotherSpellingOfItsAccount",
                  Server(700, Service(SERVICE_RUNNING, 700, ".\\localsystem"),
                         Service(SERVICE_RUNNING, 700, "LOCALSYSTEM")),
                  {true, ""}},
        ServerRow{"SystemThatIsNotTheService",
                  Server(800, Service(SERVICE_STOPPED, 0), Service(SERVICE_STOPPED, 0), "S-1-5-18"),
                  {true, ""}},
        ServerRow{
            "TheClientsOwnAccount", Server(2500, kNotInstalled, kNotInstalled, kUser), {true, ""}},
        ServerRow{"AnotherUserWhileTheServiceIsStopped",
                  Server(3000, Service(SERVICE_STOPPED, 0), Service(SERVICE_STOPPED, 0),
                         "S-1-5-21-1-2-3-1002"),
                  {false, Posing("process 3000 (S-1-5-21-1-2-3-1002)", "not running")}},
        ServerRow{"AnAccountThatCannotBeReadWhileTheServiceRunsElsewhere",
                  Server(3000, Service(SERVICE_RUNNING, 700), Service(SERVICE_RUNNING, 700)),
                  {false,
                   Posing("process 3000 (its account cannot be read: " + std::string(kDenied) + ")",
                          "running in process 700 as LocalSystem")}},
        ServerRow{
            "TheServiceUnderAnotherAccount",
            Server(700, Service(SERVICE_RUNNING, 700, "NT AUTHORITY\\LocalService"),
                   Service(SERVICE_RUNNING, 700, "NT AUTHORITY\\LocalService")),
            {false, Posing("process 700 (its account cannot be read: " + std::string(kDenied) + ")",
                           "running in process 700 as NT AUTHORITY\\LocalService")}},
        ServerRow{
            "AServiceThatStoppedBetweenTheReads",
            Server(700, Service(SERVICE_RUNNING, 700), Service(SERVICE_STOPPED, 0)),
            {false, Posing("process 700 (its account cannot be read: " + std::string(kDenied) + ")",
                           "it changed while it was checked: running in process 700 as "
                           "LocalSystem, then not running")}},
        ServerRow{
            "AProcessIdThatTheServiceTookBetweenTheReads",
            Server(700, Service(SERVICE_STOPPED, 0), Service(SERVICE_RUNNING, 700)),
            {false, Posing("process 700 (its account cannot be read: " + std::string(kDenied) + ")",
                           "it changed while it was checked: not running, then running in "
                           "process 700 as LocalSystem")}},
        ServerRow{
            "AServiceManagerThatDoesNotAnswer",
            Server(700, kUnknown, kUnknown),
            {false, Posing("process 700 (its account cannot be read: " + std::string(kDenied) + ")",
                           "the service manager could not be asked: OpenSCManager: Access "
                           "is denied. (5)")}},
        ServerRow{"AnAdministratorThatIsNotSystem",
                  Server(900, kNotInstalled, kNotInstalled, "S-1-5-21-1-2-3-500"),
                  {false, Posing("process 900 (S-1-5-21-1-2-3-500)", "not installed")}}),
    [](const ::testing::TestParamInfo<ServerRow>& info) { return info.param.name; });

// --- The security descriptor ---------------------------------------------------------------------

struct Entry {
  WELL_KNOWN_SID_TYPE who;
  ACCESS_MASK access;
};

// The DACL's allow entries, in order, each matched to the well-known SID it names. An object's
// own DACL holds the generic rights mapped to the object's specific ones, so only a descriptor
// that is not yet an object's is compared by its masks.
void ExpectAllowed(PACL dacl, const std::vector<Entry>& expected, bool masks) {
  ASSERT_NE(dacl, nullptr);
  ACL_SIZE_INFORMATION size{};
  ASSERT_TRUE(GetAclInformation(dacl, &size, sizeof(size), AclSizeInformation));
  ASSERT_EQ(size.AceCount, expected.size());
  for (DWORD index = 0; index < size.AceCount; ++index) {
    SCOPED_TRACE("entry " + std::to_string(index));
    void* ace = nullptr;
    ASSERT_TRUE(GetAce(dacl, index, &ace));
    auto* const allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    EXPECT_EQ(allowed->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
    if (masks) {
      EXPECT_EQ(allowed->Mask, expected[index].access);
    }
    EXPECT_TRUE(IsWellKnownSid(&allowed->SidStart, expected[index].who));
  }
}

// Read and write, and not FILE_CREATE_PIPE_INSTANCE (FILE_APPEND_DATA): a user who could create
// an instance could serve it to other clients.
constexpr ACCESS_MASK kUserAccess = (FILE_GENERIC_READ | FILE_GENERIC_WRITE) & ~FILE_APPEND_DATA;
static_assert((kUserAccess & FILE_CREATE_PIPE_INSTANCE) == 0);

const std::vector<Entry> kExpectedEntries{{WinLocalSystemSid, GENERIC_ALL},
                                          {WinBuiltinAdministratorsSid, GENERIC_ALL},
                                          {WinInteractiveSid, kUserAccess}};

TEST(PipeSecurity, AdmitsSystemAdministratorsAndInteractiveUsersOnlyAndInheritsNothing) {
  const LocalMemory descriptor = service::PipeSecurityDescriptor();
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  ASSERT_TRUE(GetSecurityDescriptorControl(descriptor.get(), &control, &revision));
  EXPECT_NE(control & SE_DACL_PROTECTED, 0);
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  PACL dacl = nullptr;
  ASSERT_TRUE(GetSecurityDescriptorDacl(descriptor.get(), &present, &dacl, &defaulted));
  EXPECT_TRUE(present);
  ExpectAllowed(dacl, kExpectedEntries, true);
}

// --- Lines through a pipe ------------------------------------------------------------------------

std::string UniquePipe(const char* test) {
  return std::string(R"(\\.\pipe\biometrics-test-)") + test + "-" +
         std::to_string(GetCurrentProcessId());
}

constexpr const char* kGreeting = "{\"request\":\"hello\",\"version\":1}";

// A listener and one client connected to it, which has sent its first line, as clients do: the
// listener hands out a connection once it has heard from the client.
struct Connected {
  explicit Connected(const std::string& name,
                     std::chrono::milliseconds firstBytesWait = service::kFirstBytesWait)
      : listener(service::ListenOnPipe(name, service::PipeSystem::Real(), firstBytesWait)) {
    auto accepted = std::async(std::launch::async, [this] { return listener->Accept(); });
    std::string error;
    client = service::ConnectToService(name, &error);
    EXPECT_NE(client, nullptr) << error;
    if (!client || !client->WriteLine(kGreeting, 5s)) {
      listener->Close();
    }
    server = accepted.get();
    EXPECT_NE(server, nullptr);
    std::string line;
    if (server) {
      EXPECT_EQ(server->ReadLine(&line, 100, 5s), ReadStatus::LINE);
      EXPECT_EQ(line, kGreeting);
    }
  }

  std::unique_ptr<service::Listener> listener;
  std::unique_ptr<Connection> client;
  std::unique_ptr<Connection> server;
};

TEST(NamedPipe, CarriesLinesBothWaysAndKeepsWhatFollowsALine) {
  const Connected pipe(UniquePipe("lines"));
  ASSERT_TRUE(pipe.client && pipe.server);
  ASSERT_TRUE(pipe.client->WriteLine("{\"request\":\"hello\"}\n{\"request\":\"units\"}", 5s));
  std::string line;
  ASSERT_EQ(pipe.server->ReadLine(&line, 100, 5s), ReadStatus::LINE);
  EXPECT_EQ(line, "{\"request\":\"hello\"}");
  ASSERT_EQ(pipe.server->ReadLine(&line, 100, 5s), ReadStatus::LINE);
  EXPECT_EQ(line, "{\"request\":\"units\"}");
  // A reply larger than one read, and than the pipe's buffer.
  const std::string reply(200 * 1024, 'x');
  auto written = std::async(std::launch::async, [&] { return pipe.server->WriteLine(reply, 5s); });
  ASSERT_EQ(pipe.client->ReadLine(&line, reply.size(), 5s), ReadStatus::LINE);
  EXPECT_TRUE(written.get());
  EXPECT_EQ(line, reply);
}

TEST(NamedPipe, TellsALineTooLongATimeOutAndAClientThatWentAway) {
  Connected pipe(UniquePipe("limits"));
  ASSERT_TRUE(pipe.client && pipe.server);
  std::string line;
  ASSERT_TRUE(pipe.client->WriteLine("", 1s));  // an empty line is a line
  EXPECT_EQ(pipe.server->ReadLine(&line, 4, 1s), ReadStatus::LINE);
  EXPECT_EQ(line, "");
  ASSERT_TRUE(pipe.client->WriteLine("12345", 1s));
  EXPECT_EQ(pipe.server->ReadLine(&line, 4, 1s), ReadStatus::TOO_LONG);

  Connected quiet(UniquePipe("quiet"));
  ASSERT_TRUE(quiet.client && quiet.server);
  EXPECT_EQ(quiet.server->ReadLine(&line, 100, 50ms), ReadStatus::TIMED_OUT);
  quiet.client.reset();
  EXPECT_EQ(quiet.server->ReadLine(&line, 100, 5s), ReadStatus::CLOSED);
  EXPECT_FALSE(quiet.server->WriteLine("late", 1s));
}

TEST(NamedPipe, CloseEndsABlockedReadAndAcceptFromAnotherThread) {
  Connected pipe(UniquePipe("close"));
  ASSERT_TRUE(pipe.client && pipe.server);
  auto reading = std::async(std::launch::async, [&] {
    std::string line;
    return pipe.server->ReadLine(&line, 100, 60s);
  });
  std::this_thread::sleep_for(50ms);  // let the read block; the result is the same if it has not
  pipe.server->Close();
  EXPECT_EQ(reading.get(), ReadStatus::CLOSED);

  auto accepting = std::async(std::launch::async, [&] { return pipe.listener->Accept(); });
  pipe.listener->Close();
  EXPECT_EQ(accepting.get(), nullptr);
}

// Wine's ntdll exports its version; Windows' does not.
bool UnderWine() {
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// Not verified under Wine, which does not honour FILE_FLAG_FIRST_PIPE_INSTANCE.
TEST(NamedPipe, RefusesANameAnotherListenerHolds) {
  if (UnderWine()) {
    GTEST_SKIP() << "Wine lets a second process create the first instance of a pipe";
  }
  const std::string name = UniquePipe("taken");
  const std::unique_ptr<service::Listener> first = service::ListenOnPipe(name);
  try {
    static_cast<void>(service::ListenOnPipe(name));
    ADD_FAILURE() << "a second listener was made";
  } catch (const std::runtime_error& error) {
    EXPECT_EQ(std::string(error.what()),
              "cannot create the pipe " + name + ": another process serves it already");
  }
}

// Under Wine only: every process is the one Administrator, in session 1.
TEST(NamedPipe, ReadsTheClientsAccountFromItsToken) {
  const Connected pipe(UniquePipe("peer"));
  ASSERT_TRUE(pipe.client && pipe.server);
  const service::PeerIdentity& peer = pipe.server->Peer();

  HANDLE process = nullptr;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY | TOKEN_DUPLICATE, &process));
  const service::UniqueHandle processToken(process);
  HANDLE duplicate = nullptr;
  ASSERT_TRUE(DuplicateToken(processToken.get(), SecurityIdentification, &duplicate));
  const service::UniqueHandle ownToken(duplicate);
  PipeClient own;
  std::string problem;
  ASSERT_TRUE(
      service::ReadPipeClient(service::PipeSystem::Real(), ownToken.get(), 1, &own, &problem))
      << problem;

  EXPECT_EQ(peer.id, own.sid);
  EXPECT_EQ(peer.sid, own.sid);
  EXPECT_EQ(peer.admitted, service::AdmitPipeClient(own).admitted);
  EXPECT_EQ(peer.privileged, service::AdmitPipeClient(own).privileged);
  EXPECT_EQ(peer.description, service::DescribePipeClient(own, GetCurrentProcessId()));
}

TEST(NamedPipe, CarriesTheSecurityDescriptor) {
  const Connected pipe(UniquePipe("descriptor"));
  ASSERT_TRUE(pipe.client && pipe.server);
  // The client's handle is not reachable through the interface; a second client opens the
  // pipe's next instance for its descriptor.
  const std::wstring name =
      L"\\\\.\\pipe\\biometrics-test-descriptor-" + std::to_wstring(GetCurrentProcessId());
  const service::UniqueHandle reader(
      CreateFileW(name.c_str(), READ_CONTROL, 0, nullptr, OPEN_EXISTING, 0, nullptr));
  ASSERT_TRUE(reader);
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  ASSERT_EQ(GetSecurityInfo(reader.get(), SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                            nullptr, &dacl, nullptr, &descriptor),
            static_cast<DWORD>(ERROR_SUCCESS));
  const LocalMemory owned(descriptor);
  ExpectAllowed(dacl, kExpectedEntries, false);
}

// The listener impersonates a client only after reading from it, so one that writes nothing is
// never identified: it is refused once the wait for its first bytes is over.
TEST(NamedPipe, RefusesAClientThatSendsNothing) {
  const std::string name = UniquePipe("silent");
  const std::unique_ptr<service::Listener> listener =
      service::ListenOnPipe(name, service::PipeSystem::Real(), 200ms);
  auto accepting = std::async(std::launch::async, [&] { return listener->Accept(); });
  const std::wstring wide(name.begin(), name.end());
  const service::UniqueHandle silent(CreateFileW(wide.c_str(), GENERIC_READ | FILE_WRITE_DATA, 0,
                                                 nullptr, OPEN_EXISTING, 0, nullptr));
  ASSERT_TRUE(silent);
  if (accepting.wait_for(60s) != std::future_status::ready) {
    listener->Close();
    ADD_FAILURE() << "the listener neither admitted nor refused the silent client";
  }
  const std::unique_ptr<Connection> refused = accepting.get();
  ASSERT_NE(refused, nullptr);
  EXPECT_FALSE(refused->Peer().admitted);
  EXPECT_EQ(refused->Peer().refusal, "nothing came within 200 ms of connecting");
  EXPECT_EQ(refused->Peer().description, "pid " + std::to_string(GetCurrentProcessId()));
}

}  // namespace
}  // namespace Biometrics::testing
