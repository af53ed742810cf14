#include "service/Server.h"

#include "service/AnswerCapture.h"
#include "service/ConnectionWorkers.h"
#include "service/Protocol.h"

#include <biometrics/IdentifyFinger.h>
#include <biometrics/Readiness.h>
#include <biometrics/Varnik.h>
#include <biometrics/Version.h>

#include <log4cxx/logger.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace Biometrics::service {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

// A cancel that reaches the framework before its identify has started is lost, so the server
// cancels again at this interval until the identification has ended.
constexpr std::chrono::milliseconds kCancelInterval{100};
// What a client gets at the end, when the server is stopping, need not wait long: one deadline
// for all of them.
constexpr std::chrono::milliseconds kFarewellTimeout{1000};
constexpr std::uint32_t kIdentifyLimitMilliseconds = 60000;
// Threads that wait for the next connection once theirs has ended.
constexpr std::size_t kIdleWorkers = 16;

std::string Milliseconds(std::chrono::milliseconds value) {
  return std::to_string(value.count()) + " ms";
}

// The threads of every server in the process, those a stop left running included.
class ThreadCount {
 public:
  void Add() {
    const std::lock_guard<std::mutex> lock(mMutex);
    ++mRunning;
  }
  void Remove() {
    {
      const std::lock_guard<std::mutex> lock(mMutex);
      --mRunning;
    }
    mEnded.notify_all();
  }
  bool WaitForNone(Clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(mMutex);
    return mEnded.wait_until(lock, deadline, [this] { return mRunning == 0; });
  }

 private:
  std::mutex mMutex;
  std::condition_variable mEnded;
  std::size_t mRunning = 0;
};

// Never destroyed: a thread that a stop left running may end while the process's statics go.
ThreadCount& ServerThreads() {
  // NOLINTNEXTLINE(cppcoreguidelines-owning-memory,cppcoreguidelines-avoid-non-const-global-variables)
  static auto* const threads = new ThreadCount();
  return *threads;
}

// Starts a thread that counts among the server threads until everything it holds is released.
template <typename Body>
std::thread StartThread(Body body) {
  ServerThreads().Add();
  try {
    return std::thread([body = std::move(body)]() mutable {
      {
        Body running = std::move(body);
        running();
      }
      ServerThreads().Remove();
    });
  } catch (...) {
    ServerThreads().Remove();
    throw;
  }
}

}  // namespace

class Server::Impl : public std::enable_shared_from_this<Impl> {
 public:
  Impl(ServerOptions options, std::shared_ptr<AnswerCapture> capture)
      : mOptions(options),
        mCapture(std::move(capture)),
        mLog(log4cxx::Logger::getLogger("BiometricsService")) {}

  void Run(Listener& listener);
  void Stop();
  // Without a deadline, waits as long as Run takes.
  bool WaitUntilNotRunning(std::optional<Clock::time_point> deadline);

 private:
  struct Client {
    std::uint64_t number = 0;
    PeerIdentity peer;  // the connection's, kept past its end
    // Shared with whoever writes to it or closes it; the server's mutex guards the pointer, which
    // is reset when the connection ends, so its descriptor goes then.
    std::shared_ptr<Connection> connection;
    std::mutex writeMutex;
    bool farewell = false;  // "shutting_down" was sent: nothing follows it; guarded by writeMutex
    // Used by the connection's own thread only: one lookup of the library's logger for the
    // connection's life, not one per request.
    std::optional<Varnik> discovery;
    // The rest is guarded by the server's mutex.
    bool done = false;
    Clock::time_point lastActivity;
    bool gone = false;  // its connection ended
  };

  struct Identification {
    std::shared_ptr<Client> owner;
    bool verify = false;  // the reply says whether the finger is the owner's account's
    IdentifyFinger finger;
    std::shared_ptr<IdentifyRecord> record = std::make_shared<IdentifyRecord>();
    // Guarded by the server's mutex.
    bool ended = false;
    std::thread identifyThread;
    std::thread cancelThread;  // started by the first cancel
  };

