// Scenario files: a whole machine loaded from one, and bad input refused with the file, the field
// and what was expected.
#include "platform/Platform.h"
#include "support/DirectIdentify.h"
#include "support/SimulatedMachineTest.h"

#include <biometrics/sim/Machine.h>

#include <gtest/gtest.h>

#ifndef _WIN32
#include "support/FileRace.h"

#include <sys/stat.h>
#endif

#include <array>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <system_error>
#include <vector>

namespace Biometrics::testing {
namespace {

using namespace std::chrono_literals;

class Scenario : public SimulatedMachineTest {};

std::string SidTextOf(Platform& platform, HANDLE token) {
  std::array<BYTE, sizeof(TOKEN_USER) + 68> buffer{};
  DWORD length = 0;
  EXPECT_TRUE(platform.GetTokenInformation(token, TokenUser, buffer.data(),
                                           static_cast<DWORD>(buffer.size()), &length));
  TOKEN_USER user{};
  std::memcpy(&user, buffer.data(), sizeof user);
  const auto* sid = static_cast<const BYTE*>(user.User.Sid);
  // Only the last sub-authority differs between the scenario's users.
  std::uint32_t last = 0;
  const std::size_t count = sid[1];
  std::memcpy(&last, sid + 8 + 4 * (count - 1), sizeof last);
  return std::to_string(count) + " sub-authorities, last " + std::to_string(last);
}

DWORD WINAPI ReturnsAtOnce(LPVOID /*parameter*/) { return 0; }

TEST_F(Scenario, FullExampleDescribesTheWholeMachine) {
  LoadScenario("full-example.json");
  Platform& platform = Platform::Current();

  WINBIO_UNIT_SCHEMA* units = nullptr;
  SIZE_T count = 0;
  EXPECT_EQ(platform.WinBioEnumBiometricUnits(WINBIO_TYPE_FINGERPRINT, &units, &count), S_FALSE)
      << "the fault on every unit list replaces the success code";
  ASSERT_EQ(count, 1U);
  EXPECT_EQ(units[0].UnitId, 4U);
  EXPECT_EQ(units[0].PoolType, WINBIO_POOL_SYSTEM);
  EXPECT_EQ(units[0].BiometricFactor, WINBIO_TYPE_FINGERPRINT);
  EXPECT_EQ(units[0].SensorSubType, 2U);
  EXPECT_EQ(units[0].Capabilities, 0x30001U);
  EXPECT_EQ(std::wstring(units[0].DeviceInstanceId), L"USB\\VID_06CB&PID_00BD\\1");
  EXPECT_EQ(std::wstring(units[0].Description), L"Synaptics FS7600 Touch Fingerprint Sensor");
  EXPECT_EQ(std::wstring(units[0].Manufacturer), L"Synaptics");
  EXPECT_EQ(std::wstring(units[0].Model), L"FS7600 Touch Fingerprint Sensor");
  EXPECT_EQ(std::wstring(units[0].SerialNumber), L"0001");
  EXPECT_EQ(units[0].FirmwareVersion.MajorVersion, 3U);
  EXPECT_EQ(units[0].FirmwareVersion.MinorVersion, 14U);
  EXPECT_EQ(platform.WinBioFree(units), S_OK);
  ASSERT_EQ(platform.WinBioEnumBiometricUnits(WINBIO_TYPE_FACIAL_FEATURES, &units, &count),
            S_FALSE);
  ASSERT_EQ(count, 1U);
  EXPECT_EQ(std::wstring(units[0].Manufacturer), L"Cam\u00e9ra Faciale");
  EXPECT_EQ(platform.WinBioFree(units), S_OK);

  EXPECT_EQ(platform.WinBioAcquireFocus(), E_ACCESSDENIED);
  EXPECT_EQ(platform.WTSGetActiveConsoleSessionId(), 3U);
  HANDLE token = nullptr;
  ASSERT_TRUE(platform.WTSQueryUserToken(3, &token));
  EXPECT_EQ(SidTextOf(platform, token), "5 sub-authorities, last 1001");
  EXPECT_TRUE(platform.CloseHandle(token));

  WINBIO_SESSION_HANDLE session = 0;
  ASSERT_EQ(platform.WinBioOpenSession(8, 1, 0, nullptr, 0, nullptr, &session), S_OK);
  WINBIO_SESSION_HANDLE refused = 0;
  EXPECT_EQ(platform.WinBioOpenSession(8, 1, 0, nullptr, 0, nullptr, &refused), E_ACCESSDENIED);
  EXPECT_EQ(platform.GetLastError(), 5U);

  WINBIO_IDENTITY consoleUser{};
  consoleUser.Type = WINBIO_ID_TYPE_SID;
  const std::array<BYTE, 28> sid1001 = {1, 5, 0, 0, 0, 0, 0, 5, 21, 0, 0,    0, 1, 0,
                                        0, 0, 2, 0, 0, 0, 3, 0, 0,  0, 0xE9, 3, 0, 0};
  std::memcpy(consoleUser.Value.AccountSid.Data, sid1001.data(), sid1001.size());
  consoleUser.Value.AccountSid.Size = static_cast<ULONG>(sid1001.size());
  WINBIO_BIOMETRIC_SUBTYPE* subFactors = nullptr;
  ASSERT_EQ(platform.WinBioEnumEnrollments(session, 4, &consoleUser, &subFactors, &count), S_OK);
  ASSERT_EQ(count, 1U);
  EXPECT_EQ(subFactors[0], 6);
  EXPECT_EQ(platform.WinBioFree(subFactors), S_OK);

  // The bad capture comes first and is used up; the other user's finger then repeats.
  const IdentifyResult first = Identify(platform, session);
  EXPECT_EQ(first.result, WINBIO_E_BAD_CAPTURE);
  EXPECT_EQ(first.rejectDetail, 0x10U);
  for (int attempt = 0; attempt < 2; ++attempt) {
    const IdentifyResult match = Identify(platform, session);
    EXPECT_EQ(match.result, S_OK);
    EXPECT_EQ(match.unitId, 4U);
    EXPECT_EQ(match.subFactor, 2);
    EXPECT_EQ(match.identity.Value.AccountSid.Data[24], 0xEA) << "user 1002";
  }
  EXPECT_EQ(platform.WinBioCloseSession(session), S_OK);

  HANDLE thread = platform.CreateThread(nullptr, 0, ReturnsAtOnce, nullptr, 0, nullptr);
  ASSERT_NE(thread, nullptr);
  EXPECT_EQ(platform.WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
  EXPECT_EQ(platform.WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
  EXPECT_EQ(platform.WaitForSingleObject(thread, INFINITE), WAIT_FAILED);
  EXPECT_EQ(platform.GetLastError(), 6U);
  EXPECT_TRUE(platform.CloseHandle(thread));
}

TEST_F(Scenario, SharedScenarioFilesLoad) {
  for (const char* name : {"two-units.json", "no-units.json", "nobody-logged-on.json"}) {
    SCOPED_TRACE(name);
    EXPECT_NO_THROW((void)sim::Machine::FromScenarioFile(ScenarioPath(name)));
  }
}

const char* const kClockScale = "a number greater than 0 and at most 1440";
const char* const kTooDeep = "at most 16 levels of nested arrays and objects";
const char* const kTooManyValues =
    "a scenario of at most 65536 values (each number, text, true, false, null, array and object)";
const char* const kTooLarge = "a scenario of at most 16 MiB";
const char* const kNotRegular = "a regular file, not a directory, pipe or device";

std::string Repeat(const std::string& piece, std::size_t times) {
  std::string text;
  for (std::size_t index = 0; index < times; ++index) {
    text += piece;
  }
  return text;
}

// `levels` arrays, one inside the other, between a head and a tail.
std::string Nested(const std::string& head, std::size_t levels, const std::string& tail) {
  return head + Repeat("[", levels) + Repeat("]", levels) + tail;
}

// `times` copies of `element`, separated by commas.
std::string List(const std::string& element, std::size_t times) {
  std::string text = element;
  for (std::size_t index = 1; index < times; ++index) {
    text += "," + element;
  }
  return text;
}

struct ErrorRow {
  const char* name;
  std::string text;
  std::string field;
  std::string expected;
};

TEST_F(Scenario, BadInputIsRefusedWithFileFieldAndExpectation) {
  const std::string unitFields =
      "unit_id, pool_type, biometric_factor, sensor_subtype, capabilities, device_instance_id, "
      "description, manufacturer, model, serial_number, firmware";
  const std::vector<ErrorRow> rows = {
      {"syntax error", "{\n  \"units\": [\n    {,\n", "",
       "syntax error at line 3, column 6: syntax error while parsing object key - unexpected ','; "
       "expected string literal"},
      {"not an object", "[1, 2]", "",
       "an object with the fields clock_scale, journal_capacity, framework, process, console, "
       "units, enrollments, touches, faults"},
      {"a framework of neither kind", R"({"framework": "wbf"})", "/framework",
       R"("winbio" or "fprintd")"},
      {"a framework that is no text", R"({"framework": 1})", "/framework",
       R"("winbio" or "fprintd")"},
      {"journal capacity of more than a million calls", R"({"journal_capacity": 1000001})",
       "/journal_capacity", "a number of calls to keep, from 0 to 1000000"},
      {"journal capacity that is not a count", R"({"journal_capacity": -1})", "/journal_capacity",
       "a number of calls to keep, from 0 to 1000000"},
      {"misspelt field", R"({"units": [{"manufactuer": "Synaptics"}]})", "/units/0/manufactuer",
       "unknown field \"manufactuer\"; expected one of: " + unitFields},
      {"unknown field with pointer characters", R"({"units": [{"a/b~c": 1}]})", "/units/0/a~1b~0c",
       "unknown field \"a/b~c\"; expected one of: " + unitFields},
      {"wrong type", R"({"units": [{}, {"capabilities": true}]})", "/units/1/capabilities",
       R"(an unsigned 32-bit integer or a "0x..." hex string)"},
      {"number too wide", R"({"units": [{"unit_id": 4294967296}]})", "/units/0/unit_id",
       R"(an unsigned 32-bit integer or a "0x..." hex string)"},
      {"text too long", R"({"units": [{"model": ")" + std::string(257, 'm') + R"("}]})",
       "/units/0/model", "a text of at most 256 characters"},
      {"text too long even to widen",
       R"({"units": [{"model": ")" + std::string(1 << 20, 'm') + R"("}]})", "/units/0/model",
       "a text of at most 256 characters"},
      {"two units with one id", R"({"units": [{"unit_id": 1}, {"unit_id": 1}]})",
       "/units/1/unit_id", "a unit_id that no other unit has"},
      {"one user enrolled twice on a unit",
       R"({"units": [{}], "enrollments": [{"unit_id": 1, "user": "S-1-5-21-1-2-3-1001"},
           {"unit_id": 1, "user": "S-1-5-21-1-2-3-1002"},
           {"unit_id": 1, "user": "S-1-5-21-1-2-3-1001", "subfactors": [2]}]})",
       "/enrollments/2/user",
       "a user not yet enrolled on unit 1: /enrollments/0 enrolls S-1-5-21-1-2-3-1001 there "
       "already"},
      {"bad SID", R"({"console": {"user": "S-1-5-21-x"}})", "/console/user",
       R"(a SID such as "S-1-5-21-1-2-3-1001")"},
      {"enrollment on a unit that is not there",
       R"({"enrollments": [{"unit_id": 2, "user": "S-1-5-21-1-2-3-1001"}]})",
       "/enrollments/0/unit_id", "the unit_id of a unit in /units"},
      {"touch of a finger without its hand", R"({"touches": [{"subfactor": "thumb"}]})",
       "/touches/0/subfactor",
       "a sub-factor (0 to 255) or a finger's name: right-thumb, right-index-finger, "
       "right-middle-finger, right-ring-finger, right-little-finger, left-thumb, "
       "left-index-finger, left-middle-finger, left-ring-finger, left-little-finger"},
      {"enrolled finger past the sub-factors",
       R"({"units": [{"unit_id": 1}], "enrollments": [{"unit_id": 1, "user": "S-1-5-21-1-2-3-1001", "subfactors": [256]}]})",
       "/enrollments/0/subfactors/0", "a sub-factor (0 to 255) or a finger's name"},
      {"touch of an unknown kind", R"({"touches": [{"kind": "thumb"}]})", "/touches/0/kind",
       R"("finger", "bad_capture" or "unknown_finger")"},
      {"bad HRESULT text",
       R"({"faults": [{"call": "WinBioOpenSession", "result": "0x123456789"}]})",
       "/faults/0/result",
       R"(a JSON integer of 32 bits (signed or unsigned), "0x" and 1 to 8 hex digits, or one of )"
       "E_FAIL, E_ACCESSDENIED, E_HANDLE, E_INVALIDARG, E_POINTER, E_OUTOFMEMORY, S_OK, S_FALSE, "
       "WINBIO_E_UNKNOWN_ID, WINBIO_E_CANCELED, WINBIO_E_BAD_CAPTURE, WINBIO_E_INVALID_UNIT, "
       "WINBIO_E_UNSUPPORTED_FACTOR"},
      {"wait result for a framework call",
       R"({"faults": [{"call": "WinBioIdentify", "result": "WAIT_TIMEOUT"}]})", "/faults/0/result",
       R"(a JSON integer of 32 bits (signed or unsigned), "0x" and 1 to 8 hex digits, or one of )"
       "E_FAIL, E_ACCESSDENIED, E_HANDLE, E_INVALIDARG, E_POINTER, E_OUTOFMEMORY, S_OK, S_FALSE, "
       "WINBIO_E_UNKNOWN_ID, WINBIO_E_CANCELED, WINBIO_E_BAD_CAPTURE, WINBIO_E_INVALID_UNIT, "
       "WINBIO_E_UNSUPPORTED_FACTOR"},
      {"fault during an operation the library does not have",
       R"({"faults": [{"call": "WinBioOpenSession", "during": "enrollment"}]})", "/faults/0/during",
       R"(the operation whose calls nth counts: "discovery", "identification", "doctor" or )"
       R"("record")"},
      {"array size for a call without an array",
       R"({"faults": [{"call": "WinBioOpenSession", "count": 2}]})", "/faults/0/count",
       "no such field for this call; null_array and count apply to WinBioEnumBiometricUnits and "
       "WinBioEnumEnrollments"},
      {"clock so slow that a wait would never end", R"({"clock_scale": 1e300})", "/clock_scale",
       kClockScale},
      {"clock just past a day for the library's wait", R"({"clock_scale": 1440.001})",
       "/clock_scale", kClockScale},
      {"clock that stands still", R"({"clock_scale": 0})", "/clock_scale", kClockScale},
      {"clock scale as text", R"({"clock_scale": "fast"})", "/clock_scale", kClockScale},
      {"17 levels of nesting", Nested(R"({"units": [{"firmware": {"major": )", 13, "}}]}"),
       "/units/0/firmware/major" + Repeat("/0", 12), kTooDeep},
      {"16 levels of nesting, refused only for what they hold",
       Nested(R"({"units": [{"firmware": {"major": )", 12, "}}]}"), "/units/0/firmware/major",
       "an unsigned 32-bit integer"},
      {"a million levels of nesting, refused where the 17th opens", std::string(1000000, '['),
       Repeat("/0", 16), kTooDeep},
      {"nesting counted past arrays and escaped keys",
       Nested(R"({"touches": [1, 2, {"x~y": [0, )", 13, "]}]}"),
       "/touches/2/x~0y/1" + Repeat("/0", 12), kTooDeep},
      {"65537 values", R"({"touches": [)" + List("{}", 65535) + "]}", "/touches/65534",
       kTooManyValues},
      {"1025 units", R"({"units": [)" + List("{}", 1025) + "]}", "/units/1024",
       "at most 1024 units"},
      {"text past 16 MiB", "{}" + std::string(std::size_t{16} << 20U, ' '), "", kTooLarge},
  };
  for (const ErrorRow& row : rows) {
    SCOPED_TRACE(row.name);
    try {
      (void)sim::Machine::FromScenarioText(row.text, "row.json");
      ADD_FAILURE() << "accepted";
    } catch (const sim::ScenarioError& error) {
      EXPECT_EQ(error.source(), "row.json");
      EXPECT_EQ(error.field(), row.field);
      EXPECT_EQ(error.expected(), row.expected);
      EXPECT_EQ(std::string(error.what()),
                "row.json: " + (row.field.empty() ? "" : row.field + ": ") + row.expected);
    }
  }
}

// Each limit is where the refusals above begin: up to it a scenario loads.
TEST_F(Scenario, LoadsUpToEveryLimit) {
  struct Row {
    const char* name;
    std::string text;
  };
  const std::vector<Row> rows = {
      {"the slowest clock", R"({"clock_scale": 1440})"},
      {"a clock all but stopped", R"({"clock_scale": 1e-300})"},
      {"65536 values", R"({"touches": [)" + List("{}", 65534) + "]}"},
      {"1024 units", R"({"units": [)" + List("{}", 1024) + "]}"},
      {"16 MiB of text", "{}" + std::string((std::size_t{16} << 20U) - 2, ' ')},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_NO_THROW((void)sim::Machine::FromScenarioText(row.text, "row.json"));
  }
}

// A directory of files made for one test, removed with everything in it afterwards.
class TemporaryDirectory {
 public:
  TemporaryDirectory()
      : mPath(std::filesystem::path(::testing::TempDir()) /
              ("scenario-files-" +
               std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()))) {
    std::filesystem::create_directories(mPath);
  }
  ~TemporaryDirectory() {
    std::error_code ignored;
    std::filesystem::remove_all(mPath, ignored);
  }
  TemporaryDirectory(const TemporaryDirectory&) = delete;
  TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;
  TemporaryDirectory(TemporaryDirectory&&) = delete;
  TemporaryDirectory& operator=(TemporaryDirectory&&) = delete;

