#include <biometrics/ServiceClient.h>

#include "service/ClientReplies.h"
#include "service/ClientSteps.h"
#include "service/Protocol.h"
#include "service/ServiceChannel.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <mutex>
#include <stdexcept>
#include <utility>

namespace Biometrics {
namespace {

using nlohmann::json;
using service::Connection;
using service::ServerMessage;

// After the announced limit, the service still ends the identification, cancels it and writes
// the reply: a service that needs longer than this beyond it is taken as gone.
constexpr std::chrono::milliseconds kIdentifyMargin{10000};
// A cancel is a few bytes on a connection the service reads: a write that cannot go in this long
// goes as the connection's end instead, which cancels the identification just as well.
constexpr std::chrono::milliseconds kCancelWriteTimeout{1000};

ServiceFailure Unreadable(const ServiceChannel& channel, const std::exception& error) {
  return ServiceFailure{
      ServiceOutcome::PROTOCOL_ERROR,
      channel.WithNextStep("the service at " + channel.Endpoint() +
                               " sent a reply this client cannot read: " + error.what(),
                           ServiceOutcome::PROTOCOL_ERROR)};
}

// What no exchange should meet (the memory running out, a host's callback that throws) ends the
// connection and the call, and leaves the client classes as a failure like any other.
ServiceFailure Broken(ServiceChannel& channel, const std::exception& error) {
  channel.Close();
  return ServiceFailure{
      ServiceOutcome::CONNECTION_LOST,
      "the exchange with the service at " + channel.Endpoint() + " failed: " + error.what()};
}

std::optional<ServerMessage> AskPlainly(ServiceChannel& channel, const char* request,
                                        std::optional<ServiceFailure>& failure) {
  try {
    ExchangeObserver plain;
    return channel.Ask(request, plain, failure);
  } catch (const std::exception& error) {
    failure = Broken(channel, error);
    return std::nullopt;
  }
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

ServiceVarnik::ServiceVarnik() : ServiceVarnik(ServiceClientOptions{}) {}

ServiceVarnik::ServiceVarnik(std::string endpoint)
    : ServiceVarnik(ServiceClientOptions{std::move(endpoint), std::string()}) {}

ServiceVarnik::ServiceVarnik(ServiceClientOptions options)
    : mChannel(std::make_unique<ServiceChannel>(std::move(options))) {}

ServiceVarnik::~ServiceVarnik() = default;
ServiceVarnik::ServiceVarnik(ServiceVarnik&&) noexcept = default;
ServiceVarnik& ServiceVarnik::operator=(ServiceVarnik&&) noexcept = default;

std::vector<CBiometricUnit> ServiceVarnik::GetFingerPrintUnits() {
  mEnumerationResult.reset();
  mEnumerationText.clear();
  std::optional<ServiceFailure> failure;
  std::vector<CBiometricUnit> units;
  if (const std::optional<ServerMessage> reply = AskPlainly(*mChannel, service::kUnits, failure)) {
    try {
      const service::UnitsReplyFields answer = service::UnitsResult(reply->body);
      const auto list = reply->body.find("units");
      if (list == reply->body.end() || !list->is_array()) {
        throw std::invalid_argument("/units: expected an array");
      }
      for (std::size_t index = 0; index < list->size(); ++index) {
        const service::UnitRecord record =
            service::UnitFromJson((*list)[index], "/units/" + std::to_string(index));
        CBiometricUnit& unit = units.emplace_back(record.schema);
        if (record.enrolled) {
          unit.setEnrolled(true);
        }
      }
      mEnumerationResult = answer.hresult;
      mEnumerationText = answer.hresultText;
    } catch (const std::exception& error) {
      units.clear();
      mEnumerationResult.reset();
      mEnumerationText.clear();
      failure = Unreadable(*mChannel, error);
      mChannel->Close();
    }
  }
  mOutcome = failure ? failure->outcome : ServiceOutcome::OK;
  mError = failure ? failure->message : std::string();
  return units;
}

std::optional<ReadinessReport> ServiceVarnik::CheckReadiness() {
  std::optional<ServiceFailure> failure;
  std::optional<ReadinessReport> report;
  if (const std::optional<ServerMessage> reply = AskPlainly(*mChannel, service::kDoctor, failure)) {
    try {
      const auto found = reply->body.find("report");
      if (found == reply->body.end()) {
        throw std::invalid_argument("/report: missing");
      }
      report = service::ReadinessFromJson(*found, "/report");
    } catch (const std::exception& error) {
      report.reset();
      failure = Unreadable(*mChannel, error);
      mChannel->Close();
    }
  }
  mOutcome = failure ? failure->outcome : ServiceOutcome::OK;
  mError = failure ? failure->message : std::string();
  return report;
}

void ServiceVarnik::Dispose() { mChannel->Close(); }

ServiceOutcome ServiceVarnik::LastOutcome() const { return mOutcome; }

const std::string& ServiceVarnik::LastError() const { return mError; }

std::optional<HRESULT> ServiceVarnik::LastEnumerationResult() const { return mEnumerationResult; }

const std::string& ServiceVarnik::LastEnumerationText() const { return mEnumerationText; }

// --- ServiceIdentifyFinger -----------------------------------------------------------------------

// What Cancel, on another thread, needs to know of the pending Identify. A cancel is written only
// once the service has announced the identification as this client's own: before that, the
// request is either not sent yet (then it never is) or answered by an error (then there is
// nothing of ours to cancel).
class ServiceIdentifyFinger::Pending : public ExchangeObserver {
 public:
  enum class Phase {
    IDLE,         // no Identify
    STARTING,     // nothing asked of the service yet
    REQUESTED,    // asked; not announced
    IDENTIFYING,  // announced: the service's own identification
  };

  void Begin(std::function<void()> accepted) {
    const std::lock_guard<std::mutex> lock(mMutex);
    mPhase = Phase::STARTING;
    mCancelRequested = false;
    mCancelSent = false;
    mBrokenOnPurpose = false;
    mAccepted = std::move(accepted);
  }

  // Ends the identification's exchange; true when a Cancel came meanwhile.
  bool End() {
    const std::lock_guard<std::mutex> lock(mMutex);
    mPhase = Phase::IDLE;
    mConnection.reset();
    return mCancelRequested;
  }

  void Cancel() {
    const std::lock_guard<std::mutex> lock(mMutex);
    if (mPhase == Phase::IDLE) {
      return;
    }
    mCancelRequested = true;
    if (mPhase == Phase::IDENTIFYING) {
      SendCancel();
    }
  }

  bool MayConnect() override {
    const std::lock_guard<std::mutex> lock(mMutex);
    return !mCancelRequested;
  }

  bool Requesting(const std::shared_ptr<Connection>& connection) override {
    const std::lock_guard<std::mutex> lock(mMutex);
    if (mCancelRequested) {
      return false;
    }
    mPhase = Phase::REQUESTED;
    mConnection = connection;
    return true;
  }

  void Retrying() override {
    const std::lock_guard<std::mutex> lock(mMutex);
    mPhase = Phase::STARTING;
    mConnection.reset();
  }

  void OnEvent(const ServerMessage& event,
               std::chrono::steady_clock::time_point& deadline) override {
    if (event.name != "identifying") {
      return;
    }
    deadline =
        std::chrono::steady_clock::now() + service::IdentifyingLimit(event.body) + kIdentifyMargin;
    std::function<void()> accepted;
    {
      const std::lock_guard<std::mutex> lock(mMutex);
      if (mPhase != Phase::REQUESTED) {
        return;  // announced twice
      }
      mPhase = Phase::IDENTIFYING;
      if (mCancelRequested) {
        SendCancel();
      } else {
        accepted = mAccepted;
      }
    }
    service::NotifyClientStep(service::ClientStep::ACCEPTED);
    if (accepted) {
      accepted();
    }
  }

  bool BrokeOnPurpose() override {
    const std::lock_guard<std::mutex> lock(mMutex);
    return mBrokenOnPurpose;
  }

 private:
  // Once per identification: the service repeats it until the identification ends.
  void SendCancel() {
    if (mCancelSent || !mConnection) {
      return;
    }
    mCancelSent = true;
    if (!mConnection->WriteLine(json{{"request", service::kCancel}}.dump(), kCancelWriteTimeout)) {
      // A client that goes away cancels its identification.
      mBrokenOnPurpose = true;
      mConnection->Close();
    }
  }

  std::mutex mMutex;
  Phase mPhase = Phase::IDLE;
  bool mCancelRequested = false;
  bool mCancelSent = false;
  bool mBrokenOnPurpose = false;
  std::shared_ptr<Connection> mConnection;
  std::function<void()> mAccepted;
};

ServiceIdentifyFinger::ServiceIdentifyFinger() : ServiceIdentifyFinger(ServiceClientOptions{}) {}

ServiceIdentifyFinger::ServiceIdentifyFinger(std::string endpoint)
    : ServiceIdentifyFinger(ServiceClientOptions{std::move(endpoint), std::string()}) {}

ServiceIdentifyFinger::ServiceIdentifyFinger(ServiceClientOptions options)
    : mChannel(std::make_unique<ServiceChannel>(std::move(options))),
      mPending(std::make_unique<Pending>()) {}

ServiceIdentifyFinger::~ServiceIdentifyFinger() = default;

IdentifyStatus ServiceIdentifyFinger::Identify() { return Run(service::kIdentify); }

IdentifyStatus ServiceIdentifyFinger::Verify() { return Run("verify"); }

IdentifyStatus ServiceIdentifyFinger::Run(const char* request) {
  mPending->Begin(mAccepted);
  mMatch.reset();
  mRejectDetail.reset();
  std::optional<ServiceFailure> failure;
  IdentifyStatus status = F_CANCELED;
  std::optional<ServerMessage> reply;
  try {
    reply = mChannel->Ask(request, *mPending, failure);
  } catch (const std::exception& error) {
    failure = Broken(*mChannel, error);
  }
  const bool cancelled = mPending->End();
  if (reply) {
    try {
      const service::IdentifyReplyFields answer =
          service::IdentifyResultOf(reply->body, request != std::string(service::kIdentify));
      status = answer.status;
      if (answer.matchUnit && answer.matchUser && answer.matchSubFactor) {
        mMatch = ServiceMatch{*answer.matchUnit, *answer.matchUser, *answer.matchSubFactor};
      }
      mRejectDetail = answer.rejectDetail;
    } catch (const std::exception& error) {
      mMatch.reset();
      mRejectDetail.reset();
      failure = Unreadable(*mChannel, error);
      mChannel->Close();
    }
  } else if (!failure && !cancelled) {
    failure =
        ServiceFailure{ServiceOutcome::CONNECTION_LOST,
                       "the connection to the service at " + mChannel->Endpoint() + " was lost"};
  }
  // Otherwise nothing was asked, or the connection was ended to cancel: F_CANCELED.
  mOutcome = failure ? failure->outcome : ServiceOutcome::OK;
  mError = failure ? failure->message : std::string();
  return failure ? F_INTERNAL : status;
}

void ServiceIdentifyFinger::Cancel() { mPending->Cancel(); }

void ServiceIdentifyFinger::OnAccepted(std::function<void()> accepted) {
  mAccepted = std::move(accepted);
}

ServiceOutcome ServiceIdentifyFinger::LastOutcome() const { return mOutcome; }

const std::string& ServiceIdentifyFinger::LastError() const { return mError; }

std::optional<ServiceMatch> ServiceIdentifyFinger::LastMatch() const { return mMatch; }

std::optional<WINBIO_REJECT_DETAIL> ServiceIdentifyFinger::LastRejectDetail() const {
  return mRejectDetail;
}

}  // namespace Biometrics
