// The server and its protocol over the Unix socket, on a fresh simulated machine for each test.
#include "service/Connection.h"
#include "service/Protocol.h"
#include "service/Server.h"
#include "service/ServiceFixture.h"
#include "service/unix/UnixSocket.h"
#include "support/SimulatedMachineTest.h"

#include <biometrics/ServiceClient.h>
#include <biometrics/Varnik.h>

#include <gtest/gtest.h>
#include <log4cxx/level.h>
#include <log4cxx/logger.h>
#include <nlohmann/json.hpp>

#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace Biometrics::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr std::chrono::milliseconds kWait = 10s;
constexpr uid_t kNobody = 65534;

sim::Touch TouchAfter(std::chrono::milliseconds after) {
  sim::Touch touch;
  touch.after = after;
  return touch;
}

class ServerTest : public SimulatedMachineTest {
 protected:
  ServerTest() {
    LoadScenario("two-units.json");
    machine.ClearTouches();
    const log4cxx::LoggerPtr logger = log4cxx::Logger::getLogger("BiometricsService");
    logger->setLevel(log4cxx::Level::getInfo());
    logger->setAdditivity(false);
    logger->addAppender(mServiceLog);
  }
  ~ServerTest() override {
    log4cxx::Logger::getLogger("BiometricsService")->removeAppender(mServiceLog);
  }
  ServerTest(const ServerTest&) = delete;
  ServerTest& operator=(const ServerTest&) = delete;
  ServerTest(ServerTest&&) = delete;
  ServerTest& operator=(ServerTest&&) = delete;

  // The server's own warnings, in order.
  [[nodiscard]] std::vector<std::string> ServiceWarnings() const {
    std::vector<std::string> warnings;
    for (const LogLine& line : mServiceLog->Lines("BiometricsService")) {
      if (line.level == "WARN") {
        warnings.push_back(line.text);
      }
    }
    return warnings;
  }

  // Waits until the server has logged `line`.
  [[nodiscard]] bool WaitForServiceLine(const LogLine& line) const {
    return mServiceLog->WaitFor("BiometricsService", line, kWait);
  }

  void Start(service::ServerOptions options = {}, std::optional<std::string> group = std::nullopt) {
    mServer.emplace(options);
    mListener = service::UnixSocketListener::Create(socket, group);
    mRun = std::thread([this] { mServer->Run(*mListener); });
  }

  void StopServer() {
    if (mServer) {
      mServer->Stop();
      mRun.join();
      mServer.reset();
      mListener.reset();
    }
  }

  void TearDown() override {
    StopServer();
    SimulatedMachineTest::TearDown();
  }

  // Connects and has an identification pending on the machine.
  std::unique_ptr<RawClient> PendingIdentification() {
    auto client = std::make_unique<RawClient>(socket);
    EXPECT_TRUE(client->Send(Request("identify")));
    const std::optional<json> event = client->Next();
    EXPECT_EQ(event.value_or(json()).value("event", ""), "identifying");
    EXPECT_TRUE(machine.WaitForPendingIdentify(kWait));
    return client;
  }

  std::size_t Calls(const std::string& name) const {
    const std::vector<std::string> calls = machine.CallNames();
    return static_cast<std::size_t>(std::count(calls.begin(), calls.end(), name));
  }

  SocketDirectory directory;
  const std::string socket = directory.File("s.sock");

 private:
  std::shared_ptr<CapturingAppender> mServiceLog = std::make_shared<CapturingAppender>();
  std::optional<service::Server> mServer;
  std::unique_ptr<service::UnixSocketListener> mListener;
  std::thread mRun;
};

