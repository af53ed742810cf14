#include "platform/CheckedFile.h"
#include "platform/sim/MachineBuilders.h"
#include "platform/sim/scenario/Limits.h"

#include "platform/Utf8.h"

#include <biometrics/sim/Fingers.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <map>
#include <new>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace Biometrics::sim::detail {

namespace {

using nlohmann::json;

constexpr std::uint64_t kLongestTouchDelay = std::uint64_t{1} << 53U;
// Limits far past any machine, which bound what a hostile file can cost: a parsed value takes
// dozens of times the bytes that spell it, and a unit five kilobytes however short its entry.
constexpr std::uintmax_t kLargestScenarioBytes = std::uintmax_t{16} << 20U;
constexpr const char* kTooLarge = "a scenario of at most 16 MiB";
constexpr std::size_t kDeepestNesting = 16;  // the format itself goes 4 deep: /units/0/firmware
constexpr const char* kTooDeep = "at most 16 levels of nested arrays and objects";
constexpr std::size_t kMostValues = kMostScenarioValues;
constexpr const char* kTooManyValues =
    "a scenario of at most 65536 values (each number, text, true, false, null, array and object)";
constexpr std::size_t kMostUnits = 1024;
constexpr std::uint64_t kLargestFaultCount = 1024;
// A million calls is a few hundred megabytes: more than any test lab reads back.
constexpr std::uint64_t kLargestJournalCapacity = 1000000;
constexpr const char* kSidExample = "a SID such as \"S-1-5-21-1-2-3-1001\"";

struct NamedResult {
  const char* name;
  std::int64_t value;
};

constexpr NamedResult kResultNames[] = {
    {"E_FAIL", 0x80004005},
    {"E_ACCESSDENIED", 0x80070005},
    {"E_HANDLE", 0x80070006},
    {"E_INVALIDARG", 0x80070057},
    {"E_POINTER", 0x80004003},
    {"E_OUTOFMEMORY", 0x8007000E},
    {"S_OK", 0},
    {"S_FALSE", 1},
    {"WINBIO_E_UNKNOWN_ID", 0x80098003},
    {"WINBIO_E_CANCELED", 0x80098004},
    {"WINBIO_E_BAD_CAPTURE", 0x80098008},
    {"WINBIO_E_INVALID_UNIT", 0x80098002},
    {"WINBIO_E_UNSUPPORTED_FACTOR", 0x80098001},
};
constexpr NamedResult kWaitResultNames[] = {
    {"WAIT_FAILED", 0xFFFFFFFF},
    {"WAIT_TIMEOUT", 258},
};

std::string JoinNames(std::initializer_list<const char*> names) {
  std::string text;
  for (const char* name : names) {
    text += (text.empty() ? "" : ", ") + std::string(name);
  }
  return text;
}

// Fields are named by JSON pointer, escapes and all.
std::string Child(const std::string& path, const std::string& key) {
  return (nlohmann::json::json_pointer(path) / key).to_string();
}

std::string Child(const std::string& path, std::size_t index) {
  return (nlohmann::json::json_pointer(path) / index).to_string();
}

class ScenarioReader {
 public:
  ScenarioReader(std::string source, SimPlatform& machine)
      : mSource(std::move(source)), mMachine(machine) {}

