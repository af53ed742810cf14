// The client classes against servers that misbehave (a scripted stand-in), and against the real
// server on a fresh simulated machine: a kept connection, no cancel lost in any window, whom the
// client trusts, and no reply, however hostile, that escapes as an exception.
#include "service/ClientSteps.h"
#include "service/Connection.h"
#include "service/Protocol.h"
#include "service/ScriptedServer.h"
#include "service/Server.h"
#include "service/unix/UnixSocket.h"
#include "support/SimulatedMachineTest.h"

#include <biometrics/ServiceClient.h>

#include <gtest/gtest.h>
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
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace Biometrics::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr std::chrono::milliseconds kWait = 10s;

const std::string kUnitsReply = R"({"reply":"units","hresult":0,"hresult_text":"0x0","units":[]})";
const std::string kIdentifying = R"({"event":"identifying","limit_ms":60000})";

std::string Line(const std::string& text) { return text + "\n"; }

// --- Hostile replies ---------------------------------------------------------------------------

enum class Call { UNITS, DOCTOR, IDENTIFY, VERIFY };

struct HostileRow {
  const char* name;
  Call call;
  std::string hello;   // the answer to hello
  std::string answer;  // what follows the request
  const char* error;   // LastError after "the service at PATH "
};

const std::string kHello = R"({"reply":"hello","version":1,"server":"x"})";
const char* const kMaybeOtherVersion = "; the service and this client may be of different versions";

