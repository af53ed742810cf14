// The simulated machine written back as a scenario: every field of the format, texts in UTF-8 past
// the first plane and at the 256-character limit, and the same text again after a load.
#include "platform/Platform.h"
#include "platform/Utf8.h"
#include "support/SimulatedMachineTest.h"

#include <biometrics/sim/Machine.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

namespace Biometrics::testing {
namespace {

class ScenarioWriter : public SimulatedMachineTest {
 protected:
  // Written, loaded and written again: the second text must be the first.
  static void ExpectSameTextAfterALoad(const std::string& text) {
    EXPECT_EQ(sim::Machine::FromScenarioText(text, "dump").ToScenarioText(), text);
  }
};

// tests/scenarios/full-example.json, every field explicit and in the reference's order.
const std::string kFullExample = R"({
  "clock_scale": 0.001,
  "journal_capacity": 1000,
  "process": {
    "system_account": true,
    "focus": "denied"
  },
  "console": {
    "session_id": 3,
    "user": "S-1-5-21-1-2-3-1001"
  },
  "units": [
    {
      "unit_id": 4,
      "biometric_factor": 8,
      "sensor_subtype": 2,
      "capabilities": "0x30001",
      "device_instance_id": "USB\\VID_06CB&PID_00BD\\1",
      "description": "Synaptics FS7600 Touch Fingerprint Sensor",
      "manufacturer": "Synaptics",
      "model": "FS7600 Touch Fingerprint Sensor",
      "serial_number": "0001",
      "firmware": {
        "major": 3,
        "minor": 14
      }
    },
    {
      "unit_id": 9,
      "biometric_factor": 2,
      "capabilities": "0x0",
      "manufacturer": "Caméra Faciale"
    }
  ],
  "enrollments": [
    {
      "unit_id": 4,
      "user": "S-1-5-21-1-2-3-1001",
      "subfactors": [
        6
      ]
    },
    {
      "unit_id": 4,
      "user": "S-1-5-21-1-2-3-1002",
      "subfactors": [
        1,
        2
      ]
    }
  ],
  "touches": [
    {
      "after_ms": 2000,
      "kind": "bad_capture",
      "reject_detail": "0x10"
    },
    {
      "after_ms": 1000,
      "kind": "finger",
      "user": "S-1-5-21-1-2-3-1002",
      "unit_id": 4,
      "subfactor": 2,
      "repeat": true
    }
  ],
  "faults": [
    {
      "call": "WinBioOpenSession",
      "nth": 2,
      "result": "0x80070005",
      "last_error": 5
    },
    {
      "call": "WinBioEnumBiometricUnits",
      "nth": "every",
      "result": "0x1"
    },
    {
      "call": "WaitForSingleObject",
      "nth": 3,
      "result": 4294967295,
      "last_error": 6
    }
  ]
}
)";

TEST_F(ScenarioWriter, WritesEveryFieldOfTheFullExample) {
  LoadScenario("full-example.json");
  const std::string text = machine.ToScenarioText();
  EXPECT_EQ(text, kFullExample);
  ExpectSameTextAfterALoad(text);
}

TEST_F(ScenarioWriter, GivesTheSameTextAfterALoadForEverySharedScenario) {
  for (const char* name :
       {"cli-identify.json", "cli-open-session-fails.json", "cli-scripted-touches.json",
        "cli-units.json", "cli-waits.json", "discovery-three-units.json", "no-units.json",
        "nobody-logged-on.json", "two-units.json"}) {
    SCOPED_TRACE(name);
    ExpectSameTextAfterALoad(sim::Machine::FromScenarioFile(ScenarioPath(name)).ToScenarioText());
  }
  SCOPED_TRACE("the demo machine");
  ExpectSameTextAfterALoad(sim::Machine::Demo().ToScenarioText());
}

