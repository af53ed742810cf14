// The service's protocol: one JSON object per line, in both directions (docs/service.md). The
// names here are the protocol's own; the server and the client in the library both use them.
#pragma once

#include <biometrics/CBiometricUnit.h>
#include <biometrics/IdentifyStatus.h>
#include <biometrics/Readiness.h>
#include <biometrics/platform/WinBio.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace Biometrics::service {

inline constexpr int kProtocolVersion = 1;
// The longest message, either way, without its '\n'.
inline constexpr std::size_t kMaxMessageBytes = std::size_t{64} * 1024;

// Requests: {"request": NAME, ...}
inline constexpr const char* kHello = "hello";        // {"version": 1}
inline constexpr const char* kUnits = "units";        //
inline constexpr const char* kIdentify = "identify";  //
inline constexpr const char* kVerify = "verify";      // identify, then: is it the client's finger?
inline constexpr const char* kCancel = "cancel";      //
inline constexpr const char* kDoctor = "doctor";      //

// The errors a server answers with: {"reply": "error", "error": CODE, "message": TEXT}.
enum class ErrorCode {
  BAD_JSON,             // the line is not JSON, or not an object; the connection stays
  BAD_REQUEST,          // no "request" string, or a field of the wrong type; the connection stays
  UNKNOWN_REQUEST,      // "request" names no request; the connection stays
  TOO_LONG,             // a line over kMaxMessageBytes; the connection ends
  UNSUPPORTED_VERSION,  // hello with another version; the connection stays
  REFUSED,              // the endpoint does not admit this client; the connection ends
  BUSY,                 // another client's identification is pending; the connection stays
  IDENTIFYING,          // this connection's identification is pending: only cancel is taken
  NOT_YOURS,            // cancel of another account's identification; the connection stays
  IDLE,                 // nothing came for the idle time; the connection ends
  TOO_MANY_CLIENTS,     // the server serves its most connections already; the connection ends
  SHUTTING_DOWN,        // the server is stopping; the connection ends
  REPLY_TOO_LARGE,      // the reply would pass kMaxMessageBytes; the connection stays
};

// "bad_json", "busy", ...: the texts on the wire.
[[nodiscard]] const char* ErrorCodeName(ErrorCode code);
[[nodiscard]] std::optional<ErrorCode> ErrorCodeFromName(const std::string& name);

[[nodiscard]] nlohmann::json ErrorReply(ErrorCode code, const std::string& message);

// A unit as the units reply carries it: the framework's schema fields and the enrolled flag.
struct UnitRecord {
  WINBIO_UNIT_SCHEMA schema{};
  bool enrolled = false;
};

[[nodiscard]] nlohmann::json UnitToJson(const WINBIO_UNIT_SCHEMA& schema, bool enrolled);
// The units reply as its line's text, written straight into one string with no document built
// first: the same text as the reply object built of UnitToJson's units and dumped. One unit for
// each flag in `enrolled`, from the schemas in their order. `result`: the enumeration's HRESULT;
// nullopt: none was made (both hresult members null).
[[nodiscard]] std::string UnitsReplyText(const std::optional<HRESULT>& result,
                                         const std::vector<WINBIO_UNIT_SCHEMA>& schemas,
                                         const std::vector<bool>& enrolled);
// Throws std::invalid_argument naming the field (a JSON pointer under `path`) and what was
// expected.
[[nodiscard]] UnitRecord UnitFromJson(const nlohmann::json& unit, const std::string& path);

// The readiness report as the doctor reply carries it, and back. Throws std::invalid_argument
// naming the field and what was expected.
[[nodiscard]] nlohmann::json ReadinessToJson(const ReadinessReport& report);
[[nodiscard]] ReadinessReport ReadinessFromJson(const nlohmann::json& object,
                                                const std::string& path);

// Throws std::invalid_argument for a name that is no IdentifyStatus.
[[nodiscard]] IdentifyStatus IdentifyStatusFromName(const std::string& name);

}  // namespace Biometrics::service