std::vector<HostileRow> HostileRows() {
  return {
      {"a hello whose version is a string", Call::UNITS, R"({"reply":"hello","version":"1"})",
       Line(kUnitsReply), "sent what this client cannot read: /version: expected an integer"},
      {"a hello of another version", Call::UNITS, R"({"reply":"hello","version":2})",
       Line(kUnitsReply), "speaks another protocol version"},
      {"an error whose code is not a string", Call::UNITS, kHello,
       Line(R"({"reply":"error","error":5,"message":"m"})"),
       "sent what this client cannot read: /error: expected a string"},
      {"an error whose message is not a string", Call::IDENTIFY, kHello,
       Line(R"({"reply":"error","error":"busy","message":{}})"),
       "sent what this client cannot read: /message: expected a string"},
      {"an error of no known code", Call::UNITS, kHello,
       Line(R"({"reply":"error","error":"teapot","message":"m"})"), "answered teapot: m"},
      {"an hresult out of range", Call::UNITS, kHello,
       Line(R"({"reply":"units","hresult":99999999999,"hresult_text":"0x0","units":[]})"),
       "sent a reply this client cannot read: /hresult: expected a signed 32-bit number"},
      {"an hresult that is a fraction", Call::UNITS, kHello,
       Line(R"({"reply":"units","hresult":0.5,"hresult_text":"0x0","units":[]})"),
       "sent a reply this client cannot read: /hresult: expected a signed 32-bit number"},
      {"units that are no array", Call::UNITS, kHello,
       Line(R"({"reply":"units","hresult":0,"hresult_text":"0x0","units":{}})"),
       "sent a reply this client cannot read: /units: expected an array"},
      {"a unit with a negative id", Call::UNITS, kHello,
       Line(R"({"reply":"units","hresult":0,"hresult_text":"0x0","units":[{"unit_id":-1}]})"),
       "sent a reply this client cannot read: /units/0/unit_id: expected an unsigned 32-bit "
       "number"},
      {"a doctor reply without a report", Call::DOCTOR, kHello, Line(R"({"reply":"doctor"})"),
       "sent a reply this client cannot read: /report: missing"},
      {"a line that is not JSON", Call::UNITS, kHello, Line("{\"reply\":"),
       "sent what this client cannot read: the line is not a JSON object"},
      {"a line that is an array", Call::UNITS, kHello, Line("[1]"),
       "sent what this client cannot read: the line is not a JSON object"},
      {"a NUL byte in a line", Call::UNITS, kHello, kUnitsReply + std::string(1, '\0') + " more\n",
       "sent what this client cannot read: a NUL byte in the line"},
      {"a reply to another request", Call::UNITS, kHello, Line(R"({"reply":"doctor","report":{}})"),
       "sent what this client cannot read: a doctor reply where units's was due"},
      {"a reply before hello's", Call::UNITS, "", Line(kUnitsReply) + Line(kHello),
       "sent what this client cannot read: a units reply where hello's was due"},
      {"a match with unit -5", Call::IDENTIFY, kHello,
       Line(kIdentifying) +
           Line(R"({"reply":"identify","status":"F_SUCCESS","value":0,"elapsed_ms":5,)"
                R"("match":{"unit_id":-5,"user":"S-1-5-21-1","subfactor":2}})"),
       "sent a reply this client cannot read: /match/unit_id: expected an unsigned 32-bit "
       "number"},
      {"a match with a finger out of range", Call::IDENTIFY, kHello,
       Line(kIdentifying) +
           Line(R"({"reply":"identify","status":"F_SUCCESS","value":0,"elapsed_ms":5,)"
                R"("match":{"unit_id":1,"user":"S-1-5-21-1","subfactor":256}})"),
       "sent a reply this client cannot read: /match/subfactor: expected an unsigned 8-bit "
       "number"},
      {"a reject detail out of range", Call::IDENTIFY, kHello,
       Line(kIdentifying) +
           Line(R"({"reply":"identify","status":"F_RETRY","value":-3,"elapsed_ms":5,)"
                R"("reject_detail":4294967296})"),
       "sent a reply this client cannot read: /reject_detail: expected an unsigned 32-bit "
       "number"},
      {"a status of no known name", Call::IDENTIFY, kHello,
       Line(kIdentifying) +
           Line(R"({"reply":"identify","status":"F_MAYBE","value":0,"elapsed_ms":5})"),
       "sent a reply this client cannot read: /status: expected one of F_SUCCESS, F_TIMEOUT, "
       "F_INTERNAL, F_RETRY, F_UNKNOWN_ID, F_CANCELED"},
      {"a value that is not the status's", Call::IDENTIFY, kHello,
       Line(kIdentifying) +
           Line(R"({"reply":"identify","status":"F_SUCCESS","value":-5,"elapsed_ms":5})"),
       "sent a reply this client cannot read: /value: expected 0, the value of F_SUCCESS"},
      {"a limit that is a string", Call::IDENTIFY, kHello,
       Line(R"({"event":"identifying","limit_ms":"60000"})"),
       "sent what this client cannot read: /limit_ms: expected a number of milliseconds from 1 "
       "to 3600000"},
      {"a verify reply without own", Call::VERIFY, kHello,
       Line(kIdentifying) +
           Line(R"({"reply":"verify","status":"F_SUCCESS","value":0,"elapsed_ms":5})"),
       "sent a reply this client cannot read: /own: missing"},
      {"a verify success that is not the user's own", Call::VERIFY, kHello,
       Line(kIdentifying) + Line(R"({"reply":"verify","status":"F_SUCCESS","value":0,)"
                                 R"("elapsed_ms":5,"own":false})"),
       "sent a reply this client cannot read: /own: expected true with F_SUCCESS"},
      {"a service that does not know verify", Call::VERIFY, kHello,
       Line(R"({"reply":"error","error":"unknown_request","message":"no such request"})"),
       "does not know the request verify: it is older than this client"},
  };
}

