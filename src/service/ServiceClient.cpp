#include <biometrics/ServiceClient.h>

#include "service/Connection.h"
#include "service/Protocol.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <mutex>
#include <stdexcept>
#include <utility>

namespace Biometrics {
namespace {

using nlohmann::json;
using service::Connection;
using service::ErrorCode;

// Discovery and the doctor answer within this long on any machine that works at all.
constexpr std::chrono::milliseconds kReplyTimeout{60000};
// An identification may last as long as the service's machine takes; only a lost connection ends
// the wait early. The wait is cut into slices of this length.
constexpr std::chrono::milliseconds kIdentifySlice{60000};

struct Failure {
  ServiceOutcome outcome;
  std::string message;
};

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

// One request's exchange: hello and the request, then the replies until the one asked for.
class Exchange {
 public:
  explicit Exchange(std::string endpoint) : mEndpoint(std::move(endpoint)) {}

  // Connects and sends hello and the request. Null on failure, with `failure` set.
  std::shared_ptr<Connection> Start(const char* request, std::optional<Failure>& failure) {
    std::string error;
    std::unique_ptr<Connection> connection = service::ConnectToService(mEndpoint, &error);
    if (!connection) {
      failure = Failure{ServiceOutcome::UNREACHABLE, error};
      return nullptr;
    }
    const json hello{{"request", service::kHello}, {"version", service::kProtocolVersion}};
    const json asked{{"request", request}};
    // Both at once: one round trip. A failed write is no answer yet: a service that refused
    // this client may have closed the connection already, its reason waiting to be read.
    static_cast<void>(connection->WriteLine(hello.dump() + "\n" + asked.dump(), kReplyTimeout));
    return connection;
  }

  // The reply named `expected`, after hello's; nullopt with `failure` set otherwise.
  std::optional<json> Await(Connection& connection, const char* expected,
                            std::chrono::milliseconds slice, bool endless,
                            std::optional<Failure>& failure) const {
    bool greeted = false;
    std::string line;
    while (true) {
      const service::ReadStatus status =
          connection.ReadLine(&line, service::kMaxMessageBytes, slice);
      if (status == service::ReadStatus::TIMED_OUT && endless) {
        continue;
      }
      if (status != service::ReadStatus::LINE) {
        failure =
            Failure{status == service::ReadStatus::TIMED_OUT  ? ServiceOutcome::CONNECTION_LOST
                    : status == service::ReadStatus::TOO_LONG ? ServiceOutcome::PROTOCOL_ERROR
                                                              : ServiceOutcome::CONNECTION_LOST,
                    status == service::ReadStatus::TIMED_OUT
                        ? "the service at " + mEndpoint + " did not answer in time"
                    : status == service::ReadStatus::TOO_LONG
                        ? "the service at " + mEndpoint + " sent a line that is too long"
                        : "the connection to the service at " + mEndpoint + " was lost"};
        return std::nullopt;
      }
      json message = json::parse(line, nullptr, false);
      if (!message.is_object()) {
        failure = Failure{ServiceOutcome::PROTOCOL_ERROR,
                          "the service at " + mEndpoint + " sent a line that is not a JSON object"};
        return std::nullopt;
      }
      const auto reply = message.find("reply");
      if (reply == message.end() || !reply->is_string()) {
        continue;  // an event
      }
      if (*reply == "error") {
        const std::string code = message.value("error", std::string());
        failure =
            Failure{OutcomeOfError(code), "the service at " + mEndpoint + " answered " + code +
                                              ": " + message.value("message", std::string())};
        return std::nullopt;
      }
      if (*reply == service::kHello) {
        if (message.value("version", 0) != service::kProtocolVersion) {
          failure = Failure{ServiceOutcome::PROTOCOL_ERROR,
                            "the service at " + mEndpoint + " speaks another protocol version"};
          return std::nullopt;
        }
        greeted = true;
        continue;
      }
      if (*reply == expected && greeted) {
        return message;
      }
    }
  }