TEST_F(ServerTest, UnitsRebuildTheRecordsThatDiscoveryGives) {
  Start();
  const std::vector<CBiometricUnit> local = Varnik().GetFingerPrintUnits();
  ServiceVarnik remote(socket);
  const std::vector<CBiometricUnit> units = remote.GetFingerPrintUnits();
  EXPECT_EQ(remote.LastOutcome(), ServiceOutcome::OK) << remote.LastError();
  EXPECT_EQ(remote.LastEnumerationResult(), std::optional<HRESULT>(S_OK));
  ASSERT_EQ(units.size(), local.size());
  ASSERT_FALSE(units.empty());
  for (std::size_t index = 0; index < units.size(); ++index) {
    SCOPED_TRACE("unit " + std::to_string(index));
    EXPECT_EQ(units[index].getFactorType(), local[index].getFactorType());
    EXPECT_EQ(units[index].isEnrolled(), local[index].isEnrolled());
    EXPECT_EQ(units[index].isSecure(), local[index].isSecure());
    EXPECT_EQ(units[index].isEnabled(), local[index].isEnabled());
  }
  RawClient raw(socket);
  const json reply = raw.Ask(Request("units"));
  EXPECT_EQ(reply["hresult"], 0);
  EXPECT_EQ(reply["hresult_text"], "0x0");
  EXPECT_EQ(reply["units"][0]["manufacturer"], "Synaptics");
  EXPECT_EQ(reply["units"][0]["unit_id"], 1);
}

TEST_F(ServerTest, AFailedEnumerationIsToldFromAnEmptyList) {
  sim::Fault fault;
  fault.call = "WinBioEnumBiometricUnits";
  fault.result = static_cast<std::int64_t>(0x8007007EU);
  machine.AddFault(fault);
  Start();
  ServiceVarnik remote(socket);
  EXPECT_TRUE(remote.GetFingerPrintUnits().empty());
  EXPECT_EQ(remote.LastOutcome(), ServiceOutcome::OK);
  EXPECT_EQ(remote.LastEnumerationResult(),
            std::optional<HRESULT>(static_cast<HRESULT>(0x8007007EU)));
  // The service's log has the library's own lines.
  EXPECT_EQ(log.Biometrics(),
            (std::vector<LogLine>{
                Error("Biometrics::Varnik::EnumerateFingerprintUnits WinBioEnumBiometricUnits "
                      "failed: 0x8007007E"),
                Error("Biometrics::Varnik::GetFingerPrintUnits EXIT Return Value 0x8007007E")}));
}

TEST_F(ServerTest, IdentifiesATouchAndSaysWhatMatched) {
  machine.AddTouch(TouchAfter(100ms));
  Start();
  ServiceIdentifyFinger remote(socket);
  EXPECT_EQ(remote.Identify(), F_SUCCESS);
  EXPECT_EQ(remote.LastOutcome(), ServiceOutcome::OK) << remote.LastError();
  ASSERT_TRUE(remote.LastMatch().has_value());
  EXPECT_EQ(remote.LastMatch()->unitId, 1U);
}

TEST_F(ServerTest, ATimedOutIdentificationIsReportedAndTheServerStopsRightAfter) {
  // The 60 000 ms wait passes in 60 ms; the worker may still be finishing when Identify returns,
  // and the server is destroyed at once.
  machine.SetClockScale(0.001);
  Start();
  EXPECT_EQ(ServiceIdentifyFinger(socket).Identify(), F_TIMEOUT);
  StopServer();
}

TEST_F(ServerTest, CancelEndsTheIdentificationFromTheSameOrAnotherClientOfTheAccount) {
  Start();
  // An owner has its reply a moment before the service has ended its identification, and
  // disconnects once it has: the second round and the last cancel wait for that (the owners are
  // clients 1 and 2).
  for (const bool sameClient : {true, false}) {
    SCOPED_TRACE(sameClient ? "the same client" : "another client");
    if (!sameClient) {
      ASSERT_TRUE(WaitForServiceLine(LogLine{"INFO", "client 1 disconnected"}));
    }
    ServiceIdentifyFinger remote(socket);
    std::atomic<IdentifyStatus> status{F_SUCCESS};
    std::thread identify([&] { status = remote.Identify(); });
    ASSERT_TRUE(machine.WaitForPendingIdentify(kWait));
    if (sameClient) {
      remote.Cancel();
    } else {
      RawClient other(socket);
      EXPECT_EQ(other.Ask(Request("cancel")), (json{{"reply", "cancel"}, {"cancelled", true}}));
    }
    identify.join();
    EXPECT_EQ(status, F_CANCELED);
    EXPECT_EQ(remote.LastOutcome(), ServiceOutcome::OK);
  }
  ASSERT_TRUE(WaitForServiceLine(LogLine{"INFO", "client 2 disconnected"}));
  RawClient idle(socket);
  EXPECT_EQ(idle.Ask(Request("cancel")), (json{{"reply", "cancel"}, {"cancelled", false}}));
}

