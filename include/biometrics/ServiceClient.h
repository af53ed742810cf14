// The library's classes through the biometrics service, for a host that may not use the framework
// in its own process (on Windows, anything but a LocalSystem service). ServiceVarnik and
// ServiceIdentifyFinger have the shape of Varnik and IdentifyFinger, so a host switches by changing
// the type of one object:
//
//   Biometrics::IdentifyFinger identification;         // in this process
//   Biometrics::ServiceIdentifyFinger identification;  // through the service
//
// The service runs the library; its log holds the library's lines. The classes here log nothing,
// through the library's loggers or any other: what went wrong with the service itself is told by
// LastOutcome() and LastError().
#pragma once

#include <biometrics/CBiometricUnit.h>
#include <biometrics/Export.h>
#include <biometrics/IdentifyStatus.h>
#include <biometrics/Readiness.h>
#include <biometrics/platform/WinBio.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <biometrics/StdMembersBegin.h>

namespace Biometrics {

// How the latest call's exchange with the service went.
enum class ServiceOutcome : std::int32_t {
  OK,               // the service answered the request
  UNREACHABLE,      // no service answers at the endpoint (none running, no such endpoint)
  REFUSED,          // the service does not admit this client (its account, its session)
  BUSY,             // another client's identification is pending: one at a time per service
  CONNECTION_LOST,  // the connection ended before the answer came (the service stopped, say)
  PROTOCOL_ERROR,   // the service answered something this client does not understand
};

// "OK", "UNREACHABLE", ...; "unknown" for a value that is none of them.
BIOMETRICS_EXPORT const char* ServiceOutcomeName(ServiceOutcome outcome);

// The endpoint used when a host names none: the named pipe "\\.\pipe\biometrics" on Windows, the
// Unix socket "/run/biometrics/biometrics.sock" elsewhere.
BIOMETRICS_EXPORT std::string DefaultServiceEndpoint();

// Where a client finds the service, and whom it trusts to serve there.
struct ServiceClientOptions {
  // A Unix socket's path, or a named pipe's name ("\\.\pipe\NAME").
  std::string endpoint = DefaultServiceEndpoint();
  // A Unix socket's server is trusted when it runs as root or as the client's own user, and also
  // as this user (a name or a uid) when one is named: the account of a `serve` that a user runs
  // for a group. Any other server is refused (UNREACHABLE, its account named in LastError), so
  // that nobody who can create the socket's file poses as the service. A named pipe's server is
  // trusted by its own rules (SYSTEM, or the client's account); a name here is an error there.
  std::string serverUser;
};

class ServiceChannel;

// Varnik through the service. The first call connects; the connection is kept for the object's
// life and made again once when the service closed it meanwhile (it restarted, or the connection
// was idle). One thread at a time per object.
class BIOMETRICS_EXPORT ServiceVarnik {
 public:
  ServiceVarnik();  // the default endpoint
  // The service at `endpoint`: a Unix socket's path, or a named pipe's name ("\\.\pipe\NAME").
  // Connects to nothing yet.
  explicit ServiceVarnik(std::string endpoint);
  // The service at `options.endpoint`, served by an account that `options` trusts.
  explicit ServiceVarnik(ServiceClientOptions options);
  ~ServiceVarnik();  // closes the connection
  ServiceVarnik(const ServiceVarnik&) = delete;
  ServiceVarnik& operator=(const ServiceVarnik&) = delete;
  // Takes over the other's connection; the other is of no further use.
  ServiceVarnik(ServiceVarnik&& other) noexcept;
  // Closes this object's connection and takes over the other's.
  ServiceVarnik& operator=(ServiceVarnik&& other) noexcept;

  // The fingerprint units of the service's machine, as Varnik::GetFingerPrintUnits gives them
  // there, each built from its schema and marked enrolled as the service found it. Empty when the
  // service has none, its enumeration failed (LastEnumerationResult), or the service was not
  // reached (LastOutcome). The host owns the list and its records.
  std::vector<CBiometricUnit> GetFingerPrintUnits();

  // The readiness report of the service's machine, as CheckReadiness() gives it there; nullopt
  // when the service was not reached (LastOutcome).
  std::optional<ReadinessReport> CheckReadiness();

  // The host's explicit disposal: closes the connection; a later call connects again.
  void Dispose();