TEST(ServiceClientReplies, EveryMalformedReplyIsAProtocolErrorAndNoException) {
  for (const HostileRow& row : HostileRows()) {
    SCOPED_TRACE(row.name);
    SocketDirectory directory;
    const std::string socket = directory.File("s.sock");
    ScriptedServer server(socket, [&row](ScriptedPeer& peer, int) {
      peer.Request(row.hello);
      peer.Send(row.answer);
      peer.UntilClosed();
    });
    ServiceOutcome outcome = ServiceOutcome::OK;
    std::string error;
    EXPECT_NO_THROW({
      if (row.call == Call::UNITS || row.call == Call::DOCTOR) {
        ServiceVarnik remote(socket);
        if (row.call == Call::UNITS) {
          EXPECT_TRUE(remote.GetFingerPrintUnits().empty());
          EXPECT_EQ(remote.LastEnumerationResult(), std::nullopt);
        } else {
          EXPECT_EQ(remote.CheckReadiness(), std::nullopt);
        }
        outcome = remote.LastOutcome();
        error = remote.LastError();
      } else {
        ServiceIdentifyFinger remote(socket);
        EXPECT_EQ(row.call == Call::IDENTIFY ? remote.Identify() : remote.Verify(), F_INTERNAL);
        EXPECT_EQ(remote.LastMatch(), std::nullopt);
        EXPECT_EQ(remote.LastRejectDetail(), std::nullopt);
        outcome = remote.LastOutcome();
        error = remote.LastError();
      }
    });
    EXPECT_EQ(outcome, ServiceOutcome::PROTOCOL_ERROR);
    EXPECT_EQ(error, "the service at " + socket + " " + row.error + kMaybeOtherVersion);
  }
}

TEST(ServiceClientReplies, AWellFormedReplyIsTakenWhole) {
  SocketDirectory directory;
  const std::string socket = directory.File("s.sock");
  ScriptedServer server(socket, [](ScriptedPeer& peer, int) {
    peer.Request();
    peer.Send(Line(kIdentifying) +
              Line(R"({"reply":"verify","status":"F_SUCCESS","value":0,"elapsed_ms":5,)"
                   R"("own":true,"match":{"unit_id":4294967295,"user":"S-1-22-1-0",)"
                   R"("subfactor":255}})"));
    peer.UntilClosed();
  });
  ServiceIdentifyFinger remote(socket);
  EXPECT_EQ(remote.Verify(), F_SUCCESS);
  EXPECT_EQ(remote.LastOutcome(), ServiceOutcome::OK) << remote.LastError();
  ASSERT_TRUE(remote.LastMatch().has_value());
  EXPECT_EQ(remote.LastMatch()->unitId, 4294967295U);
  EXPECT_EQ(remote.LastMatch()->user, "S-1-22-1-0");
  EXPECT_EQ(remote.LastMatch()->subFactor, 255);
}

struct ErrorRow {
  const char* code;
  ServiceOutcome outcome;
  std::string nextStep;
};

TEST(ServiceClientReplies, EachErrorHasItsOutcomeAndItsNextStep) {
  SocketDirectory directory;
  const std::string socket = directory.File("s.sock");
  const ErrorRow rows[] = {
      {"busy", ServiceOutcome::BUSY, "try again once that identification has ended"},
      {"too_many_clients", ServiceOutcome::UNREACHABLE, "try again once other clients have gone"},
      {"shutting_down", ServiceOutcome::CONNECTION_LOST,
       "the service may have stopped or hang: see its log"},
      {"refused", ServiceOutcome::REFUSED, ""},  // the group: the socket file's, found below
  };
  std::atomic<const ErrorRow*> current{nullptr};  // read on the server's thread
  ScriptedServer server(socket, [&current](ScriptedPeer& peer, int) {
    peer.Request();
    peer.Send(
        Line(json{{"reply", "error"}, {"error", current.load()->code}, {"message", "why"}}.dump()));
  });
  struct stat file {};
  ASSERT_EQ(::stat(socket.c_str(), &file), 0);
  const group* owner = ::getgrgid(file.st_gid);
  const std::string groupName = owner != nullptr ? owner->gr_name : std::to_string(file.st_gid);
  for (const ErrorRow& row : rows) {
    SCOPED_TRACE(row.code);
    current = &row;
    ServiceIdentifyFinger remote(socket);
    EXPECT_EQ(remote.Identify(), F_INTERNAL);
    EXPECT_EQ(remote.LastOutcome(), row.outcome);
    const std::string nextStep =
        row.nextStep.empty() ? "ask to be added to group " + groupName : row.nextStep;
    EXPECT_EQ(remote.LastError(),
              "the service at " + socket + " answered " + row.code + ": why; " + nextStep);
  }
}