  // A regular file holding `text`.
  [[nodiscard]] std::string File(const std::string& name, const std::string& text) const {
    const std::filesystem::path file = mPath / name;
    std::ofstream(file, std::ios::binary) << text;
    return file.string();
  }
#ifndef _WIN32
  // A named pipe nobody writes to: opening it for reading would block for ever.
  [[nodiscard]] std::string Fifo(const std::string& name) const {
    const std::filesystem::path file = mPath / name;
    EXPECT_EQ(mkfifo(file.c_str(), 0600), 0) << file;
    return file.string();
  }
#endif

 private:
  std::filesystem::path mPath;
};

// Only a regular file of at most 16 MiB is read, so that a pipe never blocks the loader and a
// device or a huge file never fills memory; every refusal names the file.
TEST_F(Scenario, ReadsOnlyARegularFileOfAtMost16MiB) {
  const TemporaryDirectory directory;
  struct Row {
    const char* name;
    std::string path;
    std::string expected;  // empty: the file loads
  };
  const std::vector<Row> rows = {
      {"missing file", ScenarioPath("no-such-file.json"), "No such file or directory"},
      {"directory", ScenarioPath(""), kNotRegular},
      {"file past 16 MiB",
       directory.File("huge.json", "{}" + std::string(std::size_t{16} << 20U, ' ')), kTooLarge},
      {"file of 16 MiB",
       directory.File("large.json", "{}" + std::string((std::size_t{16} << 20U) - 2, ' ')), ""},
#ifndef _WIN32
      {"named pipe", directory.Fifo("pipe.json"), kNotRegular},
      {"endless device", "/dev/zero", kNotRegular},
      {"endless random device", "/dev/urandom", kNotRegular},
#endif
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    try {
      (void)sim::Machine::FromScenarioFile(row.path);
      EXPECT_EQ(row.expected, "") << "accepted";
    } catch (const sim::ScenarioError& error) {
      EXPECT_EQ(std::string(error.what()), row.path + ": " + row.expected);
      EXPECT_EQ(error.source(), row.path);
      EXPECT_EQ(error.field(), "");
    }
  }
}

#ifndef _WIN32
// The file is checked and read as one open file: a pipe renamed into its place after a check would
// block the loader until someone writes to it (here: read as an empty file).
TEST_F(Scenario, APipeRenamedIntoPlaceIsRefusedNotRead) {
  const TemporaryDirectory directory;
  const std::string target = directory.File("machine.json", "{}");
  std::size_t unexpected = 0;
  std::string first;
  {
    const PipeSwappedIn swapped(std::filesystem::path(target).parent_path(), target, "{}");
    const std::size_t runs = FileRaceRuns(3000);
    for (std::size_t run = 0; run < runs; ++run) {
      try {
        (void)sim::Machine::FromScenarioFile(target);
      } catch (const sim::ScenarioError& error) {
        if (error.what() != target + ": " + kNotRegular && unexpected++ == 0) {
          first = error.what();
        }
      }
    }
  }
  EXPECT_EQ(unexpected, 0U) << "the first: " << first;
}
#endif

}  // namespace
}  // namespace Biometrics::testing
