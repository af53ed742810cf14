#include "service/Protocol.h"

#include "platform/Format.h"
#include "platform/Utf8.h"

#include <array>
#include <charconv>
#include <stdexcept>
#include <string_view>
#include <utility>

namespace Biometrics::service {
namespace {

using nlohmann::json;

constexpr std::array<std::pair<ErrorCode, const char*>, 13> kErrorNames{{
    {ErrorCode::BAD_JSON, "bad_json"},
    {ErrorCode::BAD_REQUEST, "bad_request"},
    {ErrorCode::UNKNOWN_REQUEST, "unknown_request"},
    {ErrorCode::TOO_LONG, "too_long"},
    {ErrorCode::UNSUPPORTED_VERSION, "unsupported_version"},
    {ErrorCode::REFUSED, "refused"},
    {ErrorCode::BUSY, "busy"},
    {ErrorCode::IDENTIFYING, "identifying"},
    {ErrorCode::NOT_YOURS, "not_yours"},
    {ErrorCode::IDLE, "idle"},
    {ErrorCode::TOO_MANY_CLIENTS, "too_many_clients"},
    {ErrorCode::SHUTTING_DOWN, "shutting_down"},
    {ErrorCode::REPLY_TOO_LARGE, "reply_too_large"},
}};

template <typename Value, std::size_t Size>
const char* NameOf(const std::array<std::pair<Value, const char*>, Size>& names, Value value) {
  for (const auto& [known, name] : names) {
    if (known == value) {
      return name;
    }
  }
  return "unknown";
}

// The enumeration's value that the library names `text`: every value from 0 to `last` is tried.
template <typename Enum>
Enum ValueNamed(const char* (*nameOf)(Enum), Enum last, const json& text,
                const std::string& field) {
  const auto count = static_cast<std::int32_t>(last) + 1;
  std::string expected;
  for (std::int32_t index = 0; index < count; ++index) {
    const auto value = static_cast<Enum>(index);
    if (text.is_string() && text.get_ref<const std::string&>() == nameOf(value)) {
      return value;
    }
    expected += (expected.empty() ? "" : ", ") + std::string(nameOf(value));
  }
  throw std::invalid_argument(field + ": expected one of " + expected);
}

const json& Field(const json& object, const char* key, const std::string& path) {
  const auto found = object.find(key);
  if (found == object.end()) {
    throw std::invalid_argument(path + "/" + key + ": missing");
  }
  return *found;
}

template <typename Number>
Number UnsignedField(const json& object, const char* key, const std::string& path) {
  const json& value = Field(object, key, path);
  if (!value.is_number_unsigned() ||
      value.get<std::uint64_t>() > std::uint64_t{Number(~Number{0})}) {
    throw std::invalid_argument(path + "/" + key + ": expected an unsigned " +
                                std::to_string(8 * sizeof(Number)) + "-bit number");
  }
  return value.get<Number>();
}

std::string StringField(const json& object, const char* key, const std::string& path) {
  const json& value = Field(object, key, path);
  if (!value.is_string()) {
    throw std::invalid_argument(path + "/" + key + ": expected a string");
  }
  return value.get<std::string>();
}

bool BoolField(const json& object, const char* key, const std::string& path) {
  const json& value = Field(object, key, path);
  if (!value.is_boolean()) {
    throw std::invalid_argument(path + "/" + key + ": expected true or false");
  }
  return value.get<bool>();
}

const json& ObjectAt(const json& value, const std::string& path) {
  if (!value.is_object()) {
    throw std::invalid_argument(path + ": expected an object");
  }
  return value;
}

const json& ArrayField(const json& object, const char* key, const std::string& path) {
  const json& value = Field(object, key, path);
  if (!value.is_array()) {
    throw std::invalid_argument(path + "/" + key + ": expected an array");
  }
  return value;
}

// A schema's text runs to its terminator, or over all of its array when it has none.
std::string SchemaText(const wchar_t (&text)[WINBIO_MAX_STRING_LEN]) {
  std::size_t length = 0;
  while (length < WINBIO_MAX_STRING_LEN && text[length] != L'\0') {
    ++length;
  }
  return ToUtf8(std::wstring_view(text, length));
}

void SetSchemaText(wchar_t (&target)[WINBIO_MAX_STRING_LEN], const json& unit, const char* key,
                   const std::string& path) {
  const std::optional<std::wstring> wide = FromUtf8(StringField(unit, key, path));
  if (!wide) {
    throw std::invalid_argument(path + "/" + key + ": expected UTF-8 text");
  }
  if (wide->size() > WINBIO_MAX_STRING_LEN) {
    throw std::invalid_argument(path + "/" + key + ": expected at most " +
                                std::to_string(WINBIO_MAX_STRING_LEN) + " characters");
  }
  wide->copy(target, wide->size());
}

}  // namespace

const char* ErrorCodeName(ErrorCode code) { return NameOf(kErrorNames, code); }

std::optional<ErrorCode> ErrorCodeFromName(const std::string& name) {
  for (const auto& [code, known] : kErrorNames) {
    if (name == known) {
      return code;
    }
  }
  return std::nullopt;
}

json ErrorReply(ErrorCode code, const std::string& message) {
  return {{"reply", "error"}, {"error", ErrorCodeName(code)}, {"message", message}};
}

json UnitToJson(const WINBIO_UNIT_SCHEMA& schema, bool enrolled) {
  return {{"unit_id", schema.UnitId},
          {"pool_type", schema.PoolType},
          {"biometric_factor", schema.BiometricFactor},
          {"sensor_subtype", schema.SensorSubType},
          {"capabilities", schema.Capabilities},
          {"device_instance_id", SchemaText(schema.DeviceInstanceId)},
          {"description", SchemaText(schema.Description)},
          {"manufacturer", SchemaText(schema.Manufacturer)},
          {"model", SchemaText(schema.Model)},
          {"serial_number", SchemaText(schema.SerialNumber)},
          {"firmware_version",
           {{"major", schema.FirmwareVersion.MajorVersion},
            {"minor", schema.FirmwareVersion.MinorVersion}}},
          {"enrolled", enrolled}};
}

namespace {

// As nlohmann's dump writes a string: quoted, with '"', '\\' and the control characters escaped
// and everything else (valid UTF-8, which ToUtf8 always gives) as it is.
void AppendQuoted(std::string& out, std::string_view text) {
  static constexpr std::array<char, 16> kHex{'0', '1', '2', '3', '4', '5', '6', '7',
                                             '8', '9', 'a', 'b', 'c', 'd', 'e', 'f'};
  out.push_back('"');
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (byte < 0x20) {
          out += "\\u00";
          out.push_back(kHex.at(byte >> 4U));
          out.push_back(kHex.at(byte & 0xFU));
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
}

template <typename Number>
void AppendNumber(std::string& out, Number value) {
  std::array<char, 24> digits{};
  const auto [end, error] = std::to_chars(digits.data(), digits.data() + digits.size(), value);
  static_cast<void>(error);  // 24 digits hold any 64-bit number
  out.append(digits.data(), end);
}

// A text member: `"key":"value"` and the comma after it.
void AppendText(std::string& out, const char* key, const wchar_t (&text)[WINBIO_MAX_STRING_LEN]) {
  out.push_back('"');
  out += key;
  out += "\":";
  AppendQuoted(out, SchemaText(text));
  out.push_back(',');
}

template <typename Number>
void AppendNumberMember(std::string& out, const char* key, Number value) {
  out.push_back('"');
  out += key;
  out += "\":";
  AppendNumber(out, value);
  out.push_back(',');
}

}  // namespace

std::string UnitsReplyText(const std::optional<HRESULT>& result,
                           const std::vector<WINBIO_UNIT_SCHEMA>& schemas,
                           const std::vector<bool>& enrolled) {
  std::string out;
  constexpr std::size_t kBytesPerUnit = 400;
  out.reserve(96 + kBytesPerUnit * enrolled.size());
  out += "{\"hresult\":";
  if (result) {
    AppendNumber(out, *result);
    out += ",\"hresult_text\":";
    AppendQuoted(out, "0x" + ToUtf8(Format::Hex(*result)));
  } else {
    out += "null,\"hresult_text\":null";
  }
  out += R"(,"reply":")";
  out += kUnits;
  out += R"(","units":[)";
  for (std::size_t index = 0; index < enrolled.size() && index < schemas.size(); ++index) {
    const WINBIO_UNIT_SCHEMA& schema = schemas[index];
    out += index == 0 ? "{" : ",{";
    // The members in the order a JSON object of nlohmann's keeps them: by name.
    AppendNumberMember(out, "biometric_factor", schema.BiometricFactor);
    AppendNumberMember(out, "capabilities", schema.Capabilities);
    AppendText(out, "description", schema.Description);
    AppendText(out, "device_instance_id", schema.DeviceInstanceId);
    out += "\"enrolled\":";
    out += enrolled[index] ? "true" : "false";
    out += R"(,"firmware_version":{"major":)";
    AppendNumber(out, schema.FirmwareVersion.MajorVersion);
    out += ",\"minor\":";
    AppendNumber(out, schema.FirmwareVersion.MinorVersion);
    out += "},";
    AppendText(out, "manufacturer", schema.Manufacturer);
    AppendText(out, "model", schema.Model);
    AppendNumberMember(out, "pool_type", schema.PoolType);
    AppendNumberMember(out, "sensor_subtype", schema.SensorSubType);
    AppendText(out, "serial_number", schema.SerialNumber);
    out += "\"unit_id\":";
    AppendNumber(out, schema.UnitId);
    out.push_back('}');
  }
  out += "]}";
  return out;
}

UnitRecord UnitFromJson(const json& unit, const std::string& path) {
  ObjectAt(unit, path);
  UnitRecord record;
  WINBIO_UNIT_SCHEMA& schema = record.schema;
  schema.UnitId = UnsignedField<WINBIO_UNIT_ID>(unit, "unit_id", path);
  schema.PoolType = UnsignedField<WINBIO_POOL_TYPE>(unit, "pool_type", path);
  schema.BiometricFactor = UnsignedField<WINBIO_BIOMETRIC_TYPE>(unit, "biometric_factor", path);
  schema.SensorSubType =
      UnsignedField<WINBIO_BIOMETRIC_SENSOR_SUBTYPE>(unit, "sensor_subtype", path);
  schema.Capabilities = UnsignedField<WINBIO_CAPABILITIES>(unit, "capabilities", path);
  SetSchemaText(schema.DeviceInstanceId, unit, "device_instance_id", path);
  SetSchemaText(schema.Description, unit, "description", path);
  SetSchemaText(schema.Manufacturer, unit, "manufacturer", path);
  SetSchemaText(schema.Model, unit, "model", path);
  SetSchemaText(schema.SerialNumber, unit, "serial_number", path);
  const std::string versionPath = path + "/firmware_version";
  const json& version = ObjectAt(Field(unit, "firmware_version", path), versionPath);
  schema.FirmwareVersion.MajorVersion = UnsignedField<DWORD>(version, "major", versionPath);
  schema.FirmwareVersion.MinorVersion = UnsignedField<DWORD>(version, "minor", versionPath);
  record.enrolled = BoolField(unit, "enrolled", path);
  return record;
}

json ReadinessToJson(const ReadinessReport& report) {
  json checks = json::array();
  for (const ReadinessCheck& check : report.checks) {
    json unit = nullptr;
    if (check.unit) {
      json fingers = json::array();
      for (const EnrolledFinger& finger : check.unit->enrolled) {
        fingers.push_back({{"sub_factor", finger.subFactor}, {"name", finger.name}});
      }
      unit = {{"unit_id", check.unit->unitId},
              {"description", check.unit->description},
              {"manufacturer", check.unit->manufacturer},
              {"model", check.unit->model},
              {"capabilities", check.unit->capabilities},
              {"secure", check.unit->secure},
              {"secure_reason", check.unit->secureReason},
              {"enrolled", fingers}};
    }
    checks.push_back({{"kind", CheckKindName(check.kind)},
                      {"name", check.name},
                      {"outcome", CheckOutcomeName(check.outcome)},
                      {"answer",
                       {{"call", check.answer.call},
                        {"kind", CodeKindName(check.answer.kind)},
                        {"code", check.answer.code},
                        {"text", check.answer.text},
                        {"as_hresult", check.answer.asHResult}}},
                      {"cause", check.cause},
                      {"remedy", check.remedy},
                      {"unit", unit}});
  }
  return {{"ready", report.IsReady()},
          {"console_user", report.consoleUser ? json(*report.consoleUser) : json(nullptr)},
          {"checks", checks}};
}

ReadinessReport ReadinessFromJson(const json& object, const std::string& path) {
  ObjectAt(object, path);
  ReadinessReport report;
  const json& user = Field(object, "console_user", path);
  if (user.is_string()) {
    report.consoleUser = user.get<std::string>();
  } else if (!user.is_null()) {
    throw std::invalid_argument(path + "/console_user: expected a string or null");
  }
  const json& checks = ArrayField(object, "checks", path);
  for (std::size_t index = 0; index < checks.size(); ++index) {
    const std::string checkPath = path + "/checks/" + std::to_string(index);
    const json& entry = ObjectAt(checks[index], checkPath);
    ReadinessCheck check;
    check.kind = ValueNamed(CheckKindName, CheckKind::FOCUS, Field(entry, "kind", checkPath),
                            checkPath + "/kind");
    check.name = StringField(entry, "name", checkPath);
    check.outcome = ValueNamed(CheckOutcomeName, CheckOutcome::SKIPPED,
                               Field(entry, "outcome", checkPath), checkPath + "/outcome");
    const std::string answerPath = checkPath + "/answer";
    const json& answer = ObjectAt(Field(entry, "answer", checkPath), answerPath);
    check.answer.call = StringField(answer, "call", answerPath);
    check.answer.kind = ValueNamed(CodeKindName, CodeKind::RETURN_VALUE,
                                   Field(answer, "kind", answerPath), answerPath + "/kind");
    check.answer.code = UnsignedField<std::uint32_t>(answer, "code", answerPath);
    check.answer.text = StringField(answer, "text", answerPath);
    check.answer.asHResult = StringField(answer, "as_hresult", answerPath);
    check.cause = StringField(entry, "cause", checkPath);
    check.remedy = StringField(entry, "remedy", checkPath);
    const json& unit = Field(entry, "unit", checkPath);
    if (!unit.is_null()) {
      const std::string unitPath = checkPath + "/unit";
      ObjectAt(unit, unitPath);
      UnitFindings findings;
      findings.unitId = UnsignedField<WINBIO_UNIT_ID>(unit, "unit_id", unitPath);
      findings.description = StringField(unit, "description", unitPath);
      findings.manufacturer = StringField(unit, "manufacturer", unitPath);
      findings.model = StringField(unit, "model", unitPath);
      findings.capabilities = UnsignedField<WINBIO_CAPABILITIES>(unit, "capabilities", unitPath);
      findings.secure = BoolField(unit, "secure", unitPath);
      findings.secureReason = StringField(unit, "secure_reason", unitPath);
      const json& fingers = ArrayField(unit, "enrolled", unitPath);
      for (std::size_t finger = 0; finger < fingers.size(); ++finger) {
        const std::string fingerPath = unitPath + "/enrolled/" + std::to_string(finger);
        const json& item = ObjectAt(fingers[finger], fingerPath);
        findings.enrolled.push_back(
            {UnsignedField<WINBIO_BIOMETRIC_SUBTYPE>(item, "sub_factor", fingerPath),
             StringField(item, "name", fingerPath)});
      }
      check.unit = std::move(findings);
    }
    report.checks.push_back(std::move(check));
  }
  return report;
}

IdentifyStatus IdentifyStatusFromName(const std::string& name) {
  for (const IdentifyStatus status :
       {F_SUCCESS, F_TIMEOUT, F_INTERNAL, F_RETRY, F_UNKNOWN_ID, F_CANCELED}) {
    if (name == IdentifyStatusName(status)) {
      return status;
    }
  }
  throw std::invalid_argument(
      "expected one of F_SUCCESS, F_TIMEOUT, F_INTERNAL, F_RETRY, "
      "F_UNKNOWN_ID, F_CANCELED");
}

}  // namespace Biometrics::service