// --- Waits that end ----------------------------------------------------------------------------

TEST(ServiceClientWaits, ARequestThatIsNeverAnsweredEndsAfterTenSeconds) {
  SocketDirectory directory;
  const std::string socket = directory.File("s.sock");
  ScriptedServer server(socket, [](ScriptedPeer& peer, int) {
    peer.Request();
    peer.UntilClosed();
  });
  ServiceVarnik remote(socket);
  EXPECT_TRUE(remote.GetFingerPrintUnits().empty());
  EXPECT_EQ(remote.LastOutcome(), ServiceOutcome::CONNECTION_LOST);
  EXPECT_EQ(remote.LastError(), "the service at " + socket +
                                    " did not answer units in time; the service may have "
                                    "stopped or hang: see its log");
}

TEST(ServiceClientWaits, AnIdentificationEndsAtItsAnnouncedLimitAndAMargin) {
  SocketDirectory directory;
  const std::string socket = directory.File("s.sock");
  ScriptedServer server(socket, [](ScriptedPeer& peer, int) {
    peer.Request();
    peer.Send(Line(R"({"event":"identifying","limit_ms":1})"));
    peer.UntilClosed();
  });
  ServiceIdentifyFinger remote(socket);
  EXPECT_EQ(remote.Identify(), F_INTERNAL);
  EXPECT_EQ(remote.LastOutcome(), ServiceOutcome::CONNECTION_LOST);
  EXPECT_EQ(remote.LastError(), "the service at " + socket +
                                    " did not answer identify in time; the service may have "
                                    "stopped or hang: see its log");
}

// --- One connection for the object's life --------------------------------------------------------

// Answers every request on the connection, as a service does.
void AnswerUnits(ScriptedPeer& peer) {
  while (peer.Request() == "units") {
    peer.Send(Line(kUnitsReply));
  }
}

TEST(ServiceClientConnection, IsMadeOnceWithOneHello) {
  SocketDirectory directory;
  const std::string socket = directory.File("s.sock");
  ScriptedServer server(socket, [](ScriptedPeer& peer, int) { AnswerUnits(peer); });
  {
    ServiceVarnik remote(socket);
    for (int call = 0; call < 3; ++call) {
      static_cast<void>(remote.GetFingerPrintUnits());
      EXPECT_EQ(remote.LastOutcome(), ServiceOutcome::OK) << remote.LastError();
    }
  }
  EXPECT_EQ(server.Connections(), 1);
  EXPECT_EQ(server.Requests("hello"), 1U);
  EXPECT_EQ(server.Requests("units"), 3U);
}

struct ReconnectRow {
  const char* name;
  std::string farewell;  // what the first connection says after its first answer
};

TEST(ServiceClientConnection, IsMadeAgainOnceWhenTheServiceClosedIt) {
  const ReconnectRow rows[] = {
      {"idle", Line(R"({"reply":"error","error":"idle","message":"nothing came for 30 s"})")},
      {"shutting down", Line(R"({"reply":"error","error":"shutting_down","message":"bye"})")},
      {"closed without a word", ""},
  };
  for (const ReconnectRow& row : rows) {
    SCOPED_TRACE(row.name);
    SocketDirectory directory;
    const std::string socket = directory.File("s.sock");
    ScriptedServer server(socket, [&row](ScriptedPeer& peer, int index) {
      if (index == 0) {
        peer.Request();
        peer.Send(Line(kUnitsReply) + row.farewell);
        return;
      }
      AnswerUnits(peer);
    });
    {
      ServiceVarnik remote(socket);
      static_cast<void>(remote.GetFingerPrintUnits());
      EXPECT_EQ(remote.LastOutcome(), ServiceOutcome::OK) << remote.LastError();
      static_cast<void>(remote.GetFingerPrintUnits());
      EXPECT_EQ(remote.LastOutcome(), ServiceOutcome::OK) << remote.LastError();
    }
    EXPECT_EQ(server.Connections(), 2);
    EXPECT_EQ(server.Requests("hello"), 2U);
  }
}