// What only a machine built in code holds: texts at the limit and beyond the first plane, a
// console without a session, a process that is neither the system account nor may take the
// focus, faults with every optional field and a negative result for a call that is no HRESULT's.
TEST_F(ScenarioWriter, WritesAMachineBuiltInCode) {
  sim::UnitDescription unit;
  unit.unitId = 7;
  unit.poolType = WINBIO_POOL_PRIVATE;
  unit.description = std::wstring(256, L'a');
  unit.manufacturer = L"Caméra \U0001F600";
  unit.firmwareVersion = {0, 9};
  machine.AddUnit(unit);
  machine.SetConsoleSession(0xFFFFFFFFU);
  machine.SetSystemAccount(false);
  machine.SetFocusGranted(false);
  machine.SetClockScale(0.25);
  machine.Enroll(7, "S-1-5-21-1-2-3-1001", {});
  sim::Touch touch;
  touch.after = std::chrono::milliseconds(5);
  touch.kind = sim::TouchKind::UnknownFinger;
  machine.AddTouch(touch);
  machine.AddFault(
      {"WinBioEnumEnrollments", 0, -2147024891, 5, false, 3, sim::Operation::Discovery});
  machine.AddFault({"CloseHandle", 4, -1, 6, std::nullopt, std::nullopt, std::nullopt});

  const std::string text = machine.ToScenarioText();
  EXPECT_EQ(text, R"({
  "clock_scale": 0.25,
  "journal_capacity": 10000,
  "process": {
    "system_account": false
  },
  "console": {
    "session_id": null,
    "user": null
  },
  "units": [
    {
      "unit_id": 7,
      "pool_type": 2,
      "biometric_factor": 8,
      "capabilities": "0x0",
      "description": ")" +
                      std::string(256, 'a') +
                      R"(",
      "manufacturer": "Caméra 😀",
      "firmware": {
        "major": 0,
        "minor": 9
      }
    }
  ],
  "enrollments": [
    {
      "unit_id": 7,
      "user": "S-1-5-21-1-2-3-1001",
      "subfactors": []
    }
  ],
  "touches": [
    {
      "after_ms": 5,
      "kind": "unknown_finger"
    }
  ],
  "faults": [
    {
      "call": "WinBioEnumEnrollments",
      "nth": "every",
      "during": "discovery",
      "result": "0x80070005",
      "last_error": 5,
      "null_array": false,
      "count": 3
    },
    {
      "call": "CloseHandle",
      "nth": 4,
      "result": -1,
      "last_error": 6
    }
  ]
}
)");
  ExpectSameTextAfterALoad(text);
}

// Read back through the platform after a write and a load, every schema field is what it was,
// values next to the loader's defaults included (pool 0, sub-type 1, firmware 1.x).
TEST_F(ScenarioWriter, GivesBackEverySchemaFieldAfterALoad) {
  struct Row {
    const char* name;
    sim::UnitDescription unit;
  };
  std::vector<Row> rows(3);
  rows[0].name = "pool 0, sensor sub-type 1, firmware 1.7";
  rows[0].unit.poolType = 0;
  rows[0].unit.sensorSubType = 1;
  rows[0].unit.firmwareVersion = {1, 7};
  rows[1].name = "firmware 2.0, every capability, every text";
  rows[1].unit.capabilities = 0xFFFFFFFFU;
  rows[1].unit.firmwareVersion = {2, 0};
  rows[1].unit.deviceInstanceId = L"USB\\1";
  rows[1].unit.description = L"d";
  rows[1].unit.manufacturer = L"m";
  rows[1].unit.model = L"o";
  rows[1].unit.serialNumber = L"s";
  rows[2].name = "firmware 0.1, pool 3, the largest sensor sub-type";
  rows[2].unit.poolType = 3;
  rows[2].unit.sensorSubType = 0xFFFFFFFFU;
  rows[2].unit.firmwareVersion = {0, 1};
  for (std::size_t index = 0; index < rows.size(); ++index) {
    rows[index].unit.unitId = static_cast<WINBIO_UNIT_ID>(10 + index);
    machine.AddUnit(rows[index].unit);
  }
  LoadScenarioText(machine.ToScenarioText());

  Platform& platform = Platform::Current();
  WINBIO_UNIT_SCHEMA* units = nullptr;
  SIZE_T count = 0;
  ASSERT_EQ(platform.WinBioEnumBiometricUnits(0xFFFFFFFFU, &units, &count), S_OK);
  ASSERT_EQ(count, rows.size());
  for (std::size_t index = 0; index < rows.size(); ++index) {
    SCOPED_TRACE(rows[index].name);
    const WINBIO_UNIT_SCHEMA expected = sim::MakeSchema(rows[index].unit);
    const WINBIO_UNIT_SCHEMA& actual = units[index];
    EXPECT_EQ(actual.UnitId, expected.UnitId);
    EXPECT_EQ(actual.PoolType, expected.PoolType);
    EXPECT_EQ(actual.BiometricFactor, expected.BiometricFactor);
    EXPECT_EQ(actual.SensorSubType, expected.SensorSubType);
    EXPECT_EQ(actual.Capabilities, expected.Capabilities);
    EXPECT_EQ(std::wstring(actual.DeviceInstanceId), std::wstring(expected.DeviceInstanceId));
    EXPECT_EQ(std::wstring(actual.Description), std::wstring(expected.Description));
    EXPECT_EQ(std::wstring(actual.Manufacturer), std::wstring(expected.Manufacturer));
    EXPECT_EQ(std::wstring(actual.Model), std::wstring(expected.Model));
    EXPECT_EQ(std::wstring(actual.SerialNumber), std::wstring(expected.SerialNumber));
    EXPECT_EQ(actual.FirmwareVersion.MajorVersion, expected.FirmwareVersion.MajorVersion);
    EXPECT_EQ(actual.FirmwareVersion.MinorVersion, expected.FirmwareVersion.MinorVersion);
  }
  EXPECT_EQ(platform.WinBioFree(units), S_OK);
}