  void Serve(const std::shared_ptr<Client>& client);
  void Refuse(const std::shared_ptr<Client>& client, const std::string& refusal);
  // False once the connection is of no further use.
  bool HandleLine(const std::shared_ptr<Client>& client, const std::string& line,
                  std::shared_ptr<Identification>& mine);
  std::shared_ptr<Connection> ConnectionOf(const Client& client);
  bool Send(Client& client, const json& message) { return SendText(client, message.dump()); }
  // A reply already composed as its line's text.
  bool SendText(Client& client, std::string text);
  bool SendError(Client& client, ErrorCode code, const std::string& message);
  // The last line a client gets, once; then its connection is closed.
  void SendFarewell(Client& client, Clock::time_point deadline);
  // Why a new client cannot be served, or empty when it can. Needs the server's mutex held.
  std::string TurnAwayReason(const PeerIdentity& peer) const;
  // Discovery through the connection's own Varnik, made at its first units request.
  static std::string UnitsReply(Client& client);
  bool StartIdentification(const std::shared_ptr<Client>& client,
                           std::shared_ptr<Identification>& mine, bool verify);
  void RunIdentification(const std::shared_ptr<Identification>& identification);
  static json IdentifyReply(const Identification& identification, IdentifyStatus status,
                            std::chrono::milliseconds elapsed);
  json CancelReply(const Client& client, bool& refused);
  // Needs the server's mutex held.
  void RequestCancel(const std::shared_ptr<Identification>& identification);
  void EndIdentification(std::shared_ptr<Identification>& mine, bool cancel);
  void Shutdown();
  void ReapFinished();
  // The service's logger, unlike the library's, composes a line only when its level is on: the
  // lines of every connection and request are checked for it before they are put together.
  void Info(const std::string& message) const { mLog->info(message); }
  void Warn(const std::string& message) const { mLog->warn(message); }
  static std::string Name(const Client& client) {
    return "client " + std::to_string(client.number);
  }

  const ServerOptions mOptions;
  const std::shared_ptr<AnswerCapture> mCapture;
  log4cxx::LoggerPtr mLog;

  std::mutex mMutex;
  std::condition_variable mChanged;
  bool mStopping = false;
  // The stop left the pending identification running: its threads neither log nor write any
  // more, and nobody waits for them.
  bool mAbandoned = false;
  // Identifications that have ended and whose reply is still being written: a stop lets the owner
  // hear it first.
  int mReplying = 0;
  bool mRunning = false;
  Listener* mListener = nullptr;
  std::list<std::shared_ptr<Client>> mClients;
  std::shared_ptr<Identification> mIdentification;  // the pending one, if any
  std::uint64_t mNextClient = 1;
  // Counted among the server's threads, as every other one.
  ConnectionWorkers mWorkers{
      kIdleWorkers, [](std::function<void()> body) { return StartThread(std::move(body)); }};
};

void Server::Impl::Run(Listener& listener) {
  {
    const std::lock_guard<std::mutex> lock(mMutex);
    mListener = &listener;
    mRunning = true;
    if (mStopping) {
      listener.Close();
    }
  }
  Info("serving on " + listener.Endpoint());
  while (std::unique_ptr<Connection> accepted = listener.Accept()) {
    ReapFinished();
    std::shared_ptr<Connection> connection(std::move(accepted));
    auto client = std::make_shared<Client>();
    client->peer = connection->Peer();
    std::string turnedAway;
    {
      const std::lock_guard<std::mutex> lock(mMutex);
      turnedAway = TurnAwayReason(client->peer);
      if (turnedAway.empty()) {
        client->number = mNextClient++;
        client->connection = connection;
        client->lastActivity = Clock::now();
        mClients.push_back(client);
      }
    }
    if (!turnedAway.empty()) {
      Warn("a client was turned away: " + turnedAway + " (" + client->peer.description + ")");
      // A new connection's buffer is empty: the line fits without waiting for the client.
      static_cast<void>(
          connection->WriteLine(ErrorReply(ErrorCode::TOO_MANY_CLIENTS, turnedAway).dump(),
                                std::chrono::milliseconds(0)));
      continue;
    }
    try {
      mWorkers.Post([self = shared_from_this(), client] { self->Serve(client); });
    } catch (const std::system_error& error) {
      // Out of threads: this client goes, the server goes on.
      Warn("a client was turned away: no thread for it (" + std::string(error.what()) + ") (" +
           client->peer.description + ")");
      const std::lock_guard<std::mutex> lock(mMutex);
      client->connection->Close();
      client->connection.reset();
      client->done = true;
    }
  }
  Shutdown();
  Info("stopped");
  const std::lock_guard<std::mutex> lock(mMutex);
  mListener = nullptr;
  mRunning = false;
  mChanged.notify_all();
}

