// A client object's connection to the service: made on the first request, kept for the object's
// life, made again once when the service closed it meanwhile; and the exchange of one request on
// it, bounded in time, with every message the server sends checked.
#pragma once

#include "service/ClientReplies.h"
#include "service/Connection.h"

#include <biometrics/ServiceClient.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace Biometrics {

struct ServiceFailure {
  ServiceOutcome outcome = ServiceOutcome::PROTOCOL_ERROR;
  std::string message;  // with the next step, where there is one
};

// What a request's caller sees of its exchange, on the exchanging thread.
class ExchangeObserver {
 public:
  ExchangeObserver() = default;
  ExchangeObserver(const ExchangeObserver&) = delete;
  ExchangeObserver& operator=(const ExchangeObserver&) = delete;
  ExchangeObserver(ExchangeObserver&&) = delete;
  ExchangeObserver& operator=(ExchangeObserver&&) = delete;
  virtual ~ExchangeObserver() = default;

  // Before connecting: false ends the exchange at once, with nothing asked.
  virtual bool MayConnect() { return true; }
  // Connected, just before the request is written: false ends the exchange with nothing asked;
  // true hands over the connection the request goes on.
  virtual bool Requesting(const std::shared_ptr<service::Connection>& connection) {
    static_cast<void>(connection);
    return true;
  }
  // The service closed a kept connection before it took the request: it is asked again on a
  // new one.
  virtual void Retrying() {}
  // An event for the request in flight. May move `deadline`; throws std::invalid_argument for
  // an event it cannot read.
  virtual void OnEvent(const service::ServerMessage& event,
                       std::chrono::steady_clock::time_point& deadline) {
    static_cast<void>(event);
    static_cast<void>(deadline);
  }
  // The connection broke after the request was taken; true when this side broke it on purpose
  // (a cancel that could not be written), so that no failure is reported.
  virtual bool BrokeOnPurpose() { return false; }
};

class ServiceChannel {
 public:
  // A request's answer waits at most this long, an identification's aside.
  static constexpr std::chrono::milliseconds kReplyTimeout{10000};

  explicit ServiceChannel(ServiceClientOptions options);
  ~ServiceChannel();
  ServiceChannel(const ServiceChannel&) = delete;
  ServiceChannel& operator=(const ServiceChannel&) = delete;
  ServiceChannel(ServiceChannel&&) = delete;
  ServiceChannel& operator=(ServiceChannel&&) = delete;

  [[nodiscard]] const std::string& Endpoint() const { return mOptions.endpoint; }

  // Sends {"request": `name`} and returns the reply named `name`. nullopt with `failure` set
  // when the service answered an error, broke the connection, did not answer in time or sent
  // what this client cannot read; nullopt with `failure` empty when `observer` ended the
  // exchange before the request was written. Never throws but for want of memory.
  std::optional<service::ServerMessage> Ask(const char* name, ExchangeObserver& observer,
                                            std::optional<ServiceFailure>& failure);

  // Closes the connection; the next Ask makes a new one.
  void Close();

  // `reason` with the step that helps: where to start the service, whom to ask for access.
  [[nodiscard]] std::string WithNextStep(const std::string& reason, ServiceOutcome outcome) const;

 private:
  enum class Read { ANSWER, FAILED, RETRY };
  Read Await(const char* name, bool mayRetry, ExchangeObserver& observer,
             std::optional<service::ServerMessage>& answer, std::optional<ServiceFailure>& failure);
  bool Connect(std::optional<ServiceFailure>& failure);
  [[nodiscard]] ServiceFailure Failed(ServiceOutcome outcome, const std::string& reason) const;

  ServiceClientOptions mOptions;
  std::shared_ptr<service::Connection> mConnection;
  bool mHelloSent = false;     // on mConnection
  bool mHelloPending = false;  // sent, not yet answered
};

}  // namespace Biometrics