  void Read(const json& document) {
    RequireFields(document, "",
                  {"clock_scale", "journal_capacity", "framework", "process", "console", "units",
                   "enrollments", "touches", "faults"});
    if (const json* scale = Find(document, "clock_scale")) {
      ReadClockScale(*scale, "/clock_scale");
    }
    if (const json* capacity = Find(document, "journal_capacity")) {
      mMachine.SetJournalCapacity(static_cast<std::size_t>(
          Unsigned(*capacity, "/journal_capacity", kLargestJournalCapacity,
                   "a number of calls to keep, from 0 to 1000000", false)));
    }
    if (const json* framework = Find(document, "framework")) {
      const std::string& text = Text(*framework, "/framework", R"("winbio" or "fprintd")");
      if (text != "winbio" && text != "fprintd") {
        Fail("/framework", R"("winbio" or "fprintd")");
      }
      mMachine.SetStandsForFprintd(text == "fprintd");
    }
    if (const json* process = Find(document, "process")) {
      ReadProcess(*process, "/process");
    }
    if (const json* console = Find(document, "console")) {
      ReadConsole(*console, "/console");
    }
    if (const json* units = Find(document, "units");
        units != nullptr && units->is_array() && units->size() > kMostUnits) {
      Fail(Child("/units", kMostUnits), "at most 1024 units");
    }
    ForEach(document, "units", [this](const json& unit, const std::string& path, std::size_t at) {
      ReadUnit(unit, path, at);
    });
    ForEach(document, "enrollments",
            [this](const json& enrollment, const std::string& path, std::size_t /*at*/) {
              ReadEnrollment(enrollment, path);
            });
    ForEach(document, "touches",
            [this](const json& touch, const std::string& path, std::size_t /*at*/) {
              ReadTouch(touch, path);
            });
    ForEach(document, "faults",
            [this](const json& fault, const std::string& path, std::size_t /*at*/) {
              ReadFault(fault, path);
            });
  }

 private:
  [[noreturn]] void Fail(const std::string& field, const std::string& expected) const {
    throw ScenarioError(mSource, field, expected);
  }

  static const json* Find(const json& object, const char* key) {
    const auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
  }

  void RequireFields(const json& object, const std::string& path,
                     std::initializer_list<const char*> allowed) const {
    if (!object.is_object()) {
      Fail(path, "an object with the fields " + JoinNames(allowed));
    }
    for (const auto& item : object.items()) {
      const bool known = std::any_of(allowed.begin(), allowed.end(),
                                     [&item](const char* name) { return item.key() == name; });
      if (!known) {
        Fail(Child(path, item.key()),
             "unknown field \"" + item.key() + "\"; expected one of: " + JoinNames(allowed));
      }
    }
  }

  template <typename ReadItem>
  void ForEach(const json& document, const char* key, ReadItem read) const {
    const json* items = Find(document, key);
    if (items == nullptr) {
      return;
    }
    const std::string path = Child("", key);
    if (!items->is_array()) {
      Fail(path, "an array");
    }
    for (std::size_t index = 0; index < items->size(); ++index) {
      read((*items)[index], Child(path, index), index);
    }
  }

  [[nodiscard]] std::uint64_t Unsigned(const json& value, const std::string& path,
                                       std::uint64_t largest, const std::string& expected,
                                       bool hexAllowed) const {
    if (value.is_number_unsigned()) {
      const auto number = value.get<std::uint64_t>();
      if (number <= largest) {
        return number;
      }
    } else if (hexAllowed && value.is_string()) {
      if (const std::optional<std::uint32_t> number = Hex(value.get_ref<const std::string&>())) {
        return *number;
      }
    }
    Fail(path, expected);
  }

  [[nodiscard]] std::uint32_t Unsigned32(const json& value, const std::string& path,
                                         bool hexAllowed) const {
    return static_cast<std::uint32_t>(
        Unsigned(value, path, UINT32_MAX,
                 hexAllowed ? R"(an unsigned 32-bit integer or a "0x..." hex string)"
                            : "an unsigned 32-bit integer",
                 hexAllowed));
  }

  static std::optional<std::uint32_t> Hex(const std::string& text) {
    if (text.size() < 3 || text.size() > 10 || text[0] != '0' ||
        (text[1] != 'x' && text[1] != 'X')) {
      return std::nullopt;
    }
    std::uint32_t value = 0;
    for (std::size_t index = 2; index < text.size(); ++index) {
      const char digit = text[index];
      std::uint32_t nibble = 0;
      if (digit >= '0' && digit <= '9') {
        nibble = static_cast<std::uint32_t>(digit - '0');
      } else if (digit >= 'a' && digit <= 'f') {
        nibble = static_cast<std::uint32_t>(digit - 'a' + 10);
      } else if (digit >= 'A' && digit <= 'F') {
        nibble = static_cast<std::uint32_t>(digit - 'A' + 10);
      } else {
        return std::nullopt;
      }
      value = (value << 4U) | nibble;
    }
    return value;
  }