TEST_F(ServerTest, ASecondIdentificationIsBusyAtOnce) {
  Start();
  const std::unique_ptr<RawClient> first = PendingIdentification();
  RawClient second(socket);
  const json reply = second.Ask(Request("identify"));
  EXPECT_EQ(reply["reply"], "error");
  EXPECT_EQ(reply["error"], "busy");
  EXPECT_EQ(first->Ask(Request("identify"))["error"], "identifying");
  ServiceIdentifyFinger remote(socket);
  EXPECT_EQ(remote.Identify(), F_INTERNAL);
  EXPECT_EQ(remote.LastOutcome(), ServiceOutcome::BUSY);
  EXPECT_EQ(first->Ask(Request("cancel"))["cancelled"], true);
  EXPECT_EQ(first->Reply().value_or(json())["status"], "F_CANCELED");
}

TEST_F(ServerTest, AClientThatGoesAwayCancelsItsIdentification) {
  Start();
  {
    const std::unique_ptr<RawClient> client = PendingIdentification();
    client->Close();
  }
  ASSERT_TRUE(machine.WaitForThreadsToEnd(kWait));
  EXPECT_GE(Calls("WinBioCancel"), 1U);
  EXPECT_EQ(ServiceWarnings(), std::vector<std::string>{
                                   "client 1 went away during its identification: cancelling it"});
  // The service is free again, once it has ended the cancelled identification: the worker ends
  // before the service's own Identify returns, so a request at once may still meet "busy".
  machine.AddTouch(TouchAfter(10ms));
  ServiceIdentifyFinger next(socket);
  IdentifyStatus status = next.Identify();
  for (const auto deadline = std::chrono::steady_clock::now() + kWait;
       next.LastOutcome() == ServiceOutcome::BUSY && std::chrono::steady_clock::now() < deadline;
       status = next.Identify()) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(status, F_SUCCESS);
  EXPECT_EQ(next.LastOutcome(), ServiceOutcome::OK);
}

TEST_F(ServerTest, AKilledClientCancelsItsIdentification) {
  Start();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Only async-signal-safe calls from here: the parent has threads.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::copy(socket.begin(), socket.end(), static_cast<char*>(address.sun_path));
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast)
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
      ::_exit(1);
    }
    const char request[] = "{\"request\":\"identify\"}\n";
    if (::write(fd, request, sizeof(request) - 1) < 0) {
      ::_exit(1);
    }
    ::pause();
    ::_exit(0);
  }
  ASSERT_TRUE(machine.WaitForPendingIdentify(kWait));
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFSIGNALED(status));
  ASSERT_TRUE(machine.WaitForThreadsToEnd(kWait));
  EXPECT_GE(Calls("WinBioCancel"), 1U);
}

TEST_F(ServerTest, StoppingCancelsThePendingIdentificationAndTellsEveryClient) {
  Start();
  const std::unique_ptr<RawClient> owner = PendingIdentification();
  RawClient bystander(socket);
  EXPECT_EQ(bystander.Ask(Request("units"))["reply"], "units");
  std::thread stop([this] { StopServer(); });
  EXPECT_EQ(owner->Reply().value_or(json())["status"], "F_CANCELED");
  EXPECT_EQ(owner->Reply().value_or(json())["error"], "shutting_down");
  EXPECT_EQ(bystander.Reply().value_or(json())["error"], "shutting_down");
  stop.join();
  EXPECT_FALSE(std::filesystem::exists(socket));
}

struct BadInput {
  const char* name;
  std::string line;
  const char* error;
};

TEST_F(ServerTest, BadInputGetsAnErrorAndTheConnectionGoesOn) {
  Start();
  const BadInput rows[] = {
      {"not JSON", "{\"request\":", "bad_json"},
      {"not an object", "[1,2]", "bad_json"},
      {"no request", "{}", "bad_request"},
      {"request not a string", R"({"request":5})", "bad_request"},
      {"unknown request", R"({"request":"format"})", "unknown_request"},
      {"hello without a version", R"({"request":"hello"})", "bad_request"},
      {"another version", R"({"request":"hello","version":2})", "unsupported_version"},
  };
  RawClient client(socket);
  for (const BadInput& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(client.Send(row.line));
    const json reply = client.Reply().value_or(json());
    EXPECT_EQ(reply["reply"], "error");
    EXPECT_EQ(reply["error"], row.error);
    EXPECT_TRUE(reply["message"].is_string());
    EXPECT_EQ(client.Ask({{"request", "hello"}, {"version", 1}})["version"], 1);
  }
}

