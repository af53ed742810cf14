#include "service/Server.h"

#include "platform/Format.h"
#include "platform/Utf8.h"
#include "service/AnswerCapture.h"
#include "service/Protocol.h"

#include <biometrics/IdentifyFinger.h>
#include <biometrics/Readiness.h>
#include <biometrics/Varnik.h>
#include <biometrics/Version.h>

#include <log4cxx/logger.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <mutex>
#include <string>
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
// What a client gets at the end, when the server is stopping or full, need not wait long.
constexpr std::chrono::milliseconds kFarewellTimeout{1000};
constexpr std::uint32_t kIdentifyLimitMilliseconds = 60000;

std::string HResultText(HRESULT value) { return "0x" + ToUtf8(Format::Hex(value)); }

}  // namespace

class Server::Impl {
 public:
  explicit Impl(ServerOptions options)
      : mOptions(options), mLog(log4cxx::Logger::getLogger("BiometricsService")) {}

  void Run(Listener& listener);
  void Stop();
  void WaitUntilNotRunning();

 private:
  struct Client {
    std::uint64_t number = 0;
    std::unique_ptr<Connection> connection;
    std::mutex writeMutex;
    std::thread thread;
    std::atomic<bool> done{false};
    Clock::time_point lastActivity;  // guarded by the server's mutex
    bool gone = false;               // its connection ended; guarded by the server's mutex
  };

  struct Identification {
    std::shared_ptr<Client> owner;
    IdentifyFinger finger;
    bool ended = false;  // guarded by the server's mutex
    std::thread identifyThread;
    std::thread cancelThread;  // started by the first cancel
  };

  void Serve(const std::shared_ptr<Client>& client);
  // False once the connection is of no further use.
  bool HandleLine(const std::shared_ptr<Client>& client, const std::string& line,
                  std::shared_ptr<Identification>& mine);
  bool Send(Client& client, const json& message);
  bool SendError(Client& client, ErrorCode code, const std::string& message);
  static json UnitsReply();
  bool StartIdentification(const std::shared_ptr<Client>& client,
                           std::shared_ptr<Identification>& mine);
  void RunIdentification(const std::shared_ptr<Identification>& identification);
  json CancelReply(const Client& client, bool& refused);
  // Needs the server's mutex held.
  void RequestCancel(const std::shared_ptr<Identification>& identification);
  void EndIdentification(std::shared_ptr<Identification>& mine, bool cancel);
  void Shutdown();
  void Info(const std::string& message) const { mLog->info(message); }
  void Warn(const std::string& message) const { mLog->warn(message); }
  static std::string Name(const Client& client) {
    return "client " + std::to_string(client.number);
  }

  const ServerOptions mOptions;
  AnswerCapture mCapture;
  log4cxx::LoggerPtr mLog;

  std::mutex mMutex;
  std::condition_variable mChanged;
  bool mStopping = false;
  bool mRunning = false;
  Listener* mListener = nullptr;
  std::list<std::shared_ptr<Client>> mClients;
  std::shared_ptr<Identification> mIdentification;  // the pending one, if any
  std::uint64_t mNextClient = 1;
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
  while (std::unique_ptr<Connection> connection = listener.Accept()) {
    std::list<std::shared_ptr<Client>> finished;
    std::size_t active = 0;
    {
      const std::lock_guard<std::mutex> lock(mMutex);
      for (auto it = mClients.begin(); it != mClients.end();) {
        if ((*it)->done) {
          finished.push_back(*it);
          it = mClients.erase(it);
        } else {
          ++it;
          ++active;
        }
      }
    }
    for (const std::shared_ptr<Client>& client : finished) {
      client->thread.join();
    }
    if (active >= mOptions.maxConnections) {
      Warn("a client was turned away: " + std::to_string(active) + " clients are being served (" +
           connection->Peer().description + ")");
      static_cast<void>(connection->WriteLine(
          ErrorReply(ErrorCode::TOO_MANY_CLIENTS,
                     "the service serves " + std::to_string(active) + " clients already")
              .dump(),
          std::min(mOptions.writeTimeout, kFarewellTimeout)));
      continue;
    }
    auto client = std::make_shared<Client>();
    client->connection = std::move(connection);
    {
      const std::lock_guard<std::mutex> lock(mMutex);
      client->number = mNextClient++;
      client->lastActivity = Clock::now();
      mClients.push_back(client);
    }
    client->thread = std::thread([this, client] { Serve(client); });
  }
  Shutdown();
  Info("stopped");
  const std::lock_guard<std::mutex> lock(mMutex);
  mListener = nullptr;
  mRunning = false;
  mChanged.notify_all();
}