  [[nodiscard]] bool Boolean(const json& value, const std::string& path) const {
    if (!value.is_boolean()) {
      Fail(path, "true or false");
    }
    return value.get<bool>();
  }

  [[nodiscard]] const std::string& Text(const json& value, const std::string& path,
                                        const std::string& expected) const {
    if (!value.is_string()) {
      Fail(path, expected);
    }
    return value.get_ref<const std::string&>();
  }

  [[nodiscard]] std::wstring WideText(const json& value, const std::string& path) const {
    const std::string& text = Text(value, path, "a text of at most 256 characters");
    // No character takes more than four bytes: a longer text is refused before it is widened.
    if (text.size() > 4 * std::size_t{WINBIO_MAX_STRING_LEN}) {
      Fail(path, "a text of at most 256 characters");
    }
    const std::optional<std::wstring> wide = FromUtf8(text);
    if (!wide) {
      Fail(path, "a text in UTF-8");
    }
    if (wide->size() > WINBIO_MAX_STRING_LEN) {
      Fail(path, "a text of at most 256 characters");
    }
    return *wide;
  }

  [[nodiscard]] SidBytes Sid(const json& value, const std::string& path) const {
    const std::string& text = Text(value, path, kSidExample);
    try {
      return ParseSid(text);
    } catch (const std::invalid_argument&) {
      Fail(path, kSidExample);
    }
  }

  void ReadClockScale(const json& value, const std::string& path) {
    const char* const expected = "a number greater than 0 and at most 1440";
    if (!value.is_number()) {
      Fail(path, expected);
    }
    try {
      mMachine.SetClockScale(value.get<double>());
    } catch (const std::invalid_argument&) {
      Fail(path, expected);
    }
  }

  void ReadProcess(const json& process, const std::string& path) {
    RequireFields(process, path, {"system_account", "focus"});
    if (const json* system = Find(process, "system_account")) {
      mMachine.SetSystemAccount(Boolean(*system, Child(path, "system_account")));
    }
    if (const json* focus = Find(process, "focus")) {
      const std::string field = Child(path, "focus");
      const std::string& text = Text(*focus, field, R"("granted" or "denied")");
      if (text != "granted" && text != "denied") {
        Fail(field, R"("granted" or "denied")");
      }
      mMachine.SetFocusGranted(text == "granted");
    }
  }

  void ReadConsole(const json& console, const std::string& path) {
    RequireFields(console, path, {"session_id", "user"});
    if (const json* session = Find(console, "session_id")) {
      const std::string field = Child(path, "session_id");
      if (session->is_null()) {
        mMachine.SetConsoleSession(0xFFFFFFFFU);
      } else {
        mMachine.SetConsoleSession(static_cast<DWORD>(
            Unsigned(*session, field, UINT32_MAX,
                     "an unsigned 32-bit integer, or null for no session at the console", false)));
      }
    }
    if (const json* user = Find(console, "user")) {
      const std::string field = Child(path, "user");
      if (user->is_null()) {
        mMachine.SetConsoleUser(std::nullopt);
      } else {
        mMachine.SetConsoleUser(Sid(*user, field));
      }
    }
  }