TEST_F(ServerTest, AnOversizedMessageEndsItsConnectionOnly) {
  Start();
  RawClient client(socket);
  ASSERT_TRUE(client.Send(std::string(service::kMaxMessageBytes + 1, ' ')));
  EXPECT_EQ(client.Reply().value_or(json())["error"], "too_long");
  EXPECT_FALSE(client.Next().has_value());
  // Exactly the limit is a message like any other.
  RawClient other(socket);
  std::string padded = R"({"request":"units"})";
  padded.append(service::kMaxMessageBytes - padded.size(), ' ');
  EXPECT_EQ(other.Ask(json::parse(padded))["reply"], "units");
  ASSERT_TRUE(other.Send(padded));
  EXPECT_EQ(other.Reply().value_or(json())["reply"], "units");
}

TEST_F(ServerTest, AClientThatSaysNothingIsDroppedAfterTheIdleTime) {
  service::ServerOptions options;
  options.idleTimeout = 300ms;
  Start(options);
  const auto start = std::chrono::steady_clock::now();
  RawClient silent(socket);
  RawClient busy(socket);
  for (int round = 0; round < 5; ++round) {
    EXPECT_EQ(busy.Ask(Request("units"))["reply"], "units");  // activity keeps it
    std::this_thread::sleep_for(30ms);
  }
  EXPECT_EQ(silent.Reply().value_or(json())["error"], "idle");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
  EXPECT_FALSE(silent.Next().has_value());
  // Nor does a pending identification count as idle.
  const std::unique_ptr<RawClient> owner = PendingIdentification();
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(owner->Ask(Request("cancel"))["cancelled"], true);
  EXPECT_EQ(owner->Reply().value_or(json())["status"], "F_CANCELED");
}

TEST_F(ServerTest, AClientThatNeverReadsIsDroppedAndOthersAreServed) {
  service::ServerOptions options;
  options.writeTimeout = 200ms;
  Start(options);
  RawClient deaf(socket);
  std::string requests;
  for (int count = 0; count < 3000; ++count) {
    requests += R"({"request":"units"})"
                "\n";
  }
  requests.pop_back();
  static_cast<void>(deaf.Send(requests));
  EXPECT_EQ(RawClient(socket).Ask(Request("units"))["reply"], "units");
  // Its replies fill the socket long before the last request is answered; the server's write
  // then times out.
  ASSERT_TRUE(WaitForServiceLine(
      Warn("client 1 dropped: it did not take a reply within 200 ms, or it went away")))
      << ::testing::PrintToString(ServiceWarnings());
  // Dropped: once what it left unread is read, the connection ends.
  std::size_t replies = 0;
  while (deaf.Next(kWait)) {
    ++replies;
  }
  EXPECT_LT(replies, 3000U);
}

TEST_F(ServerTest, SixtyFourClientsAtOnceAreAllServed) {
  Start();
  std::vector<std::thread> clients;
  std::atomic<int> served{0};
  for (int index = 0; index < 64; ++index) {
    clients.emplace_back([&] {
      ServiceVarnik remote(socket);
      if (remote.GetFingerPrintUnits().size() == 2 && remote.LastOutcome() == ServiceOutcome::OK) {
        ++served;
      }
    });
  }
  for (std::thread& client : clients) {
    client.join();
  }
  EXPECT_EQ(served, 64);
}