TEST(ServiceClientConnection, IsMadeAgainOnlyOnce) {
  SocketDirectory directory;
  const std::string socket = directory.File("s.sock");
  ScriptedServer server(socket, [](ScriptedPeer& peer, int index) {
    peer.Request();
    if (index == 0) {
      peer.Send(Line(kUnitsReply));
    }
  });
  ServiceVarnik remote(socket);
  static_cast<void>(remote.GetFingerPrintUnits());
  EXPECT_EQ(remote.LastOutcome(), ServiceOutcome::OK) << remote.LastError();
  static_cast<void>(remote.GetFingerPrintUnits());
  EXPECT_EQ(remote.LastOutcome(), ServiceOutcome::CONNECTION_LOST);
  EXPECT_EQ(server.Connections(), 2);
}

TEST(ServiceClientConnection, ANewConnectionThatEndsIsLostAtOnce) {
  SocketDirectory directory;
  const std::string socket = directory.File("s.sock");
  ScriptedServer server(socket, [](ScriptedPeer& peer, int) {
    peer.Request();
    peer.Send(Line(R"({"reply":"error","error":"shutting_down","message":"bye"})"));
  });
  ServiceVarnik remote(socket);
  static_cast<void>(remote.GetFingerPrintUnits());
  EXPECT_EQ(remote.LastOutcome(), ServiceOutcome::CONNECTION_LOST);
  EXPECT_EQ(server.Connections(), 1);
}

// --- Cancel --------------------------------------------------------------------------------------

TEST(ServiceClientCancel, IsNotSentForAnIdentificationThatIsNotTheClients) {
  SocketDirectory directory;
  const std::string socket = directory.File("s.sock");
  ScriptedServer server(socket, [](ScriptedPeer& peer, int) {
    peer.Request();
    peer.Send(Line(R"({"reply":"error","error":"busy","message":"another client identifies"})"));
    peer.UntilClosed();
  });
  {
    ServiceIdentifyFinger remote(socket);
    const service::ScopedClientStepObserver observer([&remote](service::ClientStep step) {
      if (step == service::ClientStep::REQUESTED) {
        std::thread([&remote] { remote.Cancel(); }).join();
      }
    });
    EXPECT_EQ(remote.Identify(), F_INTERNAL);
    EXPECT_EQ(remote.LastOutcome(), ServiceOutcome::BUSY);
  }
  EXPECT_EQ(server.Requests("identify"), 1U);
  EXPECT_EQ(server.Requests("cancel"), 0U);
}

class ServiceClientTest : public SimulatedMachineTest {
 protected:
  ServiceClientTest() {
    LoadScenario("two-units.json");
    machine.ClearTouches();
  }

  void Start() {
    mServer.emplace(service::ServerOptions{});
    mListener = service::UnixSocketListener::Create(socket, std::nullopt);
    mRun = std::thread([this] { mServer->Run(*mListener); });
  }

  void Stop() {
    if (mServer) {
      mServer->Stop();
      mRun.join();
      mServer.reset();
      mListener.reset();
    }
  }

  void TearDown() override {
    Stop();
    SimulatedMachineTest::TearDown();
  }