  void ReadUnit(const json& unit, const std::string& path, std::size_t position) {
    RequireFields(unit, path,
                  {"unit_id", "pool_type", "biometric_factor", "sensor_subtype", "capabilities",
                   "device_instance_id", "description", "manufacturer", "model", "serial_number",
                   "firmware"});
    UnitDescription description;
    description.unitId = static_cast<WINBIO_UNIT_ID>(position + 1);
    // The schema's fields are ULONG but for the factor's ULONG32: one width, two types.
    const auto number = [&](const char* key, auto& target) {
      static_assert(sizeof target == sizeof(std::uint32_t), "a 32-bit schema field");
      if (const json* value = Find(unit, key)) {
        target = Unsigned32(*value, Child(path, key), true);
      }
    };
    const auto text = [&](const char* key, std::wstring& target) {
      if (const json* value = Find(unit, key)) {
        target = WideText(*value, Child(path, key));
      }
    };
    number("unit_id", description.unitId);
    number("pool_type", description.poolType);
    number("biometric_factor", description.biometricFactor);
    number("sensor_subtype", description.sensorSubType);
    number("capabilities", description.capabilities);
    text("device_instance_id", description.deviceInstanceId);
    text("description", description.description);
    text("manufacturer", description.manufacturer);
    text("model", description.model);
    text("serial_number", description.serialNumber);
    if (const json* firmware = Find(unit, "firmware")) {
      const std::string field = Child(path, "firmware");
      RequireFields(*firmware, field, {"major", "minor"});
      if (const json* major = Find(*firmware, "major")) {
        description.firmwareVersion.MajorVersion = Unsigned32(*major, Child(field, "major"), false);
      }
      if (const json* minor = Find(*firmware, "minor")) {
        description.firmwareVersion.MinorVersion = Unsigned32(*minor, Child(field, "minor"), false);
      }
    }
    if (!mUnitIds.insert(description.unitId).second) {
      Fail(Find(unit, "unit_id") != nullptr ? Child(path, "unit_id") : path,
           "a unit_id that no other unit has");
    }
    mMachine.AddUnit(MakeSchema(description));
  }

  void ReadEnrollment(const json& enrollment, const std::string& path) {
    RequireFields(enrollment, path, {"unit_id", "user", "subfactors"});
    const json* unit = Find(enrollment, "unit_id");
    const json* user = Find(enrollment, "user");
    if (unit == nullptr) {
      Fail(Child(path, "unit_id"), "the unit_id of a unit in /units");
    }
    if (user == nullptr) {
      Fail(Child(path, "user"), kSidExample);
    }
    const WINBIO_UNIT_ID unitId = Unsigned32(*unit, Child(path, "unit_id"), false);
    if (mUnitIds.count(unitId) == 0) {
      Fail(Child(path, "unit_id"), "the unit_id of a unit in /units");
    }
    const SidBytes sid = Sid(*user, Child(path, "user"));
    std::vector<WINBIO_BIOMETRIC_SUBTYPE> subFactors;
    if (const json* list = Find(enrollment, "subfactors")) {
      const std::string field = Child(path, "subfactors");
      if (!list->is_array()) {
        Fail(field, "an array of sub-factors (0 to 255, or finger names such as \"right-thumb\")");
      }
      for (std::size_t index = 0; index < list->size(); ++index) {
        subFactors.push_back(SubFactor((*list)[index], Child(field, index)));
      }
    }
    // A second entry would replace the first one's fingers without a word.
    const auto [first, added] = mEnrolled.emplace(std::make_pair(unitId, sid), path);
    if (!added) {
      Fail(Child(path, "user"), "a user not yet enrolled on unit " + std::to_string(unitId) + ": " +
                                    first->second + " enrolls " + user->get<std::string>() +
                                    " there already");
    }
    mMachine.Enroll(unitId, sid, subFactors);
  }

  // A number, or a finger's name.
  [[nodiscard]] WINBIO_BIOMETRIC_SUBTYPE SubFactor(const json& value, const std::string& path) {
    if (value.is_string()) {
      if (const std::optional<WINBIO_BIOMETRIC_SUBTYPE> finger =
              SubFactorOfFinger(value.get<std::string>())) {
        return *finger;
      }
      Fail(path, "a sub-factor (0 to 255) or a finger's name: " + FingerNames());
    }
    return static_cast<WINBIO_BIOMETRIC_SUBTYPE>(
        Unsigned(value, path, 255, "a sub-factor (0 to 255) or a finger's name", false));
  }