TEST_F(ServerTest, ConnectionsBeyondTheBoundAreTurnedAwayAndTheServerGoesOn) {
  service::ServerOptions options;
  options.maxConnections = 8;
  // The suite runs as root, whom the reserve would let in beyond the bound.
  options.privilegedReserve = 0;
  Start(options);
  std::vector<std::unique_ptr<RawClient>> held;
  for (int index = 0; index < 8; ++index) {
    held.push_back(std::make_unique<RawClient>(socket));
    EXPECT_EQ(held.back()->Ask(Request("units"))["reply"], "units");
  }
  std::vector<std::unique_ptr<RawClient>> turnedAway;
  for (int index = 0; index < 300; ++index) {
    turnedAway.push_back(std::make_unique<RawClient>(socket));
  }
  for (const std::unique_ptr<RawClient>& client : turnedAway) {
    EXPECT_EQ(client->Reply().value_or(json())["error"], "too_many_clients");
  }
  held.clear();
  turnedAway.clear();
  // The finished connections' threads are reaped as new clients come.
  ServiceVarnik remote(socket);
  bool served = false;
  for (int attempt = 0; attempt < 100 && !served; ++attempt) {
    served = remote.GetFingerPrintUnits().size() == 2;
    if (!served) {
      std::this_thread::sleep_for(10ms);
    }
  }
  EXPECT_TRUE(served) << remote.LastError();
}

TEST_F(ServerTest, DoctorRepliesWithTheReadinessReport) {
  Start();
  ServiceVarnik remote(socket);
  const std::optional<ReadinessReport> report = remote.CheckReadiness();
  ASSERT_TRUE(report.has_value()) << remote.LastError();
  const ReadinessReport local = CheckReadiness();
  ASSERT_EQ(report->checks.size(), local.checks.size());
  for (std::size_t index = 0; index < local.checks.size(); ++index) {
    SCOPED_TRACE(local.checks[index].name);
    EXPECT_EQ(report->checks[index].name, local.checks[index].name);
    EXPECT_EQ(report->checks[index].outcome, local.checks[index].outcome);
    EXPECT_EQ(report->checks[index].cause, local.checks[index].cause);
    EXPECT_EQ(report->checks[index].answer.text, local.checks[index].answer.text);
    EXPECT_EQ(report->checks[index].unit.has_value(), local.checks[index].unit.has_value());
  }
  EXPECT_EQ(report->consoleUser, local.consoleUser);
}

TEST(ServiceClient, AServiceThatIsNotThereIsUnreachable) {
  ServiceVarnik discovery("/nonexistent/biometrics.sock");
  EXPECT_TRUE(discovery.GetFingerPrintUnits().empty());
  EXPECT_EQ(discovery.LastOutcome(), ServiceOutcome::UNREACHABLE);
  EXPECT_EQ(discovery.LastError(),
            "connect /nonexistent/biometrics.sock: No such file or directory; start the service: "
            "biometrics serve --socket /nonexistent/biometrics.sock");
  EXPECT_EQ(discovery.LastEnumerationResult(), std::nullopt);
  ServiceIdentifyFinger identification("/nonexistent/biometrics.sock");
  EXPECT_EQ(identification.Identify(), F_INTERNAL);
  EXPECT_EQ(identification.LastOutcome(), ServiceOutcome::UNREACHABLE);
}

// --- The socket file and who may connect ---------------------------------------------------------

TEST_F(ServerTest, TheSocketIsForItsUserAndGroupOnly) {
  Start({}, std::to_string(kNobody));
  struct stat file {};
  ASSERT_EQ(::lstat(socket.c_str(), &file), 0);
  EXPECT_TRUE(S_ISSOCK(file.st_mode));
  EXPECT_EQ(file.st_mode & 0777U, 0660U);
  EXPECT_EQ(file.st_uid, ::geteuid());
  EXPECT_EQ(file.st_gid, kNobody);
}

TEST(UnixSocketListener, ReplacesOnlyASocketThatNoServerAnswersOn) {
  SocketDirectory directory;
  const std::string path = directory.File("s.sock");
  {
    // A stale socket: bound, then its server went without removing it.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::copy(path.begin(), path.end(), static_cast<char*>(address.sun_path));
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast)
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ::close(fd);
  }
  const std::unique_ptr<service::UnixSocketListener> live =
      service::UnixSocketListener::Create(path, std::nullopt);
  try {
    static_cast<void>(service::UnixSocketListener::Create(path, std::nullopt));
    ADD_FAILURE() << "a live server's socket was replaced";
  } catch (const std::runtime_error& error) {
    EXPECT_EQ(std::string(error.what()), "socket " + path + ": a server answers on it already");
  }

  const std::string file = directory.File("file");
  std::ofstream(file) << "keep";
  const std::string link = directory.File("link");
  std::filesystem::create_symlink(path, link);
  for (const std::string& taken : {file, link, directory.File("")}) {
    SCOPED_TRACE(taken);
    try {
      static_cast<void>(service::UnixSocketListener::Create(taken, std::nullopt));
      ADD_FAILURE() << "something that is not a socket was replaced";
    } catch (const std::runtime_error& error) {
      EXPECT_EQ(std::string(error.what()),
                "socket " + taken + ": something that is not a socket is there; it is left alone");
    }
  }
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_TRUE(std::filesystem::exists(file));
}

