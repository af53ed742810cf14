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

// Varnik through the service. Holds only the endpoint and the latest call's outcome between
// calls; each call connects anew. One thread at a time per object.
class BIOMETRICS_EXPORT ServiceVarnik {
 public:
  ServiceVarnik();  // the default endpoint
  // The service at `endpoint`: a Unix socket's path, or a named pipe's name ("\\.\pipe\NAME").
  // Connects to nothing yet.
  explicit ServiceVarnik(std::string endpoint);

  // The fingerprint units of the service's machine, as Varnik::GetFingerPrintUnits gives them
  // there, each built from its schema and marked enrolled as the service found it. Empty when the
  // service has none, its enumeration failed (LastEnumerationResult), or the service was not
  // reached (LastOutcome). The host owns the list and its records.
  std::vector<CBiometricUnit> GetFingerPrintUnits();

  // The readiness report of the service's machine, as CheckReadiness() gives it there; nullopt
  // when the service was not reached (LastOutcome).
  std::optional<ReadinessReport> CheckReadiness();

  // The host's explicit disposal: nothing to release, so this does nothing.
  void Dispose();

  // OK once the service answered the latest call.
  [[nodiscard]] ServiceOutcome LastOutcome() const;
  // What went wrong, in plain words ("connect /run/biometrics/biometrics.sock: No such file or
  // directory"); empty after OK.
  [[nodiscard]] const std::string& LastError() const;
  // The HRESULT of the framework's enumeration on the service's machine in the latest
  // GetFingerPrintUnits: negative when it failed, which an empty list alone does not tell.
  // nullopt when the service did not answer, or could not tell.
  [[nodiscard]] std::optional<HRESULT> LastEnumerationResult() const;

 private:
  std::string mEndpoint;
  ServiceOutcome mOutcome = ServiceOutcome::OK;
  std::string mError;
  std::optional<HRESULT> mEnumerationResult;
};

// What the framework matched, where the service reports it (its simulated machine only).
struct ServiceMatch {
  WINBIO_UNIT_ID unitId = 0;               // the unit that was touched
  std::string user;                        // the SID text
  WINBIO_BIOMETRIC_SUBTYPE subFactor = 0;  // the finger that matched
};

// IdentifyFinger through the service. Cancel may be called from any other thread while Identify
// blocks; the other calls belong to one thread at a time.
class BIOMETRICS_EXPORT ServiceIdentifyFinger {
 public:
  ServiceIdentifyFinger();  // the default endpoint
  // The service at `endpoint`, as ServiceVarnik takes it. Connects to nothing yet.
  explicit ServiceIdentifyFinger(std::string endpoint);
  ~ServiceIdentifyFinger();
  ServiceIdentifyFinger(const ServiceIdentifyFinger&) = delete;
  ServiceIdentifyFinger& operator=(const ServiceIdentifyFinger&) = delete;
  ServiceIdentifyFinger(ServiceIdentifyFinger&&) = delete;
  ServiceIdentifyFinger& operator=(ServiceIdentifyFinger&&) = delete;

  // Has the service identify one finger, and blocks until it answers: the identification's status
  // as IdentifyFinger::Identify gives it on the service's machine. F_INTERNAL too when the service
  // was not reached, refused this client, was busy with another client's identification, or the
  // connection was lost: LastOutcome() tells these from the library's own F_INTERNAL (OK).
  IdentifyStatus Identify();

  // Cancels the identification that Identify is waiting for, and returns at once; the service
  // repeats the cancel until the identification ends, so none is lost. Does nothing when no
  // Identify is waiting. A client that goes away (ends, is killed) cancels its identification too.
  void Cancel();

  // OK once the service answered the latest Identify with the identification's status.
  [[nodiscard]] ServiceOutcome LastOutcome() const;
  [[nodiscard]] const std::string& LastError() const;  // empty after OK
  // What the latest Identify matched, when the service says (its simulated machine only).
  [[nodiscard]] std::optional<ServiceMatch> LastMatch() const;
  // The reject detail of the latest Identify that ended F_RETRY, when the service says.
  [[nodiscard]] std::optional<WINBIO_REJECT_DETAIL> LastRejectDetail() const;

 private:
  class Exchange;
  std::string mEndpoint;
  std::unique_ptr<Exchange> mExchange;  // the pending identification's connection, for Cancel
  ServiceOutcome mOutcome = ServiceOutcome::OK;
  std::string mError;
  std::optional<ServiceMatch> mMatch;
  std::optional<WINBIO_REJECT_DETAIL> mRejectDetail;
};

}  // namespace Biometrics

#include <biometrics/StdMembersEnd.h>
