// Whether discovery and identification would work on this machine, and if not, why, in plain
// words: the readiness check walks the platform as Varnik::GetFingerPrintUnits and
// IdentifyFinger::Identify do, through the same platform, and reports what each step answered.
#pragma once

#include <biometrics/Export.h>
#include <biometrics/platform/WinBio.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <biometrics/StdMembersBegin.h>

namespace Biometrics {

// How a check came out.
enum class CheckOutcome : std::int32_t {
  OK,       // this step works
  WARNING,  // it works, but not as a host may expect (nothing enrolled on a unit, say)
  FAILED,   // discovery or identification cannot work while this stays so
  SKIPPED,  // not run, because a check it depends on failed; the cause names that check
};

// The checks, in the order the report lists them. There is one UNIT check per fingerprint unit.
enum class CheckKind : std::int32_t {
  BACKEND,          // what answers the calls; on fprintd also the system bus and fprintd
  FRAMEWORK,        // the biometric framework answers
  UNITS,            // it lists at least one fingerprint unit
  CONSOLE_SESSION,  // a session is attached to the physical console
  USER_TOKEN,       // the process may read the token of the user logged on there
  USER_SID,         // the token names that user's SID
  UNIT,             // one unit: what it is, a session of its own, the user's enrolled fingers
  IDENTIFICATION,   // a session and a worker thread, as an identification starts them
  FOCUS,            // the sensor focus, taken and given back
};

// How PlatformAnswer::code reads.
enum class CodeKind : std::int32_t {
  NONE,           // the check made no platform call of its own
  HRESULT_VALUE,  // the call's HRESULT: "0x80070005" ("0x0" for S_OK)
  SYSTEM_ERROR,   // the thread's last error after the call failed, in decimal: "1314"
  RETURN_VALUE,   // a value the call returned, in decimal: a session id
};

// The platform call that decided a check's outcome, and what it answered.
struct PlatformAnswer {
  std::string call;  // the call's name, such as "WTSQueryUserToken"; empty for CodeKind::NONE
  // How `code` reads; NONE when the check made no call of its own.
  CodeKind kind = CodeKind::NONE;
  std::uint32_t code = 0;  // an HRESULT as its 32-bit pattern, an error code or a value
  std::string text;        // the code as the library's log messages write it
  // The same code as an HRESULT ("0x80070522" for 1314) where the library's log messages show it
  // so (the console user's token and SID); empty otherwise.
  std::string asHResult;
};

// A finger of the console user enrolled on a unit.
struct EnrolledFinger {
  // The sub-factor as the framework lists it; 1 to 10 name the fingers.
  WINBIO_BIOMETRIC_SUBTYPE subFactor = 0;
  std::string name;  // "right index finger"; "sub-factor N" outside 1 to 10
};

// What a UNIT check found out about its unit. Texts are UTF-8, as the unit's schema gives them.
struct UnitFindings {
  // The schema's UnitId.
  WINBIO_UNIT_ID unitId = 0;
  // The schema's Description.
  std::string description;
  // The schema's Manufacturer.
  std::string manufacturer;
  // The schema's Model.
  std::string model;
  WINBIO_CAPABILITIES capabilities = 0;  // the schema's capability bits
  bool secure = false;                   // as CBiometricUnit::isSecure answers for this unit
  std::string secureReason;              // why it is secure or not, in plain words
  // Empty unless the framework listed the console user's fingers on the unit.
  std::vector<EnrolledFinger> enrolled;
};

// One step of the readiness check: what it checked, how it came out, and why.
struct ReadinessCheck {
  // What it checks.
  CheckKind kind = CheckKind::FRAMEWORK;
  std::string name;  // "framework", "console user's token", "unit 1", ...
  // How it came out.
  CheckOutcome outcome = CheckOutcome::OK;
  // The platform call that decided the outcome, if the check made one.
  PlatformAnswer answer;
  std::string cause;                 // what was found, in plain words
  std::string remedy;                // what to do about it; empty when nothing needs doing
  std::optional<UnitFindings> unit;  // set for UNIT checks
};

// What CheckReadiness found, every check in order.
struct BIOMETRICS_EXPORT ReadinessReport {
  std::vector<ReadinessCheck> checks;      // in the order of CheckKind
  std::optional<std::string> consoleUser;  // the console user's SID text, once it was read

  // True when no check failed: warnings and skips alone leave the machine ready.
  [[nodiscard]] bool IsReady() const;
};

// "ok", "warning", "failed" or "skipped", as the command-line host's report writes them.
BIOMETRICS_EXPORT const char* CheckOutcomeName(CheckOutcome outcome);

// "backend", "framework", "units", "console_session", "user_token", "user_sid", "unit",
// "identification" or "focus", as the command-line host's and the service's reports write them.
BIOMETRICS_EXPORT const char* CheckKindName(CheckKind kind);

// "none", "hresult", "system_error" or "value", as the command-line host's and the service's
// reports write them.
BIOMETRICS_EXPORT const char* CodeKindName(CodeKind kind);

// The finger that a sub-factor names ("right thumb" for 1 ... "left little finger" for 10), or
// "sub-factor N" for any other value.
BIOMETRICS_EXPORT std::string FingerName(WINBIO_BIOMETRIC_SUBTYPE subFactor);

// Checks the machine through the current platform and reports every step. Logs nothing through
// the loggers "Biometrics" and "IdentifyFinger", changes nothing, and releases everything it
// obtains (sessions, framework arrays, the token, the worker thread, the focus) before it returns,
// on every path. The worker thread it starts returns at once; the check never waits for a touch,
// so it cannot tell whether a finger would match. On the simulated machine its calls are journalled
// and count towards a fault's nth call, as any caller's do. Keeps no state: any thread may call it.
BIOMETRICS_EXPORT ReadinessReport CheckReadiness();

}  // namespace Biometrics

#include <biometrics/StdMembersEnd.h>