 private:
  std::string mEndpoint;
};

Failure ProtocolFailure(const std::string& endpoint, const std::exception& error) {
  return Failure{
      ServiceOutcome::PROTOCOL_ERROR,
      "the service at " + endpoint + " sent a reply this client cannot read: " + error.what()};
}

}  // namespace

const char* ServiceOutcomeName(ServiceOutcome outcome) {
  switch (outcome) {
    case ServiceOutcome::OK:
      return "OK";
    case ServiceOutcome::UNREACHABLE:
      return "UNREACHABLE";
    case ServiceOutcome::REFUSED:
      return "REFUSED";
    case ServiceOutcome::BUSY:
      return "BUSY";
    case ServiceOutcome::CONNECTION_LOST:
      return "CONNECTION_LOST";
    case ServiceOutcome::PROTOCOL_ERROR:
      return "PROTOCOL_ERROR";
  }
  return "unknown";
}

std::string DefaultServiceEndpoint() {
#ifdef _WIN32
  return R"(\\.\pipe\biometrics)";
#else
  return "/run/biometrics/biometrics.sock";
#endif
}

// --- ServiceVarnik -------------------------------------------------------------------------------

ServiceVarnik::ServiceVarnik() : ServiceVarnik(DefaultServiceEndpoint()) {}

ServiceVarnik::ServiceVarnik(std::string endpoint) : mEndpoint(std::move(endpoint)) {}

std::vector<CBiometricUnit> ServiceVarnik::GetFingerPrintUnits() {
  mEnumerationResult.reset();
  std::optional<Failure> failure;
  std::vector<CBiometricUnit> units;
  Exchange exchange(mEndpoint);
  if (const std::shared_ptr<Connection> connection = exchange.Start(service::kUnits, failure)) {
    if (const std::optional<json> reply =
            exchange.Await(*connection, service::kUnits, kReplyTimeout, false, failure)) {
      try {
        const json& list = reply->at("units");
        if (!list.is_array()) {
          throw std::invalid_argument("/units: expected an array");
        }
        for (std::size_t index = 0; index < list.size(); ++index) {
          const service::UnitRecord record =
              service::UnitFromJson(list[index], "/units/" + std::to_string(index));
          CBiometricUnit& unit = units.emplace_back(record.schema);
          if (record.enrolled) {
            unit.setEnrolled(true);
          }
        }
        const json& result = reply->at("hresult");
        if (result.is_number_integer()) {
          mEnumerationResult = result.get<HRESULT>();
        }
      } catch (const std::exception& error) {
        units.clear();
        failure = ProtocolFailure(mEndpoint, error);
      }
    }
  }
  mOutcome = failure ? failure->outcome : ServiceOutcome::OK;
  mError = failure ? failure->message : std::string();
  return units;
}

std::optional<ReadinessReport> ServiceVarnik::CheckReadiness() {
  std::optional<Failure> failure;
  std::optional<ReadinessReport> report;
  Exchange exchange(mEndpoint);
  if (const std::shared_ptr<Connection> connection = exchange.Start(service::kDoctor, failure)) {
    if (const std::optional<json> reply =
            exchange.Await(*connection, service::kDoctor, kReplyTimeout, false, failure)) {
      try {
        report = service::ReadinessFromJson(reply->at("report"), "/report");
      } catch (const std::exception& error) {
        failure = ProtocolFailure(mEndpoint, error);
      }
    }
  }
  mOutcome = failure ? failure->outcome : ServiceOutcome::OK;
  mError = failure ? failure->message : std::string();
  return report;
}

void ServiceVarnik::Dispose() {}

ServiceOutcome ServiceVarnik::LastOutcome() const { return mOutcome; }

const std::string& ServiceVarnik::LastError() const { return mError; }

std::optional<HRESULT> ServiceVarnik::LastEnumerationResult() const { return mEnumerationResult; }

// --- ServiceIdentifyFinger -----------------------------------------------------------------------

// The pending identification's connection, shared with Cancel on another thread.
class ServiceIdentifyFinger::Exchange {
 public:
  std::mutex mutex;
  std::shared_ptr<Connection> connection;  // while Identify waits
};

ServiceIdentifyFinger::ServiceIdentifyFinger() : ServiceIdentifyFinger(DefaultServiceEndpoint()) {}

ServiceIdentifyFinger::ServiceIdentifyFinger(std::string endpoint)
    : mEndpoint(std::move(endpoint)), mExchange(std::make_unique<Exchange>()) {}

ServiceIdentifyFinger::~ServiceIdentifyFinger() = default;

IdentifyStatus ServiceIdentifyFinger::Identify() {
  mMatch.reset();
  mRejectDetail.reset();
  std::optional<Failure> failure;
  IdentifyStatus status = F_INTERNAL;
  Biometrics::Exchange exchange(mEndpoint);
  std::shared_ptr<Connection> connection;
  {
    // A Cancel meanwhile writes after the request, on the same connection.
    const std::lock_guard<std::mutex> lock(mExchange->mutex);
    connection = exchange.Start(service::kIdentify, failure);
    mExchange->connection = connection;
  }
  if (connection) {
    const std::optional<json> reply =
        exchange.Await(*connection, service::kIdentify, kIdentifySlice, true, failure);
    if (reply) {
      try {
        status = service::IdentifyStatusFromName(reply->at("status").get<std::string>());
        if (const auto match = reply->find("match"); match != reply->end()) {
          mMatch = ServiceMatch{match->at("unit_id").get<WINBIO_UNIT_ID>(),
                                match->at("user").get<std::string>(),
                                match->at("subfactor").get<WINBIO_BIOMETRIC_SUBTYPE>()};
        }
        if (const auto detail = reply->find("reject_detail"); detail != reply->end()) {
          mRejectDetail = detail->get<WINBIO_REJECT_DETAIL>();
        }
      } catch (const std::exception& error) {
        status = F_INTERNAL;
        failure = ProtocolFailure(mEndpoint, error);
      }
    }
    const std::lock_guard<std::mutex> lock(mExchange->mutex);
    mExchange->connection.reset();
  }
  mOutcome = failure ? failure->outcome : ServiceOutcome::OK;
  mError = failure ? failure->message : std::string();
  return failure ? F_INTERNAL : status;
}

void ServiceIdentifyFinger::Cancel() {
  const std::lock_guard<std::mutex> lock(mExchange->mutex);
  if (mExchange->connection) {
    const json cancel{{"request", service::kCancel}};
    static_cast<void>(mExchange->connection->WriteLine(cancel.dump(), kReplyTimeout));
  }
}

ServiceOutcome ServiceIdentifyFinger::LastOutcome() const { return mOutcome; }

const std::string& ServiceIdentifyFinger::LastError() const { return mError; }

std::optional<ServiceMatch> ServiceIdentifyFinger::LastMatch() const { return mMatch; }

std::optional<WINBIO_REJECT_DETAIL> ServiceIdentifyFinger::LastRejectDetail() const {
  return mRejectDetail;
}

}  // namespace Biometrics