  // Waits until the server has ended its identification, asking with a cancel from a connection
  // of its own: the server answers a connection's identify only once it has recorded the
  // previous identification's end, which comes a moment after that identification's reply.
  [[nodiscard]] bool NoIdentificationPending() const {
    for (const auto deadline = std::chrono::steady_clock::now() + kWait;
         std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(10ms)) {
      std::string error;
      const std::unique_ptr<service::Connection> probe = service::ConnectToService(socket, &error);
      std::string line;
      if (probe && probe->WriteLine(R"({"request":"cancel"})", kWait) &&
          probe->ReadLine(&line, service::kMaxMessageBytes, kWait) == service::ReadStatus::LINE &&
          line.find(R"("cancelled":false)") != std::string::npos) {
        return true;
      }
    }
    return false;
  }

  [[nodiscard]] std::size_t Calls(const std::string& name) const {
    const std::vector<std::string> calls = machine.CallNames();
    return static_cast<std::size_t>(std::count(calls.begin(), calls.end(), name));
  }

  SocketDirectory directory;
  const std::string socket = directory.File("s.sock");

 private:
  std::optional<service::Server> mServer;
  std::unique_ptr<service::UnixSocketListener> mListener;
  std::thread mRun;
};

struct WindowRow {
  const char* name;
  service::ClientStep step;
  bool identifyStarted;  // whether the framework's identify may have been called
};

TEST_F(ServiceClientTest, ACancelInEveryWindowEndsTheIdentificationAndIsNotLost) {
  Start();
  const WindowRow rows[] = {
      {"before the connection", service::ClientStep::CONNECTING, false},
      {"between connect and request", service::ClientStep::CONNECTED, false},
      {"before the identifying event", service::ClientStep::REQUESTED, true},
      {"once announced", service::ClientStep::ACCEPTED, true},
  };
  for (const bool keptConnection : {false, true}) {
    for (const WindowRow& row : rows) {
      SCOPED_TRACE(std::string(row.name) + (keptConnection ? ", kept connection" : ""));
      ServiceIdentifyFinger remote(socket);
      if (keptConnection) {
        // A first identification, cancelled once announced, leaves the connection open.
        const service::ScopedClientStepObserver first([&remote](service::ClientStep step) {
          if (step == service::ClientStep::ACCEPTED) {
            std::thread([&remote] { remote.Cancel(); }).join();
          }
        });
        ASSERT_EQ(remote.Identify(), F_CANCELED) << remote.LastError();
        ASSERT_TRUE(NoIdentificationPending());
      }
      const std::size_t identifiesBefore = Calls("WinBioIdentify");
      const service::ScopedClientStepObserver observer([&](service::ClientStep step) {
        if (step == row.step) {
          // From another thread, as a host's user interface would.
          std::thread([&remote] { remote.Cancel(); }).join();
        }
      });
      EXPECT_EQ(remote.Identify(), F_CANCELED);
      EXPECT_EQ(remote.LastOutcome(), ServiceOutcome::OK) << remote.LastError();
      ASSERT_TRUE(NoIdentificationPending());
      if (!row.identifyStarted) {
        EXPECT_EQ(Calls("WinBioIdentify"), identifiesBefore);
      }
    }
  }
}

TEST_F(ServiceClientTest, ACancelRightAfterIdentifyBeganIsNeverLost) {
  Start();
  ServiceIdentifyFinger remote(socket);
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::mutex mutex;
    std::condition_variable changed;
    bool began = false;
    const service::ScopedClientStepObserver observer([&](service::ClientStep step) {
      if (step == service::ClientStep::CONNECTING) {
        const std::lock_guard<std::mutex> lock(mutex);
        began = true;
        changed.notify_all();
      }
    });
    IdentifyStatus status = F_SUCCESS;
    std::thread identify([&] { status = remote.Identify(); });
    {
      std::unique_lock<std::mutex> lock(mutex);
      ASSERT_TRUE(changed.wait_for(lock, kWait, [&] { return began; }));
    }
    remote.Cancel();  // wherever Identify is by now
    identify.join();
    EXPECT_EQ(status, F_CANCELED) << remote.LastError();
    ASSERT_TRUE(NoIdentificationPending());
  }
}