  void ReadTouch(const json& touch, const std::string& path) {
    RequireFields(touch, path,
                  {"after_ms", "kind", "user", "unit_id", "subfactor", "reject_detail", "repeat"});
    Touch result;
    if (const json* after = Find(touch, "after_ms")) {
      result.after = std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(
          Unsigned(*after, Child(path, "after_ms"), kLongestTouchDelay,
                   "a number of milliseconds (an unsigned integer)", false)));
    }
    if (const json* kind = Find(touch, "kind")) {
      const std::string field = Child(path, "kind");
      const char* const expected = R"("finger", "bad_capture" or "unknown_finger")";
      const std::string& text = Text(*kind, field, expected);
      if (text == "finger") {
        result.kind = TouchKind::Finger;
      } else if (text == "bad_capture") {
        result.kind = TouchKind::BadCapture;
      } else if (text == "unknown_finger") {
        result.kind = TouchKind::UnknownFinger;
      } else {
        Fail(field, expected);
      }
    }
    if (const json* user = Find(touch, "user")) {
      const std::string field = Child(path, "user");
      (void)Sid(*user, field);  // refused here, with its field, rather than by the machine
      result.user = user->get<std::string>();
    }
    if (const json* unit = Find(touch, "unit_id")) {
      result.unitId = Unsigned32(*unit, Child(path, "unit_id"), false);
    }
    if (const json* subFactor = Find(touch, "subfactor")) {
      result.subFactor = SubFactor(*subFactor, Child(path, "subfactor"));
    }
    if (const json* detail = Find(touch, "reject_detail")) {
      result.rejectDetail = Unsigned32(*detail, Child(path, "reject_detail"), true);
    }
    if (const json* repeat = Find(touch, "repeat")) {
      result.repeat = Boolean(*repeat, Child(path, "repeat"));
    }
    mMachine.AddTouch(result);
  }

  [[nodiscard]] std::int64_t Result(const json& value, const std::string& path,
                                    const std::string& call) const {
    const bool waits = call == "WaitForSingleObject";
    std::string expected =
        R"(a JSON integer of 32 bits (signed or unsigned), "0x" and 1 to 8 hex digits, or one of )";
    for (const NamedResult& named : kResultNames) {
      expected += std::string(named.name) + ", ";
    }
    if (waits) {
      for (const NamedResult& named : kWaitResultNames) {
        expected += std::string(named.name) + ", ";
      }
    }
    expected.resize(expected.size() - 2);
    if (value.is_number_unsigned()) {
      const auto number = value.get<std::uint64_t>();
      if (number <= UINT32_MAX) {
        return static_cast<std::int64_t>(number);
      }
    } else if (value.is_number_integer()) {
      const auto number = value.get<std::int64_t>();
      if (number >= INT32_MIN) {
        return number;
      }
    } else if (value.is_string()) {
      const auto& text = value.get_ref<const std::string&>();
      if (const std::optional<std::uint32_t> number = Hex(text)) {
        return *number;
      }
      for (const NamedResult& named : kResultNames) {
        if (text == named.name) {
          return named.value;
        }
      }
      for (const NamedResult& named : kWaitResultNames) {
        if (waits && text == named.name) {
          return named.value;
        }
      }
    }
    Fail(path, expected);
  }

