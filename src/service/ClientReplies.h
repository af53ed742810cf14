// The client's reading of the server's messages. A server is not trusted to send what the protocol
// says: every field is checked for its type and range before it is used, and anything else is an
// std::invalid_argument that names the field and what was expected, never a JSON library
// exception.
#pragma once

#include <biometrics/IdentifyStatus.h>
#include <biometrics/platform/WinBio.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace Biometrics::service {

// What one line from the server is.
// NOLINTNEXTLINE(bugprone-exception-escape): json's and string's moves are noexcept
struct ServerMessage {
  enum class Kind {
    EVENT,        // {"event": NAME, ...}
    REPLY,        // {"reply": NAME, ...}, NAME not "error"
    ERROR_REPLY,  // {"reply": "error", "error": CODE, "message": TEXT}
  };
  Kind kind = Kind::REPLY;
  std::string name;     // the event's or reply's name; the error's code
  std::string message;  // an error's message
  nlohmann::json body;  // the whole object
};

// Throws std::invalid_argument for a line that is not one of the three forms.
[[nodiscard]] ServerMessage ReadServerMessage(const std::string& line);

// hello's version. Throws for a missing or non-integer one.
[[nodiscard]] std::int64_t HelloVersion(const nlohmann::json& reply);

// The `identifying` event's limit: a positive number of milliseconds of at most an hour.
[[nodiscard]] std::chrono::milliseconds IdentifyingLimit(const nlohmann::json& event);

struct UnitsReplyFields {
  std::int32_t hresult = 0;
  std::string hresultText;
};

// The units reply's hresult, a signed 32-bit number, and its text.
[[nodiscard]] UnitsReplyFields UnitsResult(const nlohmann::json& reply);

struct IdentifyReplyFields {
  IdentifyStatus status = F_INTERNAL;
  std::optional<WINBIO_UNIT_ID> matchUnit;
  std::optional<std::string> matchUser;
  std::optional<WINBIO_BIOMETRIC_SUBTYPE> matchSubFactor;
  std::optional<WINBIO_REJECT_DETAIL> rejectDetail;
  std::optional<bool> own;  // verify's only
};

// An identify or verify reply: the status by name and by a value that agrees with it, elapsed_ms,
// the optional match and reject_detail in their types' ranges; with `verify`, `own` as a boolean
// that is true exactly when the status is F_SUCCESS.
[[nodiscard]] IdentifyReplyFields IdentifyResultOf(const nlohmann::json& reply, bool verify);

}  // namespace Biometrics::service