TEST_F(ServiceClientTest, ACancelWithNoIdentificationDoesNothingAndReachesNoLaterOne) {
  machine.AddTouch([] {
    sim::Touch touch;
    touch.after = 10ms;
    return touch;
  }());
  Start();
  ServiceIdentifyFinger remote(socket);
  remote.Cancel();
  EXPECT_EQ(remote.Identify(), F_SUCCESS) << remote.LastError();
  remote.Cancel();
  EXPECT_EQ(Calls("WinBioCancel"), 0U);
}

TEST_F(ServiceClientTest, AcceptedIsToldOnceTheServiceTookTheIdentification) {
  Start();
  ServiceIdentifyFinger remote(socket);
  bool pendingWhenAccepted = false;
  remote.OnAccepted([&] {
    pendingWhenAccepted = machine.WaitForPendingIdentify(kWait);
    std::thread([&remote] { remote.Cancel(); }).join();
  });
  EXPECT_EQ(remote.Identify(), F_CANCELED);
  EXPECT_TRUE(pendingWhenAccepted);
}

TEST_F(ServiceClientTest, AConnectionIsMadeAgainAfterTheServiceRestarted) {
  Start();
  ServiceVarnik remote(socket);
  EXPECT_EQ(remote.GetFingerPrintUnits().size(), 2U) << remote.LastError();
  Stop();
  Start();
  EXPECT_EQ(remote.GetFingerPrintUnits().size(), 2U) << remote.LastError();
  EXPECT_EQ(remote.LastOutcome(), ServiceOutcome::OK);
}

// --- Whom the client trusts ----------------------------------------------------------------------

constexpr uid_t kNobody = 65534;

TEST(ServiceClientTrust, AServerOfAnotherAccountIsRefusedUnlessItsUserIsNamed) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root, to run a server as another account";
  }
  SocketDirectory directory;
  std::filesystem::permissions(directory.Path(), std::filesystem::perms::all);  // as /tmp
  const std::string socket = directory.File("s.sock");
  const ServerOfAnotherAccount server(socket, kNobody, 3);
  ASSERT_TRUE(server.started);
  ServiceVarnik untrusting(socket);
  EXPECT_TRUE(untrusting.GetFingerPrintUnits().empty());
  EXPECT_EQ(untrusting.LastOutcome(), ServiceOutcome::UNREACHABLE);
  EXPECT_EQ(untrusting.LastError(),
            "connect " + socket +
                ": the server runs as nobody (uid 65534), which is neither root nor this client's "
                "user: not trusted; if it is the service, trust its user (--server-user nobody)");
  for (const char* user : {"nobody", "65534"}) {
    SCOPED_TRACE(user);
    ServiceVarnik trusting(ServiceClientOptions{socket, user});
    static_cast<void>(trusting.GetFingerPrintUnits());
    EXPECT_EQ(trusting.LastOutcome(), ServiceOutcome::OK) << trusting.LastError();
  }
}

TEST(ServiceClientTrust, AServerUserThatIsNoAccountIsAnError) {
  SocketDirectory directory;
  const std::string socket = directory.File("s.sock");
  ScriptedServer server(socket, [](ScriptedPeer& peer, int) { AnswerUnits(peer); });
  for (const char* user : {"no-such-user-here", "4294967295", "99999999999", "-1"}) {
    SCOPED_TRACE(user);
    ServiceVarnik remote(ServiceClientOptions{socket, user});
    static_cast<void>(remote.GetFingerPrintUnits());
    EXPECT_EQ(remote.LastOutcome(), ServiceOutcome::UNREACHABLE);
    EXPECT_EQ(remote.LastError(),
              "connect " + socket + ": the server's user " + user + " is no user name or uid here");
  }
  // The client's own account's server needs no name.
  ServiceVarnik own(socket);
  static_cast<void>(own.GetFingerPrintUnits());
  EXPECT_EQ(own.LastOutcome(), ServiceOutcome::OK) << own.LastError();
}

}  // namespace
}  // namespace Biometrics::testing