  // OK once the service answered the latest call.
  [[nodiscard]] ServiceOutcome LastOutcome() const;
  // What went wrong, in plain words ("connect /run/biometrics/biometrics.sock: No such file or
  // directory"); empty after OK.
  [[nodiscard]] const std::string& LastError() const;
  // The HRESULT of the framework's enumeration on the service's machine in the latest
  // GetFingerPrintUnits: negative when it failed, which an empty list alone does not tell.
  // nullopt when the service did not answer.
  [[nodiscard]] std::optional<HRESULT> LastEnumerationResult() const;
  // The enumeration's HRESULT as the library's log writes it ("0x8007007E"), beside it.
  [[nodiscard]] const std::string& LastEnumerationText() const;

 private:
  std::unique_ptr<ServiceChannel> mChannel;
  ServiceOutcome mOutcome = ServiceOutcome::OK;
  std::string mError;
  std::optional<HRESULT> mEnumerationResult;
  std::string mEnumerationText;
};

// What the framework matched, as the service reports it.
struct ServiceMatch {
  WINBIO_UNIT_ID unitId = 0;               // the unit that was touched
  std::string user;                        // the SID text
  WINBIO_BIOMETRIC_SUBTYPE subFactor = 0;  // the finger that matched
};

// IdentifyFinger through the service. Cancel may be called from any other thread while Identify
// or Verify blocks; the other calls belong to one thread at a time. The connection is kept as
// ServiceVarnik keeps its own.
class BIOMETRICS_EXPORT ServiceIdentifyFinger {
 public:
  ServiceIdentifyFinger();  // the default endpoint
  // The service at `endpoint`, as ServiceVarnik takes it. Connects to nothing yet.
  explicit ServiceIdentifyFinger(std::string endpoint);
  // The service at `options.endpoint`, served by an account that `options` trusts.
  explicit ServiceIdentifyFinger(ServiceClientOptions options);
  ~ServiceIdentifyFinger();
  ServiceIdentifyFinger(const ServiceIdentifyFinger&) = delete;
  ServiceIdentifyFinger& operator=(const ServiceIdentifyFinger&) = delete;
  ServiceIdentifyFinger(ServiceIdentifyFinger&&) = delete;
  ServiceIdentifyFinger& operator=(ServiceIdentifyFinger&&) = delete;

  // Has the service identify one finger, and blocks until it answers: the identification's status
  // as IdentifyFinger::Identify gives it on the service's machine, whoever's finger it was (on
  // Windows any enrolled user's). F_INTERNAL too when the service was not reached, refused this
  // client, was busy with another client's identification, or the connection was lost:
  // LastOutcome() tells these from the library's own F_INTERNAL (OK). A service that announced
  // the identification but has not answered by its announced limit and a margin is taken as lost
  // (CONNECTION_LOST); any other request waits at most 10 s for its answer.
  IdentifyStatus Identify();

  // Identify, succeeding only when the finger is the client's own account's: another user's
  // finger gives F_UNKNOWN_ID. A service too old to verify gives PROTOCOL_ERROR.
  IdentifyStatus Verify();

  // Cancels the pending Identify or Verify, and returns at once. From the moment Identify was
  // called to its return none is lost: before the service has taken the identification, nothing
  // is started and Identify gives F_CANCELED; once it has, the service repeats the cancel until
  // the identification ends, which gives F_CANCELED, or the status that was already on its way.
  // Does nothing when no Identify is pending, and does not reach a later one. A client that goes
  // away (ends, is killed) cancels its identification too.
  void Cancel();

  // Called on Identify's thread once the service has taken the identification: the moment to ask
  // for a finger. Set it before Identify; empty: none.
  void OnAccepted(std::function<void()> accepted);

  // OK once the service answered the latest Identify with the identification's status.
  [[nodiscard]] ServiceOutcome LastOutcome() const;
  [[nodiscard]] const std::string& LastError() const;  // empty after OK
  // What the latest Identify matched, when the service says.
  [[nodiscard]] std::optional<ServiceMatch> LastMatch() const;
  // The reject detail of the latest Identify that ended F_RETRY, when the service says.
  [[nodiscard]] std::optional<WINBIO_REJECT_DETAIL> LastRejectDetail() const;

 private:
  class Pending;
  IdentifyStatus Run(const char* request);

  std::unique_ptr<ServiceChannel> mChannel;
  std::unique_ptr<Pending> mPending;  // shared with Cancel
  std::function<void()> mAccepted;
  ServiceOutcome mOutcome = ServiceOutcome::OK;
  std::string mError;
  std::optional<ServiceMatch> mMatch;
  std::optional<WINBIO_REJECT_DETAIL> mRejectDetail;
};

}  // namespace Biometrics

#include <biometrics/StdMembersEnd.h>
