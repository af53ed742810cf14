#include "service/ServiceChannel.h"

#include "service/ClientSteps.h"
#include "service/Protocol.h"
#ifndef _WIN32
#include "service/unix/UnixSocket.h"

#include <grp.h>
#include <sys/stat.h>
#endif

#include <mutex>
#include <stdexcept>
#include <utility>
#include <vector>

namespace Biometrics {
namespace {

using nlohmann::json;
using service::ErrorCode;
using service::ServerMessage;

// NOLINTNEXTLINE(cppcoreguidelines-avoid-non-const-global-variables): the tests' seam
std::mutex gStepMutex;
// NOLINTNEXTLINE(cppcoreguidelines-avoid-non-const-global-variables)
service::ClientStepObserver gStepObserver;

ServiceOutcome OutcomeOfError(const std::string& code) {
  const std::optional<ErrorCode> error = service::ErrorCodeFromName(code);
  if (!error) {
    return ServiceOutcome::PROTOCOL_ERROR;
  }
  switch (*error) {
    case ErrorCode::REFUSED:
      return ServiceOutcome::REFUSED;
    case ErrorCode::BUSY:
      return ServiceOutcome::BUSY;
    case ErrorCode::TOO_MANY_CLIENTS:
      return ServiceOutcome::UNREACHABLE;
    case ErrorCode::SHUTTING_DOWN:
    case ErrorCode::IDLE:
      return ServiceOutcome::CONNECTION_LOST;
    default:
      return ServiceOutcome::PROTOCOL_ERROR;
  }
}

// The errors that end a connection the service no longer serves: a kept one is made again.
bool EndsAKeptConnection(const std::string& code) {
  return code == service::ErrorCodeName(ErrorCode::IDLE) ||
         code == service::ErrorCodeName(ErrorCode::SHUTTING_DOWN);
}

#ifndef _WIN32
// The group of the socket's file, by name where it has one: the group to be added to.
std::optional<std::string> SocketGroup(const std::string& path) {
  struct stat file {};
  if (::stat(path.c_str(), &file) != 0) {
    return std::nullopt;
  }
  std::vector<char> buffer(16384);
  group entry{};
  group* found = nullptr;
  if (::getgrgid_r(file.st_gid, &entry, buffer.data(), buffer.size(), &found) == 0 &&
      found != nullptr) {
    return std::string(found->gr_name);
  }
  return std::to_string(file.st_gid);
}
#endif

}  // namespace

namespace service {

ScopedClientStepObserver::ScopedClientStepObserver(ClientStepObserver observer) {
  const std::lock_guard<std::mutex> lock(gStepMutex);
  gStepObserver = std::move(observer);
}

ScopedClientStepObserver::~ScopedClientStepObserver() {
  const std::lock_guard<std::mutex> lock(gStepMutex);
  gStepObserver = nullptr;
}

void NotifyClientStep(ClientStep step) {
  ClientStepObserver observer;
  {
    const std::lock_guard<std::mutex> lock(gStepMutex);
    observer = gStepObserver;
  }
  if (observer) {
    observer(step);
  }
}

}  // namespace service

ServiceChannel::ServiceChannel(ServiceClientOptions options) : mOptions(std::move(options)) {}

ServiceChannel::~ServiceChannel() = default;

void ServiceChannel::Close() {
  if (mConnection) {
    mConnection->Close();
    mConnection.reset();
  }
  mHelloSent = false;
  mHelloPending = false;
}

std::string ServiceChannel::WithNextStep(const std::string& reason, ServiceOutcome outcome) const {
#ifdef _WIN32
  const std::string status = "biometrics service status";
#else
  const std::string status =
      mOptions.endpoint == DefaultServiceEndpoint() ? "systemctl status biometrics" : "its log";
#endif
  switch (outcome) {
    case ServiceOutcome::BUSY:
      return reason + "; try again once that identification has ended";
    case ServiceOutcome::CONNECTION_LOST:
      return reason + "; the service may have stopped or hang: see " + status;
    case ServiceOutcome::PROTOCOL_ERROR:
      return reason + "; the service and this client may be of different versions";
#ifndef _WIN32
    case ServiceOutcome::REFUSED:
      if (const std::optional<std::string> group = SocketGroup(mOptions.endpoint)) {
        return reason + "; ask to be added to group " + *group;
      }
      return reason;
#endif
    default:
      return reason;
  }
}

ServiceFailure ServiceChannel::Failed(ServiceOutcome outcome, const std::string& reason) const {
  return ServiceFailure{outcome, WithNextStep(reason, outcome)};
}

bool ServiceChannel::Connect(std::optional<ServiceFailure>& failure) {
  std::string error;
#ifdef _WIN32
  if (!mOptions.serverUser.empty()) {
    failure = ServiceFailure{ServiceOutcome::UNREACHABLE,
                             "connect " + mOptions.endpoint +
                                 ": a server's user is named for a Unix socket only; a pipe's "
                                 "server is trusted when it is SYSTEM or this client's account"};
    return false;
  }
  std::unique_ptr<service::Connection> connection =
      service::ConnectToService(mOptions.endpoint, &error);
  if (!connection) {
    failure = ServiceFailure{ServiceOutcome::UNREACHABLE, error};
    return false;
  }
#else
  service::ConnectProblem problem = service::ConnectProblem::NONE;
  std::unique_ptr<service::Connection> connection =
      service::ConnectToUnixService(mOptions.endpoint, mOptions.serverUser, &error, &problem);
  if (!connection) {
    if (problem == service::ConnectProblem::NO_SERVER) {
      error += mOptions.endpoint == DefaultServiceEndpoint()
                   ? "; start the service: systemctl start biometrics"
                   : "; start the service: biometrics serve --socket " + mOptions.endpoint;
    } else if (problem == service::ConnectProblem::NO_ACCESS) {
      if (const std::optional<std::string> group = SocketGroup(mOptions.endpoint)) {
        error += "; ask to be added to group " + *group;
      }
    }
    failure = ServiceFailure{ServiceOutcome::UNREACHABLE, error};
    return false;
  }
#endif
  mConnection = std::move(connection);
  mHelloSent = false;
  mHelloPending = false;
  return true;
}

std::optional<ServerMessage> ServiceChannel::Ask(const char* name, ExchangeObserver& observer,
                                                 std::optional<ServiceFailure>& failure) {
  failure.reset();
  const json request{{"request", name}};
  // One retry: a kept connection that the service closed meanwhile, before it took the request.
  for (int attempt = 0;; ++attempt) {
    service::NotifyClientStep(service::ClientStep::CONNECTING);
    if (!observer.MayConnect()) {
      return std::nullopt;
    }
    const bool made = !mConnection;
    if (made && !Connect(failure)) {
      return std::nullopt;
    }
    service::NotifyClientStep(service::ClientStep::CONNECTED);
    if (!observer.Requesting(mConnection)) {
      return std::nullopt;
    }
    std::string text;
    if (!mHelloSent) {
      // With the request, in one write: one round trip.
      text =
          json{{"request", service::kHello}, {"version", service::kProtocolVersion}}.dump() + "\n";
      mHelloSent = true;
      mHelloPending = true;
    }
    text += request.dump();
    // A failed write is no answer yet: a service that refused this client, or closed a kept
    // connection, may have said why before it closed, its reason waiting to be read.
    static_cast<void>(mConnection->WriteLine(text, kReplyTimeout));
    service::NotifyClientStep(service::ClientStep::REQUESTED);
    std::optional<ServerMessage> answer;
    const Read read = Await(name, !made && attempt == 0, observer, answer, failure);
    if (read == Read::RETRY) {
      Close();
      observer.Retrying();
      continue;
    }
    if (read == Read::FAILED) {
      Close();
    }
    return answer;
  }
}

ServiceChannel::Read ServiceChannel::Await(const char* name, bool mayRetry,
                                           ExchangeObserver& observer,
                                           std::optional<ServerMessage>& answer,
                                           std::optional<ServiceFailure>& failure) {
  const std::string& endpoint = mOptions.endpoint;
  auto deadline = std::chrono::steady_clock::now() + kReplyTimeout;
  bool heard = false;  // the service said something about this request
  std::string line;
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    const service::ReadStatus status = mConnection->ReadLine(
        &line, service::kMaxMessageBytes, std::max(left, std::chrono::milliseconds(0)));
    if (status == service::ReadStatus::TIMED_OUT) {
      failure = Failed(ServiceOutcome::CONNECTION_LOST,
                       "the service at " + endpoint + " did not answer " + name + " in time");
      return Read::FAILED;
    }
    if (status == service::ReadStatus::TOO_LONG) {
      failure = Failed(ServiceOutcome::PROTOCOL_ERROR,
                       "the service at " + endpoint + " sent a line that is too long");
      return Read::FAILED;
    }
    if (status == service::ReadStatus::CLOSED) {
      if (mayRetry && !heard) {
        return Read::RETRY;
      }
      if (observer.BrokeOnPurpose()) {
        return Read::FAILED;
      }
      failure = Failed(ServiceOutcome::CONNECTION_LOST,
                       "the connection to the service at " + endpoint + " was lost");
      return Read::FAILED;
    }
    try {
      ServerMessage message = service::ReadServerMessage(line);
      switch (message.kind) {
        case ServerMessage::Kind::EVENT:
          heard = true;
          observer.OnEvent(message, deadline);
          continue;
        case ServerMessage::Kind::ERROR_REPLY:
          if (mayRetry && !heard && EndsAKeptConnection(message.name)) {
            return Read::RETRY;
          }
          if (mHelloPending &&
              message.name == service::ErrorCodeName(ErrorCode::UNSUPPORTED_VERSION)) {
            failure = Failed(ServiceOutcome::PROTOCOL_ERROR,
                             "the service at " + endpoint +
                                 " speaks another protocol version: " + message.message);
            return Read::FAILED;
          }
          if (message.name == service::ErrorCodeName(ErrorCode::UNKNOWN_REQUEST)) {
            failure = Failed(ServiceOutcome::PROTOCOL_ERROR,
                             "the service at " + endpoint + " does not know the request " + name +
                                 ": it is older than this client");
            return Read::FAILED;
          }
          failure =
              Failed(OutcomeOfError(message.name), "the service at " + endpoint + " answered " +
                                                       message.name + ": " + message.message);
          if (message.name == service::ErrorCodeName(ErrorCode::TOO_MANY_CLIENTS)) {
            failure->message += "; try again once other clients have gone";
          }
          return Read::FAILED;
        case ServerMessage::Kind::REPLY:
          break;
      }
      if (message.name == service::kHello) {
        if (service::HelloVersion(message.body) != service::kProtocolVersion) {
          failure = Failed(ServiceOutcome::PROTOCOL_ERROR,
                           "the service at " + endpoint + " speaks another protocol version");
          return Read::FAILED;
        }
        mHelloPending = false;
        continue;
      }
      if (message.name == service::kCancel) {
        continue;  // the answer to a cancel of this client's identification
      }
      if (message.name != name || mHelloPending) {
        throw std::invalid_argument(
            "a " + message.name + " reply where " +
            (mHelloPending ? std::string("hello's") : name + std::string("'s")) + " was due");
      }
      answer = std::move(message);
      return Read::ANSWER;
    } catch (const std::invalid_argument& error) {
      failure = Failed(
          ServiceOutcome::PROTOCOL_ERROR,
          "the service at " + endpoint + " sent what this client cannot read: " + error.what());
      return Read::FAILED;
    }
  }
}

}  // namespace Biometrics