  void ReadFault(const json& fault, const std::string& path) {
    RequireFields(fault, path,
                  {"call", "nth", "during", "result", "last_error", "null_array", "count"});
    const std::vector<std::string_view>& names = PlatformCallNames();
    std::string expectedCall = "the name of a platform call, one of: ";
    for (std::size_t index = 0; index < names.size(); ++index) {
      expectedCall += (index == 0 ? "" : ", ") + std::string(names[index]);
    }
    const json* call = Find(fault, "call");
    if (call == nullptr) {
      Fail(Child(path, "call"), expectedCall);
    }
    Fault result;
    result.call = Text(*call, Child(path, "call"), expectedCall);
    if (std::find(names.begin(), names.end(), result.call) == names.end()) {
      Fail(Child(path, "call"), expectedCall);
    }
    if (const json* nth = Find(fault, "nth")) {
      const std::string field = Child(path, "nth");
      const char* const expected = R"(the number of the call to fail, from 1, or "every")";
      if (nth->is_string() && nth->get_ref<const std::string&>() == "every") {
        result.nth = 0;
      } else {
        result.nth = static_cast<std::uint32_t>(Unsigned(*nth, field, UINT32_MAX, expected, false));
      }
    }
    if (const json* during = Find(fault, "during")) {
      const char* const expected =
          R"(the operation whose calls nth counts: "discovery", "identification", "doctor" or )"
          R"("record")";
      const std::string& name = Text(*during, Child(path, "during"), expected);
      result.during = OperationNamed(name);
      if (!result.during) {
        Fail(Child(path, "during"), expected);
      }
    }
    if (const json* value = Find(fault, "result")) {
      result.result = Result(*value, Child(path, "result"), result.call);
    }
    if (const json* lastError = Find(fault, "last_error")) {
      result.lastError = Unsigned32(*lastError, Child(path, "last_error"), true);
    }
    const bool enumerates =
        result.call == "WinBioEnumBiometricUnits" || result.call == "WinBioEnumEnrollments";
    const char* const enumeratesOnly =
        "no such field for this call; null_array and count apply to WinBioEnumBiometricUnits and "
        "WinBioEnumEnrollments";
    if (const json* nullArray = Find(fault, "null_array")) {
      if (!enumerates) {
        Fail(Child(path, "null_array"), enumeratesOnly);
      }
      result.nullArray = Boolean(*nullArray, Child(path, "null_array"));
    }
    if (const json* count = Find(fault, "count")) {
      if (!enumerates) {
        Fail(Child(path, "count"), enumeratesOnly);
      }
      result.count = static_cast<SIZE_T>(Unsigned(*count, Child(path, "count"), kLargestFaultCount,
                                                  "a count from 0 to 1024", false));
    }
    mMachine.AddFault(result);
  }

  std::string mSource;
  SimPlatform& mMachine;
  std::set<WINBIO_UNIT_ID> mUnitIds;
  std::map<std::pair<WINBIO_UNIT_ID, SidBytes>, std::string> mEnrolled;  // to the entry's pointer
};

// Reads the document once through nlohmann's SAX interface, keeping nothing but the way down, and
// refuses a level past kDeepestNesting or a value past kMostValues where it occurs, before a
// parser has built anything. (A parser callback could count too, but nlohmann's callback parser
// searches the whole parent at the end of each object or array in it: quadratic in a long array.)
class DocumentLimits final : public json::json_sax_t {
 public:
  explicit DocumentLimits(const std::string& source) : mSource(source) {}

  bool null() override { return Value(); }
  bool boolean(bool /*value*/) override { return Value(); }
  bool number_integer(number_integer_t /*value*/) override { return Value(); }
  bool number_unsigned(number_unsigned_t /*value*/) override { return Value(); }
  bool number_float(number_float_t /*value*/, const string_t& /*text*/) override { return Value(); }
  bool string(string_t& /*value*/) override { return Value(); }
  bool binary(binary_t& /*value*/) override { return Value(); }
  bool start_object(std::size_t /*elements*/) override { return Open(false); }
  bool key(string_t& key) override {
    mOpen.back().key = key;
    return true;
  }
  bool end_object() override { return Close(); }
  bool start_array(std::size_t /*elements*/) override { return Open(true); }
  bool end_array() override { return Close(); }
  // The parse that builds the document reports the same error, with its message.
  bool parse_error(std::size_t /*position*/, const std::string& /*token*/,
                   const json::exception& /*error*/) override {
    return false;
  }