void Server::Impl::Shutdown() {
  std::list<std::shared_ptr<Client>> clients;
  {
    std::unique_lock<std::mutex> lock(mMutex);
    mStopping = true;
    // The owner hears how its identification ended before the connection goes. One may have
    // started just before the stop, after Stop's own cancel.
    while (mIdentification) {
      RequestCancel(mIdentification);
      mChanged.wait(lock);
    }
    clients.swap(mClients);
  }
  for (const std::shared_ptr<Client>& client : clients) {
    if (!client->done) {
      const std::lock_guard<std::mutex> lock(client->writeMutex);
      static_cast<void>(client->connection->WriteLine(
          ErrorReply(ErrorCode::SHUTTING_DOWN, "the service is stopping").dump(),
          std::min(mOptions.writeTimeout, kFarewellTimeout)));
    }
    client->connection->Close();
  }
  for (const std::shared_ptr<Client>& client : clients) {
    client->thread.join();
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

void Server::Impl::WaitUntilNotRunning() {
  std::unique_lock<std::mutex> lock(mMutex);
  mChanged.wait(lock, [this] { return !mRunning; });
}

void Server::Impl::Serve(const std::shared_ptr<Client>& client) {
  Connection& connection = *client->connection;
  const PeerIdentity& peer = connection.Peer();
  if (!peer.admitted) {
    Warn(Name(*client) + " refused: " + peer.refusal + " (" + peer.description + ")");
    static_cast<void>(SendError(*client, ErrorCode::REFUSED, peer.refusal));
  } else {
    Info(Name(*client) + " connected: " + peer.description);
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
        Warn(Name(*client) + " dropped: nothing came for " +
             std::to_string(mOptions.idleTimeout.count()) + " ms");
        static_cast<void>(
            SendError(*client, ErrorCode::IDLE,
                      "nothing came for " + std::to_string(mOptions.idleTimeout.count()) + " ms"));
        break;
      }
      switch (connection.ReadLine(&line, kMaxMessageBytes, wait)) {
        case ReadStatus::LINE: {
          const std::lock_guard<std::mutex> lock(mMutex);
          client->lastActivity = Clock::now();
        }
          open = HandleLine(client, line, mine);
          break;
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
    Info(Name(*client) + " disconnected");
  }
  connection.Close();
  client->done = true;
}

bool Server::Impl::Send(Client& client, const json& message) {
  std::string text = message.dump();
  if (text.size() > kMaxMessageBytes) {
    text = ErrorReply(ErrorCode::REPLY_TOO_LARGE,
                      "the reply would take " + std::to_string(text.size()) + " bytes, more than " +
                          std::to_string(kMaxMessageBytes))
               .dump();
  }
  const std::lock_guard<std::mutex> lock(client.writeMutex);
  if (client.connection->WriteLine(text, mOptions.writeTimeout)) {
    return true;
  }
  Warn(Name(client) + " dropped: it did not take a reply within " +
       std::to_string(mOptions.writeTimeout.count()) + " ms, or it went away");
  client.connection->Close();
  return false;
}

bool Server::Impl::SendError(Client& client, ErrorCode code, const std::string& message) {
  return Send(client, ErrorReply(code, message));
}

bool Server::Impl::HandleLine(const std::shared_ptr<Client>& client, const std::string& line,
                              std::shared_ptr<Identification>& mine) {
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
    return Send(*client, UnitsReply());
  }
  if (name == kDoctor) {
    return Send(*client, {{"reply", kDoctor}, {"report", ReadinessToJson(CheckReadiness())}});
  }
  if (name == kIdentify) {
    return StartIdentification(client, mine);
  }
  if (name == kCancel) {
    bool refused = false;
    const json reply = CancelReply(*client, refused);
    if (refused) {
      Warn(Name(*client) + " may not cancel another account's identification (" +
           client->connection->Peer().description + ")");
    }
    return Send(*client, reply);
  }
  return SendError(*client, ErrorCode::UNKNOWN_REQUEST,
                   "/request: expected one of hello, units, identify, cancel, doctor");
}

json Server::Impl::UnitsReply() {
  EnumerationAnswer answer;
  std::vector<CBiometricUnit> units;
  {
    const AnswerCapture::ThreadScope scope(answer);
    units = Varnik().GetFingerPrintUnits();
  }
  json list = json::array();
  // Varnik builds one record per schema, in the schemas' order.
  for (std::size_t index = 0; index < units.size() && index < answer.schemas.size(); ++index) {
    list.push_back(UnitToJson(answer.schemas[index], units[index].isEnrolled()));
  }
  json reply{{"reply", kUnits}};
  if (answer.result) {
    reply["hresult"] = *answer.result;
    reply["hresult_text"] = HResultText(*answer.result);
  } else {
    reply["hresult"] = nullptr;
    reply["hresult_text"] = nullptr;
  }
  reply["units"] = std::move(list);
  return reply;
}

bool Server::Impl::StartIdentification(const std::shared_ptr<Client>& client,
                                       std::shared_ptr<Identification>& mine) {
  std::shared_ptr<Identification> identification;
  {
    const std::lock_guard<std::mutex> lock(mMutex);
    if (mStopping) {
      return SendError(*client, ErrorCode::SHUTTING_DOWN, "the service is stopping");
    }
    if (mIdentification) {
      const bool own = mIdentification->owner == client;
      return SendError(*client, own ? ErrorCode::IDENTIFYING : ErrorCode::BUSY,
                       own ? "this connection's identification is still pending"
                           : "another client's identification is pending; one at a time");
    }
    identification = std::make_shared<Identification>();
    identification->owner = client;
    mIdentification = identification;
  }
  // The previous identification of this connection has ended: its threads end at once.
  EndIdentification(mine, false);
  mine = identification;
  Info(Name(*client) + " identifies");
  if (!Send(*client, {{"event", "identifying"}, {"limit_ms", kIdentifyLimitMilliseconds}})) {
    // Nobody to identify for.
    const std::lock_guard<std::mutex> lock(mMutex);
    mIdentification.reset();
    identification->ended = true;
    mChanged.notify_all();
    return false;
  }
  mCapture.ForgetIdentify();
  identification->identifyThread =
      std::thread([this, identification] { RunIdentification(identification); });
  return true;
}

void Server::Impl::RunIdentification(const std::shared_ptr<Identification>& identification) {
  const Clock::time_point start = Clock::now();
  const IdentifyStatus status = identification->finger.Identify();
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  Info(Name(*identification->owner) + " identified: " + IdentifyStatusName(status));
  json reply{{"reply", kIdentify},
             {"status", IdentifyStatusName(status)},
             {"value", static_cast<std::int32_t>(status)},
             {"elapsed_ms", elapsed.count()}};
  if (mOptions.reportMatch) {
    if (const std::optional<IdentifyAnswer> answer = mCapture.LatestIdentify()) {
      if (status == F_SUCCESS && answer->user) {
        reply["match"] = {
            {"unit_id", answer->unitId}, {"user", *answer->user}, {"subfactor", answer->subFactor}};
      }
      if (status == F_RETRY) {
        reply["reject_detail"] = answer->rejectDetail;
      }
    }
  }
  bool ownerGone = false;
  {
    const std::lock_guard<std::mutex> lock(mMutex);
    ownerGone = identification->owner->gone;
  }
  if (!ownerGone) {
    static_cast<void>(Send(*identification->owner, reply));
  }
  const std::lock_guard<std::mutex> lock(mMutex);
  identification->ended = true;
  identification->owner->lastActivity = Clock::now();
  if (mIdentification == identification) {
    mIdentification.reset();
  }
  mChanged.notify_all();
}

json Server::Impl::CancelReply(const Client& client, bool& refused) {
  const std::lock_guard<std::mutex> lock(mMutex);
  if (!mIdentification) {
    return {{"reply", kCancel}, {"cancelled", false}};
  }
  const PeerIdentity& requester = client.connection->Peer();
  const PeerIdentity& owner = mIdentification->owner->connection->Peer();
  if (!requester.privileged && requester.id != owner.id) {
    refused = true;
    return ErrorReply(ErrorCode::NOT_YOURS,
                      "the pending identification belongs to another account");
  }
  RequestCancel(mIdentification);
  return {{"reply", kCancel}, {"cancelled", true}};
}

void Server::Impl::RequestCancel(const std::shared_ptr<Identification>& identification) {
  if (identification->cancelThread.joinable() || identification->ended) {
    return;
  }
  identification->cancelThread = std::thread([this, identification] {
    std::unique_lock<std::mutex> lock(mMutex);
    while (!identification->ended) {
      lock.unlock();
      identification->finger.Cancel();
      lock.lock();
      // A deadline on the steady clock: the relative form with a predicate has been seen not to
      // time out on the mingw runtime under Wine.
      mChanged.wait_until(lock, std::chrono::steady_clock::now() + kCancelInterval,
                          [&] { return identification->ended; });
    }
  });
}

void Server::Impl::EndIdentification(std::shared_ptr<Identification>& mine, bool cancel) {
  if (!mine) {
    return;
  }
  {
    std::unique_lock<std::mutex> lock(mMutex);
    if (cancel) {
      mine->owner->gone = true;
    }
    if (cancel && !mine->ended) {
      Warn(Name(*mine->owner) + " went away during its identification: cancelling it");
      RequestCancel(mine);
    }
    mChanged.wait(lock, [&] { return mine->ended; });
  }
  if (mine->identifyThread.joinable()) {
    mine->identifyThread.join();
  }
  if (mine->cancelThread.joinable()) {
    mine->cancelThread.join();
  }
  mine.reset();
}

Server::Server(ServerOptions options) : mImpl(std::make_unique<Impl>(options)) {}

Server::~Server() {
  mImpl->Stop();
  mImpl->WaitUntilNotRunning();
}

void Server::Run(Listener& listener) { mImpl->Run(listener); }

void Server::Stop() { mImpl->Stop(); }

}  // namespace Biometrics::service