// What the server answers a child that becomes `uid` (with `gid`, and `group` as its one
// supplementary group) and sends `request`: the first line.
std::string AnswerToAnotherAccount(const std::string& socket, uid_t uid, gid_t gid, gid_t group,
                                   const char* request) {
  int pipeFds[2];
  if (::pipe(pipeFds) != 0) {
    return "pipe failed";
  }
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipeFds[0]);
    if (::setgroups(1, &group) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) {
      ::_exit(2);
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::copy(socket.begin(), socket.end(), static_cast<char*>(address.sun_path));
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast)
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
      ::_exit(3);
    }
    // A refusal is answered at once and the socket closed: the request may meet a closed socket,
    // and the answer is there to read all the same.
    static_cast<void>(::send(fd, request, std::char_traits<char>::length(request), MSG_NOSIGNAL));
    char buffer[4096];
    ssize_t count = 0;
    while ((count = ::read(fd, buffer, sizeof(buffer))) > 0) {
      if (::write(pipeFds[1], buffer, static_cast<std::size_t>(count)) < 0) {
        ::_exit(5);
      }
      if (std::find(buffer, buffer + count, '\n') != buffer + count) {
        break;
      }
    }
    ::_exit(0);
  }
  ::close(pipeFds[1]);
  std::string answer;
  char buffer[4096];
  ssize_t count = 0;
  while ((count = ::read(pipeFds[0], buffer, sizeof(buffer))) > 0) {
    answer.append(buffer, static_cast<std::size_t>(count));
  }
  ::close(pipeFds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return "child failed with " + std::to_string(WEXITSTATUS(status));
  }
  return answer.substr(0, answer.find('\n'));
}

TEST_F(ServerTest, AnotherAccountOutsideTheGroupIsRefusedAndInsideItMayNotCancelOthers) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root, to run a child as another account";
  }
  // The group is nobody's own. The first child does not hold it; a mode that lets everyone
  // past the file takes it to the credentials check.
  Start({}, std::to_string(kNobody));
  ASSERT_EQ(::chmod(socket.c_str(), 0666), 0);
  const json refused = json::parse(AnswerToAnotherAccount(
      socket, kNobody - 1, kNobody - 1, kNobody - 1, "{\"request\":\"units\"}\n"));
  EXPECT_EQ(refused["error"], "refused");
  EXPECT_EQ(refused["message"],
            "uid 65533 is neither root, the service's user, nor in the service's group nogroup "
            "(65534); ask the machine's administrator to add the account to that group");
  ASSERT_FALSE(ServiceWarnings().empty());
  EXPECT_EQ(ServiceWarnings().front().rfind("client 1 refused: uid 65533 is neither root, the "
                                            "service's user, nor in the service's group nogroup "
                                            "(65534); ask the machine's administrator to add the "
                                            "account to that group (uid 65533 (pid ",
                                            0),
            0U)
      << ServiceWarnings().front();
  const std::unique_ptr<RawClient> owner = PendingIdentification();
  const json notYours = json::parse(
      AnswerToAnotherAccount(socket, kNobody, kNobody, kNobody, "{\"request\":\"cancel\"}\n"));
  EXPECT_EQ(notYours["error"], "not_yours");
  const json units = json::parse(
      AnswerToAnotherAccount(socket, kNobody, kNobody, kNobody, "{\"request\":\"units\"}\n"));
  EXPECT_EQ(units["reply"], "units");
  // The server went on: the owner's identification is still its own to cancel.
  EXPECT_EQ(owner->Ask(Request("cancel"))["cancelled"], true);
  EXPECT_EQ(owner->Reply().value_or(json())["status"], "F_CANCELED");
}

}  // namespace
}  // namespace Biometrics::testing