 private:
  struct Level {
    bool array;
    std::size_t index;  // of the element being read, in an array
    std::string key;    // of the member being read, in an object
  };

  // The pointer of the value being read.
  [[nodiscard]] std::string Here() const {
    json::json_pointer pointer;
    for (const Level& level : mOpen) {
      pointer = level.array ? pointer / level.index : pointer / level.key;
    }
    return pointer.to_string();
  }

  void Count() {
    if (++mValues > kMostValues) {
      throw ScenarioError(mSource, Here(), kTooManyValues);
    }
  }

  bool Open(bool array) {
    Count();
    if (mOpen.size() >= kDeepestNesting) {
      throw ScenarioError(mSource, Here(), kTooDeep);
    }
    mOpen.push_back({array, 0, {}});
    return true;
  }

  bool Close() {
    mOpen.pop_back();
    Next();
    return true;
  }

  bool Value() {
    Count();
    Next();
    return true;
  }

  void Next() {
    if (!mOpen.empty() && mOpen.back().array) {
      ++mOpen.back().index;
    }
  }

  const std::string& mSource;
  std::vector<Level> mOpen;
  std::size_t mValues = 0;
};

// Made once unwinding has freed what the load had built, so there is memory for the message.
ScenarioError OutOfMemory(const std::string& source) {
  return {source, "", "out of memory while loading"};
}

std::string SyntaxError(const json::exception& error) {
  const std::string message = error.what();
  constexpr std::string_view kPrefix = "parse error at ";
  const std::size_t at = message.find(kPrefix);
  if (at == std::string::npos) {
    return "syntax error: " + message;
  }
  return "syntax error at " + message.substr(at + kPrefix.size());
}

}  // namespace

void LoadScenarioText(std::string_view text, const std::string& sourceName, SimPlatform& machine) {
  if (text.size() > kLargestScenarioBytes) {
    throw ScenarioError(sourceName, "", kTooLarge);
  }
  try {
    json document;
    try {
      DocumentLimits limits(sourceName);
      static_cast<void>(json::sax_parse(text.begin(), text.end(), &limits));
      document = json::parse(text.begin(), text.end());
    } catch (const json::exception& error) {
      throw ScenarioError(sourceName, "", SyntaxError(error));
    }
    try {
      ScenarioReader(sourceName, machine).Read(document);
    } catch (const json::exception& error) {
      // The reader checks every type before it reads; this is only a backstop.
      throw ScenarioError(sourceName, "", std::string("a scenario (") + error.what() + ")");
    }
  } catch (const std::bad_alloc&) {
    throw OutOfMemory(sourceName);
  }
}

void LoadScenarioFile(const std::filesystem::path& file, SimPlatform& machine) {
  const std::string source = file.string();
  std::string text;
  try {
    // A pipe would block until someone writes to it, and a device may never end.
    CheckedFile opened(file, kLargestScenarioBytes);
    text = opened.Read();
  } catch (const CheckedFileError& error) {
    switch (error.kind()) {
      case CheckedFileError::Kind::NotRegular:
        throw ScenarioError(source, "", "a regular file, not a directory, pipe or device");
      case CheckedFileError::Kind::TooLarge:
        throw ScenarioError(source, "", kTooLarge);
      case CheckedFileError::Kind::Missing:
      case CheckedFileError::Kind::CannotOpen:
      case CheckedFileError::Kind::CannotRead:
        break;
    }
    throw ScenarioError(source, "", error.what());
  } catch (const std::bad_alloc&) {
    throw OutOfMemory(source);
  }
  LoadScenarioText(text, source, machine);
  machine.SetOrigin(source);
}

}  // namespace Biometrics::sim::detail
