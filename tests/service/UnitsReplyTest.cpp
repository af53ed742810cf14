// The units reply written as text is the reply the protocol's objects give, byte for byte.
#include "service/Protocol.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace Biometrics::service {
namespace {

using nlohmann::json;

// The reply as the objects make it.
std::string AsObjects(const std::optional<HRESULT>& result,
                      const std::vector<WINBIO_UNIT_SCHEMA>& schemas,
                      const std::vector<bool>& enrolled) {
  json units = json::array();
  for (std::size_t index = 0; index < enrolled.size(); ++index) {
    units.push_back(UnitToJson(schemas[index], enrolled[index]));
  }
  json reply{{"reply", kUnits}, {"units", units}};
  reply["hresult"] = result ? json(*result) : json(nullptr);
  reply["hresult_text"] = result ? json(*result < 0 ? "0x8009802C" : "0x0") : json(nullptr);
  return reply.dump();
}

template <std::size_t Size>
void Fill(wchar_t (&field)[Size], const std::wstring& text) {
  std::fill(std::begin(field), std::end(field), L'\0');
  std::copy_n(text.begin(), std::min(text.size(), Size), std::begin(field));
}

WINBIO_UNIT_SCHEMA Schema(WINBIO_UNIT_ID unitId, const std::wstring& text) {
  WINBIO_UNIT_SCHEMA schema{};
  schema.UnitId = unitId;
  schema.PoolType = 1;
  schema.BiometricFactor = 8;
  schema.SensorSubType = 2;
  schema.Capabilities = 0xFFFFFFFFU;
  Fill(schema.DeviceInstanceId, L"USB\\VID_138A&PID_0017\\" + text);
  Fill(schema.Description, text);
  Fill(schema.Manufacturer, L"Synaptics");
  Fill(schema.Model, text + L" \"model\"");
  Fill(schema.SerialNumber, L"");
  schema.FirmwareVersion.MajorVersion = 4294967295U;
  schema.FirmwareVersion.MinorVersion = 0;
  return schema;
}

TEST(UnitsReply, TheTextIsTheObjectsDumped) {
  const std::wstring full(WINBIO_MAX_STRING_LEN, L'x');  // no terminator at all
  struct Row {
    const char* name;
    std::optional<HRESULT> result;
    std::vector<WINBIO_UNIT_SCHEMA> schemas;
    std::vector<bool> enrolled;
  };
  const Row rows[] = {
      {"no units", 0, {}, {}},
      {"no enumeration", std::nullopt, {}, {}},
      {"a failed enumeration", static_cast<HRESULT>(0x8009802CU), {}, {}},
      {"two units", 0, {Schema(1, L"Touch Sensor"), Schema(4294967295U, L"Reader")}, {true, false}},
      {"texts to escape",
       0,
       {Schema(1, L"tab\there \"quoted\" back\\slash \x01\x1f\n\r\b\f \x7f")},
       {true}},
      {"texts beyond ASCII", 0, {Schema(1, L"Lecteur d'empreintes \x00e9\x20ac\x1F600")}, {false}},
      {"a text of the whole field", 0, {Schema(1, full)}, {true}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(UnitsReplyText(row.result, row.schemas, row.enrolled),
              AsObjects(row.result, row.schemas, row.enrolled));
  }
}

}  // namespace
}  // namespace Biometrics::service