std::string Repeated(const std::string& piece, std::size_t times) {
  std::string text;
  for (std::size_t index = 0; index < times; ++index) {
    text += (index == 0 ? "" : ",") + piece;
  }
  return text;
}

// What the loader takes at the edge of its limits is written so that it loads again, and the same
// text comes back: defaults spelt out would pass the 65 536 values.
TEST_F(ScenarioWriter, WritesWhatLoadsAtTheLoadersLimits) {
  struct Row {
    const char* name;
    std::string text;
  };
  const std::vector<Row> rows = {
      {"22 000 touches", R"({"touches": [)" + Repeated("{}", 22000) + "]}"},
      {"20 000 faults", R"({"faults": [)" + Repeated(R"({"call": "CloseHandle"})", 20000) + "]}"},
      {"65 536 values", R"({"touches": [)" + Repeated("{}", 65534) + "]}"},
      {"a process that may not take the focus, and touches",
       R"({"process": {"focus": "denied"}, "touches": [)" + Repeated("{}", 65532) + "]}"},
      {"1024 units and 64 000 values more", R"({"units": [)" + Repeated("{}", 1024) +
                                                R"(], "touches": [)" + Repeated("{}", 64509) +
                                                "]}"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string text = sim::Machine::FromScenarioText(row.text, "limits").ToScenarioText();
    ExpectSameTextAfterALoad(text);
  }
}

// The focus follows the account; a scenario names it only where it overrides that rule.
TEST_F(ScenarioWriter, WritesTheFocusOnlyWhereTheAccountDoesNotImplyIt) {
  struct Row {
    const char* name;
    bool systemAccount;
    std::optional<bool> focus;  // the override; none: the account's rule
    const char* process;
  };
  const std::vector<Row> rows = {
      {"the system account", true, std::nullopt, R"({"system_account":true})"},
      {"an ordinary account", false, std::nullopt, R"({"system_account":false})"},
      {"the system account, granted", true, true, R"({"system_account":true})"},
      {"an ordinary account, denied", false, false, R"({"system_account":false})"},
      {"the system account, denied", true, false, R"({"focus":"denied","system_account":true})"},
      {"an ordinary account, granted", false, true,
       R"({"focus":"granted","system_account":false})"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    sim::Machine machine;
    machine.SetSystemAccount(row.systemAccount);
    if (row.focus) {
      machine.SetFocusGranted(*row.focus);
    }
    const std::string text = machine.ToScenarioText();
    EXPECT_EQ(nlohmann::json::parse(text).at("process").dump(), row.process);
    ExpectSameTextAfterALoad(text);
  }
}

// A Windows machine's file reads as it always has; only a machine that stands for fprintd says so.
TEST_F(ScenarioWriter, WritesTheFrameworkOnlyForFprintd) {
  for (const bool fprintd : {false, true}) {
    SCOPED_TRACE(fprintd);
    sim::Machine machine;
    machine.SetStandsForFprintd(fprintd);
    const std::string text = machine.ToScenarioText();
    const nlohmann::json document = nlohmann::json::parse(text);
    EXPECT_EQ(document.contains("framework"), fprintd) << text;
    if (fprintd) {
      EXPECT_EQ(document.at("framework"), "fprintd");
    }
    ExpectSameTextAfterALoad(text);
  }
}

TEST(WideTextAsUtf8, EncodesEveryPlaneAndReplacesWhatNamesNoCharacter) {
  struct Row {
    const char* name;
    std::wstring text;
    std::string utf8;
  };
  std::vector<Row> rows = {
      {"ASCII", L"Synaptics", "Synaptics"},
      {"two bytes", L"Caméra", "Cam\xC3\xA9ra"},
      {"three bytes", L"\u20AC", "\xE2\x82\xAC"},
      {"four bytes, a surrogate pair where wide text is 16-bit", L"\U0001F600", "\xF0\x9F\x98\x80"},
      {"the last character", L"\U0010FFFF", "\xF4\x8F\xBF\xBF"},
      {"a lone high surrogate", std::wstring(1, static_cast<wchar_t>(0xD800)), "\xEF\xBF\xBD"},
      {"a lone low surrogate before text", std::wstring{static_cast<wchar_t>(0xDC00), L'a'},
       "\xEF\xBF\xBD"
       "a"},
      {"a high surrogate before no low one", std::wstring{static_cast<wchar_t>(0xD83D), L'a'},
       "\xEF\xBF\xBD"
       "a"},
  };
  if constexpr (sizeof(wchar_t) == 4) {
    rows.push_back(
        {"past U+10FFFF", std::wstring(1, static_cast<wchar_t>(0x110000)), "\xEF\xBF\xBD"});
  }
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(ToUtf8(row.text), row.utf8);
  }
}

}  // namespace
}  // namespace Biometrics::testing
