#include "service/ClientReplies.h"

#include "service/Protocol.h"

#include <limits>
#include <stdexcept>

namespace Biometrics::service {
namespace {

using nlohmann::json;

constexpr std::int64_t kLongestLimitMilliseconds = std::int64_t{60} * 60 * 1000;

const json& Field(const json& object, const char* key) {
  const auto found = object.find(key);
  if (found == object.end()) {
    throw std::invalid_argument(std::string("/") + key + ": missing");
  }
  return *found;
}

const std::string& StringField(const json& object, const char* key) {
  const json& value = Field(object, key);
  if (!value.is_string()) {
    throw std::invalid_argument(std::string("/") + key + ": expected a string");
  }
  return value.get_ref<const std::string&>();
}

// An integer from `low` to `high`: a float, a boolean or a number out of range is none.
std::int64_t IntegerField(const json& object, const char* key, std::int64_t low, std::int64_t high,
                          const char* expected) {
  const json& value = Field(object, key);
  bool inRange = false;
  std::int64_t number = 0;
  if (value.is_number_unsigned()) {
    const auto unsignedValue = value.get<std::uint64_t>();
    inRange = high >= 0 && unsignedValue <= static_cast<std::uint64_t>(high);
    number = inRange ? static_cast<std::int64_t>(unsignedValue) : 0;
  } else if (value.is_number_integer()) {
    number = value.get<std::int64_t>();
    inRange = number >= low && number <= high;
  }
  if (!inRange) {
    throw std::invalid_argument(std::string("/") + key + ": expected " + expected);
  }
  return number;
}

template <typename Number>
Number UnsignedField(const json& object, const char* key) {
  static_assert(sizeof(Number) <= sizeof(std::uint32_t));
  const std::string expected = "an unsigned " + std::to_string(8 * sizeof(Number)) + "-bit number";
  return static_cast<Number>(
      IntegerField(object, key, 0, std::numeric_limits<Number>::max(), expected.c_str()));
}

}  // namespace

ServerMessage ReadServerMessage(const std::string& line) {
  // A NUL would end the text for some readers and not for others: no message holds one.
  if (line.find('\0') != std::string::npos) {
    throw std::invalid_argument("a NUL byte in the line");
  }
  json object = json::parse(line, nullptr, false);
  if (!object.is_object()) {
    throw std::invalid_argument("the line is not a JSON object");
  }
  ServerMessage message;
  if (const auto event = object.find("event"); event != object.end()) {
    if (!event->is_string() || object.contains("reply")) {
      throw std::invalid_argument("/event: expected a string, and no reply beside it");
    }
    message.kind = ServerMessage::Kind::EVENT;
    message.name = event->get<std::string>();
  } else {
    message.name = StringField(object, "reply");
    if (message.name == "error") {
      message.kind = ServerMessage::Kind::ERROR_REPLY;
      message.name = StringField(object, "error");
      message.message = StringField(object, "message");
    }
  }
  message.body = std::move(object);
  return message;
}

std::int64_t HelloVersion(const json& reply) {
  return IntegerField(reply, "version", std::numeric_limits<std::int64_t>::min(),
                      std::numeric_limits<std::int64_t>::max(), "an integer");
}

std::chrono::milliseconds IdentifyingLimit(const json& event) {
  return std::chrono::milliseconds(IntegerField(event, "limit_ms", 1, kLongestLimitMilliseconds,
                                                "a number of milliseconds from 1 to 3600000"));
}

UnitsReplyFields UnitsResult(const json& reply) {
  UnitsReplyFields answer;
  answer.hresult = static_cast<std::int32_t>(
      IntegerField(reply, "hresult", std::numeric_limits<std::int32_t>::min(),
                   std::numeric_limits<std::int32_t>::max(), "a signed 32-bit number"));
  answer.hresultText = StringField(reply, "hresult_text");
  return answer;
}

IdentifyReplyFields IdentifyResultOf(const json& reply, bool verify) {
  IdentifyReplyFields answer;
  try {
    answer.status = IdentifyStatusFromName(StringField(reply, "status"));
  } catch (const std::invalid_argument& error) {
    throw std::invalid_argument(std::string("/status: ") + error.what());
  }
  const std::int64_t value =
      IntegerField(reply, "value", std::numeric_limits<std::int32_t>::min(),
                   std::numeric_limits<std::int32_t>::max(), "a signed 32-bit number");
  if (value != static_cast<std::int32_t>(answer.status)) {
    throw std::invalid_argument("/value: expected " +
                                std::to_string(static_cast<std::int32_t>(answer.status)) +
                                ", the value of " + IdentifyStatusName(answer.status));
  }
  static_cast<void>(IntegerField(reply, "elapsed_ms", 0, std::numeric_limits<std::int64_t>::max(),
                                 "a number of milliseconds"));
  if (const auto match = reply.find("match"); match != reply.end()) {
    if (!match->is_object()) {
      throw std::invalid_argument("/match: expected an object");
    }
    try {
      answer.matchUnit = UnsignedField<WINBIO_UNIT_ID>(*match, "unit_id");
      answer.matchUser = StringField(*match, "user");
      answer.matchSubFactor = UnsignedField<WINBIO_BIOMETRIC_SUBTYPE>(*match, "subfactor");
    } catch (const std::invalid_argument& error) {
      throw std::invalid_argument(std::string("/match") + error.what());
    }
  }
  if (reply.contains("reject_detail")) {
    answer.rejectDetail = UnsignedField<WINBIO_REJECT_DETAIL>(reply, "reject_detail");
  }
  if (verify) {
    const json& own = Field(reply, "own");
    if (!own.is_boolean()) {
      throw std::invalid_argument("/own: expected true or false");
    }
    answer.own = own.get<bool>();
    if (*answer.own != (answer.status == F_SUCCESS)) {
      throw std::invalid_argument(std::string("/own: expected ") +
                                  (answer.status == F_SUCCESS ? "true" : "false") + " with " +
                                  IdentifyStatusName(answer.status));
    }
  }
  return answer;
}

}  // namespace Biometrics::service