std::string Server::Impl::TurnAwayReason(const PeerIdentity& peer) const {
  std::size_t active = 0;
  std::size_t sameAccount = 0;
  for (const std::shared_ptr<Client>& client : mClients) {
    if (!client->done) {
      ++active;
      if (client->peer.id == peer.id) {
        ++sameAccount;
      }
    }
  }
  if (!peer.privileged && sameAccount >= mOptions.maxConnectionsPerAccount) {
    return "this account has " + std::to_string(sameAccount) + " connections already, its most";
  }
  const std::size_t most =
      mOptions.maxConnections + (peer.privileged ? mOptions.privilegedReserve : 0);
  if (active >= most) {
    return "the service serves " + std::to_string(active) + " clients already";
  }
  return {};
}

void Server::Impl::ReapFinished() {
  std::list<std::shared_ptr<Client>> finished;
  {
    const std::lock_guard<std::mutex> lock(mMutex);
    for (auto it = mClients.begin(); it != mClients.end();) {
      if ((*it)->done) {
        finished.push_back(*it);
        it = mClients.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Their threads have gone back to the workers; the clients go here, outside the lock.
  finished.clear();
}

void Server::Impl::Shutdown() {
  const Clock::time_point start = Clock::now();
  const Clock::time_point end = start + mOptions.stopTimeout;
  std::list<std::shared_ptr<Client>> clients;
  std::string leftIdentification;
  {
    std::unique_lock<std::mutex> lock(mMutex);
    mStopping = true;
    // The owner hears how its identification ended before the connection goes. One may have
    // started just before the stop, after Stop's own cancel.
    const Clock::time_point identificationEnd = start + mOptions.stopTimeout / 2;
    while ((mIdentification || mReplying > 0) && Clock::now() < identificationEnd) {
      if (mIdentification) {
        RequestCancel(mIdentification);
      }
      mChanged.wait_until(lock, identificationEnd);
    }
    if (mIdentification) {
      mAbandoned = true;
      leftIdentification = Name(*mIdentification->owner);
      // Its threads hold what they use; nobody joins them now.
      if (mIdentification->identifyThread.joinable()) {
        mIdentification->identifyThread.detach();
      }
      if (mIdentification->cancelThread.joinable()) {
        mIdentification->cancelThread.detach();
      }
      mChanged.notify_all();
    }
    clients = mClients;
  }
  if (!leftIdentification.empty()) {
    Warn("the identification of " + leftIdentification + " did not end within " +
         Milliseconds(mOptions.stopTimeout / 2) + " of the stop: left running");
  }
  // One deadline for every farewell, so that slow readers cost it once, not once each.
  const Clock::time_point farewellEnd =
      Clock::now() + std::min(mOptions.writeTimeout, kFarewellTimeout);
  for (const std::shared_ptr<Client>& client : clients) {
    SendFarewell(*client, farewellEnd);
  }
  std::vector<std::string> left;
  {
    std::unique_lock<std::mutex> lock(mMutex);
    mChanged.wait_until(lock, std::max(end, farewellEnd), [&clients] {
      return std::all_of(clients.begin(), clients.end(),
                         [](const std::shared_ptr<Client>& client) { return client->done; });
    });
    for (const std::shared_ptr<Client>& client : clients) {
      if (!client->done) {
        left.push_back(Name(*client));
      }
    }
    mClients.clear();
  }
  // Those still serving a client are left to end with it.
  static_cast<void>(mWorkers.Stop(std::max(end, farewellEnd)));
  for (const std::string& name : left) {
    Warn(name + " did not end within " + Milliseconds(mOptions.stopTimeout) +
         " of the stop (a request inside a library call): left running");
  }
  // Workers of identifications that ended by a time-out may still be inside the framework.
  if (!mCapture->WaitForThreads(farewellEnd)) {
    Warn(std::to_string(mCapture->RunningThreads()) +
         " identification worker(s) still inside the framework's identify, which its cancel did "
         "not end: left to end with the process");
  }
}

void Server::Impl::Stop() {
  Listener* listener = nullptr;
  {
    const std::lock_guard<std::mutex> lock(mMutex);
    mStopping = true;
    listener = mListener;
    if (mIdentification) {
      RequestCancel(mIdentification);
    }
    mChanged.notify_all();
  }
  if (listener != nullptr) {
    listener->Close();
  }
}

bool Server::Impl::WaitUntilNotRunning(std::optional<Clock::time_point> deadline) {
  std::unique_lock<std::mutex> lock(mMutex);
  if (!deadline) {
    mChanged.wait(lock, [this] { return !mRunning; });
    return true;
  }
  return mChanged.wait_until(lock, *deadline, [this] { return !mRunning; });
}

void Server::Impl::Serve(const std::shared_ptr<Client>& client) {
  const std::shared_ptr<Connection> connection = ConnectionOf(*client);
  const PeerIdentity& peer = client->peer;
  if (!peer.admitted) {
    Refuse(client, peer.refusal);
  } else {
    if (mLog->isInfoEnabled()) {
      Info(Name(*client) + " connected: " + peer.description);
    }
    std::shared_ptr<Identification> mine;
    std::string line;
    bool open = true;
    while (open) {
      std::chrono::milliseconds wait = mOptions.idleTimeout;
      {
        const std::lock_guard<std::mutex> lock(mMutex);
        const bool identifying = mine && !mine->ended;
        if (!identifying) {
          wait = std::chrono::ceil<std::chrono::milliseconds>(client->lastActivity +
                                                              mOptions.idleTimeout - Clock::now());
        }
      }
      if (wait <= std::chrono::milliseconds::zero()) {
        Warn(Name(*client) + " dropped: nothing came for " + Milliseconds(mOptions.idleTimeout));
        static_cast<void>(SendError(*client, ErrorCode::IDLE,
                                    "nothing came for " + Milliseconds(mOptions.idleTimeout)));
        break;
      }
      switch (connection->ReadLine(&line, kMaxMessageBytes, wait)) {
        case ReadStatus::LINE: {
          {
            const std::lock_guard<std::mutex> lock(mMutex);
            client->lastActivity = Clock::now();
          }
          std::string refusal;
          if (!connection->Readmit(&refusal)) {
            Warn(Name(*client) + " no longer admitted: " + refusal + " (" + peer.description + ")");
            static_cast<void>(SendError(*client, ErrorCode::REFUSED, refusal));
            open = false;
            break;
          }
          open = HandleLine(client, line, mine);
          break;
        }
        case ReadStatus::TIMED_OUT:
          break;  // the loop decides whether the client has been idle too long
        case ReadStatus::TOO_LONG:
          Warn(Name(*client) + " dropped: a message over " + std::to_string(kMaxMessageBytes) +
               " bytes");
          static_cast<void>(SendError(*client, ErrorCode::TOO_LONG,
                                      "a message is at most " + std::to_string(kMaxMessageBytes) +
                                          " bytes before its newline"));
          open = false;
          break;
        case ReadStatus::CLOSED:
          open = false;
          break;
      }
    }
    EndIdentification(mine, true);
    if (mLog->isInfoEnabled()) {
      Info(Name(*client) + " disconnected");
    }
  }
  connection->Close();
  const std::lock_guard<std::mutex> lock(mMutex);
  // The last holder closes the descriptor: this thread, or a farewell that is being written.
  client->connection.reset();
  client->done = true;
  mChanged.notify_all();
}

void Server::Impl::Refuse(const std::shared_ptr<Client>& client, const std::string& refusal) {
  Warn(Name(*client) + " refused: " + refusal + " (" + client->peer.description + ")");
  // The answer to its first line: a client that writes first and reads then would otherwise meet
  // a connection already closed.
  std::string line;
  static_cast<void>(
      ConnectionOf(*client)->ReadLine(&line, kMaxMessageBytes, mOptions.writeTimeout));
  static_cast<void>(SendError(*client, ErrorCode::REFUSED, refusal));
}

std::shared_ptr<Connection> Server::Impl::ConnectionOf(const Client& client) {
  const std::lock_guard<std::mutex> lock(mMutex);
  return client.connection;
}

bool Server::Impl::SendText(Client& client, std::string text) {
  if (text.size() > kMaxMessageBytes) {
    text = ErrorReply(ErrorCode::REPLY_TOO_LARGE,
                      "the reply would take " + std::to_string(text.size()) + " bytes, more than " +
                          std::to_string(kMaxMessageBytes))
               .dump();
  }
  const std::shared_ptr<Connection> connection = ConnectionOf(client);
  if (!connection) {
    return false;
  }
  const std::lock_guard<std::mutex> lock(client.writeMutex);
  if (client.farewell) {
    return false;
  }
  if (connection->WriteLine(text, mOptions.writeTimeout)) {
    return true;
  }
  Warn(Name(client) + " dropped: it did not take a reply within " +
       Milliseconds(mOptions.writeTimeout) + ", or it went away");
  connection->Close();
  return false;
}

bool Server::Impl::SendError(Client& client, ErrorCode code, const std::string& message) {
  return Send(client, ErrorReply(code, message));
}

void Server::Impl::SendFarewell(Client& client, Clock::time_point deadline) {
  const std::shared_ptr<Connection> connection = ConnectionOf(client);
  if (!connection) {
    return;
  }
  {
    // A client whose reply is being written is in the middle of it: closing ends that write.
    const std::unique_lock<std::mutex> lock(client.writeMutex, std::try_to_lock);
    if (lock.owns_lock() && !client.farewell) {
      client.farewell = true;
      static_cast<void>(connection->WriteLine(
          ErrorReply(ErrorCode::SHUTTING_DOWN, "the service is stopping").dump(),
          std::max(
              std::chrono::milliseconds(0),
              std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()))));
    }
  }
  connection->Close();
}

bool Server::Impl::HandleLine(const std::shared_ptr<Client>& client, const std::string& line,
                              std::shared_ptr<Identification>& mine) {
  // The parser would take a NUL byte for the end of the text and ignore what follows.
  if (line.find('\0') != std::string::npos) {
    return SendError(*client, ErrorCode::BAD_JSON, "the line holds a NUL byte");
  }
  const json message = json::parse(line, nullptr, false);
  if (message.is_discarded()) {
    return SendError(*client, ErrorCode::BAD_JSON, "the line is not JSON");
  }
  if (!message.is_object()) {
    return SendError(*client, ErrorCode::BAD_JSON, "expected a JSON object");
  }
  const auto request = message.find("request");
  if (request == message.end() || !request->is_string()) {
    return SendError(*client, ErrorCode::BAD_REQUEST, "/request: expected a string");
  }
  const auto& name = request->get_ref<const std::string&>();
  if (name == kHello) {
    const auto version = message.find("version");
    if (version == message.end() || !version->is_number_integer()) {
      return SendError(*client, ErrorCode::BAD_REQUEST, "/version: expected an integer");
    }
    if (*version != kProtocolVersion) {
      return SendError(*client, ErrorCode::UNSUPPORTED_VERSION,
                       "this service speaks version " + std::to_string(kProtocolVersion));
    }
    return Send(*client, {{"reply", kHello},
                          {"version", kProtocolVersion},
                          {"server", std::string("biometrics ") + kVersionString}});
  }
  if (name == kUnits) {
    return SendText(*client, UnitsReply(*client));
  }
  if (name == kDoctor) {
    return Send(*client, {{"reply", kDoctor}, {"report", ReadinessToJson(CheckReadiness())}});
  }
  if (name == kIdentify || name == kVerify) {
    return StartIdentification(client, mine, name == kVerify);
  }
  if (name == kCancel) {
    bool refused = false;
    const json reply = CancelReply(*client, refused);
    if (refused) {
      Warn(Name(*client) + " may not cancel another account's identification (" +
           client->peer.description + ")");
    }
    return Send(*client, reply);
  }
  return SendError(*client, ErrorCode::UNKNOWN_REQUEST,
                   "/request: expected one of hello, units, identify, verify, cancel, doctor");
}

std::string Server::Impl::UnitsReply(Client& client) {
  if (!client.discovery) {
    client.discovery.emplace();
  }
  EnumerationAnswer answer;
  std::vector<bool> enrolled;
  {
    const AnswerCapture::ThreadScope scope(answer);
    const std::vector<CBiometricUnit> units = client.discovery->GetFingerPrintUnits();
    enrolled.reserve(units.size());
    for (const CBiometricUnit& unit : units) {
      enrolled.push_back(unit.isEnrolled());
    }
  }
  // Varnik builds one record per schema, in the schemas' order.
  return UnitsReplyText(answer.result, answer.schemas, enrolled);
}

bool Server::Impl::StartIdentification(const std::shared_ptr<Client>& client,
                                       std::shared_ptr<Identification>& mine, bool verify) {
  std::shared_ptr<Identification> identification;
  bool stopping = false;
  std::optional<bool> pendingIsOwn;
  {
    const std::lock_guard<std::mutex> lock(mMutex);
    stopping = mStopping;
    if (!stopping && mIdentification) {
      pendingIsOwn = mIdentification->owner == client;
    } else if (!stopping) {
      identification = std::make_shared<Identification>();
      identification->owner = client;
      identification->verify = verify;
      mIdentification = identification;
    }
  }
  if (pendingIsOwn) {
    return SendError(*client, *pendingIsOwn ? ErrorCode::IDENTIFYING : ErrorCode::BUSY,
                     *pendingIsOwn ? "this connection's identification is still pending"
                                   : "another client's identification is pending; one at a time");
  }
  if (stopping) {
    // Its farewell, and the only one: the stop's own would say the same a second time.
    SendFarewell(*client, Clock::now() + std::min(mOptions.writeTimeout, kFarewellTimeout));
    return false;
  }
  // The previous identification of this connection has ended: its threads end at once.
  EndIdentification(mine, false);
  mine = identification;
  if (mLog->isInfoEnabled()) {
    Info(Name(*client) + (verify ? " verifies" : " identifies"));
  }
  if (!Send(*client, {{"event", "identifying"}, {"limit_ms", kIdentifyLimitMilliseconds}})) {
    // Nobody to identify for.
    const std::lock_guard<std::mutex> lock(mMutex);
    mIdentification.reset();
    identification->ended = true;
    mChanged.notify_all();
    return false;
  }
  const std::lock_guard<std::mutex> lock(mMutex);
  identification->identifyThread = StartThread(
      [self = shared_from_this(), identification] { self->RunIdentification(identification); });
  if (mAbandoned) {
    // The stop gave up on it while its event was being written.
    identification->identifyThread.detach();
  }
  return true;
}

json Server::Impl::IdentifyReply(const Identification& identification, IdentifyStatus status,
                                 std::chrono::milliseconds elapsed) {
  const std::optional<IdentifyAnswer> answer = identification.record->Latest();
  const bool matched = status == F_SUCCESS && answer && answer->user;
  // Any enrolled account's finger matches: verify asks whether it was the client's own.
  const bool own = matched && *answer->user == identification.owner->peer.sid;
  if (identification.verify && status == F_SUCCESS && !own) {
    status = F_UNKNOWN_ID;
  }
  json reply{{"reply", identification.verify ? kVerify : kIdentify},
             {"status", IdentifyStatusName(status)},
             {"value", static_cast<std::int32_t>(status)},
             {"elapsed_ms", elapsed.count()}};
  if (identification.verify) {
    reply["own"] = own;
  }
  // Another account's match is not the verifying client's to see.
  if (matched && (!identification.verify || own)) {
    reply["match"] = {
        {"unit_id", answer->unitId}, {"user", *answer->user}, {"subfactor", answer->subFactor}};
  }
  if (status == F_RETRY && answer) {
    reply["reject_detail"] = answer->rejectDetail;
  }
  return reply;
}

void Server::Impl::RunIdentification(const std::shared_ptr<Identification>& identification) {
  const Clock::time_point start = Clock::now();
  IdentifyStatus status = F_INTERNAL;
  {
    const AnswerCapture::IdentifyScope scope(identification->record);
    status = identification->finger.Identify();
  }
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  bool abandoned = false;
  bool ownerGone = false;
  {
    // Ended before the reply goes out: a client that asks again as soon as it has the reply
    // finds no identification of its own still pending.
    const std::lock_guard<std::mutex> lock(mMutex);
    abandoned = mAbandoned && mIdentification == identification;
    ownerGone = identification->owner->gone;
    identification->ended = true;
    identification->owner->lastActivity = Clock::now();
    if (mIdentification == identification) {
      mIdentification.reset();
    }
    ++mReplying;
    mChanged.notify_all();
  }
  if (!abandoned) {
    const json reply = IdentifyReply(*identification, status, elapsed);
    if (mLog->isInfoEnabled()) {
      Info(Name(*identification->owner) +
           (identification->verify ? " verified: " : " identified: ") +
           reply["status"].get<std::string>() +
           (identification->verify && status == F_SUCCESS && !reply["own"].get<bool>()
                ? " (the finger of another account)"
                : ""));
    }
    if (!ownerGone) {
      static_cast<void>(Send(*identification->owner, reply));
    }
  }
  const std::lock_guard<std::mutex> lock(mMutex);
  --mReplying;
  identification->owner->lastActivity = Clock::now();
  mChanged.notify_all();
}

json Server::Impl::CancelReply(const Client& client, bool& refused) {
  const std::lock_guard<std::mutex> lock(mMutex);
  if (!mIdentification) {
    return {{"reply", kCancel}, {"cancelled", false}};
  }
  const PeerIdentity& requester = client.peer;
  const PeerIdentity& owner = mIdentification->owner->peer;
  if (!requester.privileged && requester.id != owner.id) {
    refused = true;
    return ErrorReply(ErrorCode::NOT_YOURS,
                      "the pending identification belongs to another account");
  }
  RequestCancel(mIdentification);
  return {{"reply", kCancel}, {"cancelled", true}};
}

void Server::Impl::RequestCancel(const std::shared_ptr<Identification>& identification) {
  if (identification->cancelThread.joinable() || identification->ended || mAbandoned) {
    return;
  }
  identification->cancelThread = StartThread([self = shared_from_this(), identification] {
    std::unique_lock<std::mutex> lock(self->mMutex);
    while (!identification->ended && !self->mAbandoned) {
      lock.unlock();
      identification->finger.Cancel();
      lock.lock();
      // A deadline on the steady clock: the relative form with a predicate has been seen not to
      // time out on the mingw runtime under Wine.
      self->mChanged.wait_until(lock, Clock::now() + kCancelInterval,
                                [&] { return identification->ended || self->mAbandoned; });
    }
  });
}

void Server::Impl::EndIdentification(std::shared_ptr<Identification>& mine, bool cancel) {
  if (!mine) {
    return;
  }
  std::thread identifyThread;
  std::thread cancelThread;
  {
    std::unique_lock<std::mutex> lock(mMutex);
    if (cancel) {
      mine->owner->gone = true;
    }
    if (cancel && !mine->ended && !mAbandoned) {
      Warn(Name(*mine->owner) + " went away during its identification: cancelling it");
      RequestCancel(mine);
    }
    mChanged.wait(lock, [&] { return mine->ended || mAbandoned; });
    // An abandoned identification's threads were detached by the stop.
    identifyThread = std::move(mine->identifyThread);
    cancelThread = std::move(mine->cancelThread);
  }
  if (identifyThread.joinable()) {
    identifyThread.join();
  }
  if (cancelThread.joinable()) {
    cancelThread.join();
  }
  mine.reset();
}

Server::Server(ServerOptions options) {
  std::shared_ptr<AnswerCapture> capture = AnswerCapture::Make();
  mImpl = std::make_shared<Impl>(options, capture);
  mOverride = std::make_unique<ScopedPlatformOverride>(std::move(capture));
}

Server::~Server() {
  mImpl->Stop();
  // Run ends within the stop's time.
  static_cast<void>(mImpl->WaitUntilNotRunning(std::nullopt));
}

void Server::Run(Listener& listener) { mImpl->Run(listener); }

void Server::Stop() { mImpl->Stop(); }

bool Server::WaitForThreadsToEnd(std::chrono::milliseconds limit) {
  return ServerThreads().WaitForNone(Clock::now() + limit);
}

bool Server::StopWithin(std::chrono::milliseconds limit) {
  mImpl->Stop();
  return mImpl->WaitUntilNotRunning(Clock::now() + limit);
}

}  // namespace Biometrics::service
