#include <biometrics/CBiometricUnit.h>

#include "discovery/DiscoveryTestSupport.h"
#include "discovery/UnitText.h"
#include "platform/Platform.h"
#include "support/CLibrary.h"
#include "support/ScopedLocale.h"
#include "support/SimulatedMachineTest.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace Biometrics::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr WINBIO_CAPABILITIES kSecureProcessing = 0x10000;
constexpr WINBIO_CAPABILITIES kSecureCapture = 0x20000;

// In the "C" locale the tests run in, this character has no multibyte form.
// Past ASCII: unrepresentable in glibc's "C" locale, one byte in the Windows C runtime's.
const wchar_t* const kUnrepresentable = L"Synapt\u00efcs";

WINBIO_UNIT_SCHEMA Schema(WINBIO_BIOMETRIC_TYPE factor, WINBIO_CAPABILITIES capabilities,
                          const std::wstring& manufacturer, const std::wstring& model = L"FS7600") {
  sim::UnitDescription unit;
  unit.biometricFactor = factor;
  unit.capabilities = capabilities;
  unit.manufacturer = manufacturer;
  unit.model = model;
  return sim::MakeSchema(unit);
}

class UnitRecordTest : public SimulatedMachineTest {};

TEST_F(UnitRecordTest, MapsTheFrameworkFactorComparedWhole) {
  struct Row {
    const char* name;
    WINBIO_BIOMETRIC_TYPE factor;
    BioFactorTypes expected;
  };
  const Row rows[] = {
      {"facial features", 2, FACE},
      {"voice", 4, VOICE},
      {"fingerprint", 8, FINGERPRINT},
      {"iris", 16, IRIS},
      {"no factor", 0, UNKNOWN_FACTOR},
      {"one", 1, UNKNOWN_FACTOR},
      {"fingerprint and facial features", 10, UNKNOWN_FACTOR},
      {"thirty-two", 32, UNKNOWN_FACTOR},
      {"fingerprint and iris", 8 | 16, UNKNOWN_FACTOR},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const CBiometricUnit record(Schema(row.factor, kSecureProcessing, L"Synaptics"));
    EXPECT_EQ(record.getFactorType(), row.expected);
    EXPECT_TRUE(record.isEnabled());
    EXPECT_FALSE(record.isEnrolled());
    EXPECT_TRUE(record.isSecure());
    EXPECT_EQ(record.toString(), L"");
  }
}

TEST_F(UnitRecordTest, IsSecureOnlyWithSecureProcessingAndExactlySynaptics) {
  struct Row {
    const char* name;
    WINBIO_CAPABILITIES capabilities;
    std::wstring manufacturer;
    bool secure;
  };
  const Row rows[] = {
      {"secure processing, Synaptics", kSecureProcessing, L"Synaptics", true},
      {"both secure bits, Synaptics", kSecureProcessing | kSecureCapture, L"Synaptics", true},
      {"all capability bits, Synaptics", 0xFFFFFFFFU, L"Synaptics", true},
      {"differs in case only", kSecureProcessing, L"synaptics", false},
      {"further text after it", kSecureProcessing, L"Synaptics Inc.", false},
      {"leading blank", kSecureProcessing, L" Synaptics", false},
      {"secure capture alone", kSecureCapture, L"Synaptics", false},
      {"no capabilities", 0, L"Synaptics", false},
      {"other secure manufacturer", kSecureProcessing, L"Contoso", false},
      {"empty manufacturer", kSecureProcessing, L"", false},
      {"unrepresentable character", kSecureProcessing, kUnrepresentable, false},
      {"followed by a tag character, which glibc would turn into nothing", kSecureProcessing,
       L"Synaptics\U000E0001", false},
      {"255 characters", kSecureProcessing, std::wstring(255, L'S'), false},
      {"256 characters, no terminator", kSecureProcessing, L"Synaptics" + std::wstring(247, L' '),
       false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const CBiometricUnit record(
        Schema(WINBIO_TYPE_FINGERPRINT, row.capabilities, row.manufacturer));
    EXPECT_EQ(record.isSecure(), row.secure);
    EXPECT_TRUE(record.isEnabled());
    EXPECT_FALSE(record.isEnrolled());
  }
}

// A conversion that fails at either step leaves "unknown", never a partial text; the model's
// conversion has no bearing on the manufacturer.
struct ConversionFault {
  std::string name;
  sim::Fault fault;
  bool secure;
};

const ConversionFault kConversionFaults[] = {
    {"manufacturer wcstombs_s fails", {"wcstombs_s", 1, EILSEQ, 0, {}, {}, {}}, false},
    {"manufacturer code page reading fails", {"MultiByteToWideChar", 1, 0, 0, {}, {}, {}}, false},
    {"model wcstombs_s fails", {"wcstombs_s", 2, ERANGE, 0, {}, {}, {}}, true},
    {"model code page reading fails", {"MultiByteToWideChar", 2, 0, 0, {}, {}, {}}, true},
    // "Synaptics" and its terminator are 10 bytes: no code page reads them as more characters.
    {"manufacturer code page reading answers INT_MAX",
     {"MultiByteToWideChar", 1, INT_MAX, 0, {}, {}, {}},
     false},
    {"manufacturer code page reading answers more than its bytes",
     {"MultiByteToWideChar", 1, 11, 0, {}, {}, {}},
     false},
};

void PrintTo(const ConversionFault& row, std::ostream* out) { *out << row.name; }

class UnitRecordConversionFaultTest : public UnitRecordTest,
                                      public ::testing::WithParamInterface<ConversionFault> {};

TEST_P(UnitRecordConversionFaultTest, LeavesTheManufacturerUnknown) {
  machine.AddFault(GetParam().fault);
  const CBiometricUnit record(Schema(WINBIO_TYPE_FINGERPRINT, kSecureProcessing, L"Synaptics"));
  EXPECT_EQ(record.isSecure(), GetParam().secure);
}

INSTANTIATE_TEST_SUITE_P(Faults, UnitRecordConversionFaultTest,
                         ::testing::ValuesIn(kConversionFaults),
                         [](const ::testing::TestParamInfo<ConversionFault>& info) {
                           return RowName(info.param.name);
                         });

// The record converts the manufacturer and then the model, each into 256 bytes, reads each in the
// code page once, into room for every byte and a terminator, and calls nothing else; a text that
// cannot convert stops before the code page is read.
TEST_F(UnitRecordTest, ConvertsManufacturerThenModelThroughThePlatformOnly) {
  struct Row {
    const char* name;
    std::wstring manufacturer;
    std::wstring model;
    std::vector<std::string> calls;
  };
  const bool converts = CLocaleIsLatin1();
  const std::vector<std::string> both = {"wcstombs_s", "MultiByteToWideChar", "wcstombs_s",
                                         "MultiByteToWideChar"};
  const Row rows[] = {
      {"both convert", L"Synaptics", L"FS7600", both},
      {converts ? "a manufacturer past ASCII that the locale converts"
                : "unrepresentable manufacturer",
       kUnrepresentable, L"FS7600",
       converts ? both
                : std::vector<std::string>{"wcstombs_s", "wcstombs_s", "MultiByteToWideChar"}},
      {"unterminated model",
       L"Synaptics",
       std::wstring(256, L'M'),
       {"wcstombs_s", "MultiByteToWideChar"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    machine.ClearJournal();
    const CBiometricUnit record(Schema(WINBIO_TYPE_FINGERPRINT, 0, row.manufacturer, row.model));
    EXPECT_EQ(machine.CallNames(), row.calls);
    for (const sim::JournalEntry& entry : CallsOf(machine, "wcstombs_s")) {
      ASSERT_EQ(entry.arguments.size(), 5U) << entry.ToString();
      EXPECT_EQ(entry.arguments[2], "256") << entry.ToString();
      EXPECT_EQ(entry.arguments[4], "256") << entry.ToString();
    }
    for (const sim::JournalEntry& entry : CallsOf(machine, "MultiByteToWideChar")) {
      ASSERT_EQ(entry.arguments.size(), 6U) << entry.ToString();
      EXPECT_EQ(entry.arguments[3], "-1") << entry.ToString();
      EXPECT_EQ(entry.arguments[5], "257") << entry.ToString();
    }
  }
  EXPECT_THAT(log.Biometrics(), IsEmpty());
}

TEST_F(UnitRecordTest, ConvertsASchemaTextWholeOrNotAtAll) {
  struct Row {
    const char* name;
    std::wstring text;
    std::optional<std::wstring> expected;
  };
  const Row rows[] = {
      {"plain text", L"Synaptics", L"Synaptics"},
      {"empty text", L"", L""},
      {"255 characters kept whole", std::wstring(255, L'x'), std::wstring(255, L'x')},
      {"256 characters, no terminator", std::wstring(256, L'x'), std::nullopt},
      {"a character past ASCII", kUnrepresentable,
       CLocaleIsLatin1() ? std::optional<std::wstring>(kUnrepresentable) : std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const WINBIO_UNIT_SCHEMA schema = Schema(WINBIO_TYPE_FINGERPRINT, 0, row.text);
    EXPECT_EQ(Discovery::ConvertUnitText(Platform::Current(), schema.Manufacturer), row.expected);
  }
}

class UnitRecordInUtf8Test : public InUtf8Locale<UnitRecordTest> {};

TEST_F(UnitRecordInUtf8Test, KeepsATextOf255BytesAndNoLonger) {
  const wchar_t euro = L'\u20ac';    // three bytes
  const wchar_t eAcute = L'\u00e9';  // two bytes
  struct Row {
    const char* name;
    std::wstring text;
    std::optional<std::wstring> expected;
  };
  const Row rows[] = {
      {"127 two-byte characters and one ASCII: 255 bytes", std::wstring(127, eAcute) + L"a",
       std::wstring(127, eAcute) + L"a"},
      {"128 two-byte characters: 256 bytes", std::wstring(128, eAcute), std::nullopt},
      {"85 three-byte characters and \"ab\": 257 bytes", std::wstring(85, euro) + L"ab",
       std::nullopt},
      {"86 three-byte characters: the limit falls inside the last", std::wstring(86, euro),
       std::nullopt},
      {"Synaptics followed by a tag character", L"Synaptics\U000E0001", L"Synaptics\U000E0001"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const WINBIO_UNIT_SCHEMA schema = Schema(WINBIO_TYPE_FINGERPRINT, kSecureProcessing, row.text);
    EXPECT_EQ(Discovery::ConvertUnitText(Platform::Current(), schema.Manufacturer), row.expected);
    EXPECT_FALSE(CBiometricUnit(schema).isSecure());
  }
}

// The text is read in one call, so its answer is the only size there is: one that the converted
// bytes cannot have come to is a failed read, not a text of whatever the buffer held.
TEST_F(UnitRecordTest, TakesNoCodePageAnswerThatTheBytesCannotGive) {
  struct Row {
    const char* name;
    std::int64_t answer;
  };
  // "Synaptics" and its terminator are 10 bytes.
  const Row rows[] = {
      {"no character", 0},
      {"one character more than bytes", 11},
      {"more than the buffer holds", 258},
  };
  const WINBIO_UNIT_SCHEMA schema = Schema(WINBIO_TYPE_FINGERPRINT, 0, L"Synaptics");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    sim::Machine answering;
    answering.AddFault({"MultiByteToWideChar", 1, row.answer, 0, {}, {}, {}});
    const sim::MachineScope scope(answering);
    EXPECT_EQ(Discovery::ConvertUnitText(Platform::Current(), schema.Manufacturer), std::nullopt);
    EXPECT_EQ(answering.CallNames(),
              (std::vector<std::string>{"wcstombs_s", "MultiByteToWideChar"}));
  }
}

// The array may be the last thing in its allocation: nothing past its 256 characters is read, and
// without a terminator the platform is not even asked.
TEST_F(UnitRecordTest, NeverReadsPastTheSchemaArray) {
  const std::vector<wchar_t> unterminated(WINBIO_MAX_STRING_LEN, L'S');
  EXPECT_EQ(Discovery::ConvertUnitText(Platform::Current(), unterminated.data()), std::nullopt);
  EXPECT_THAT(machine.CallNames(), IsEmpty());

  std::vector<wchar_t> lastIsTerminator(WINBIO_MAX_STRING_LEN, L'S');
  lastIsTerminator.back() = L'\0';
  EXPECT_EQ(Discovery::ConvertUnitText(Platform::Current(), lastIsTerminator.data()),
            std::wstring(WINBIO_MAX_STRING_LEN - 1, L'S'));
}

TEST_F(UnitRecordTest, RecordFromAFactorIsNeitherSecureEnabledNorEnrolled) {
  for (const BioFactorTypes factor : {FINGERPRINT, IRIS, FACE, VOICE, UNKNOWN_FACTOR}) {
    SCOPED_TRACE(static_cast<int>(factor));
    CBiometricUnit record(factor);
    EXPECT_EQ(record.getFactorType(), factor);
    EXPECT_FALSE(record.isSecure());
    EXPECT_FALSE(record.isEnabled());
    EXPECT_FALSE(record.isEnrolled());
    EXPECT_EQ(record.toString(), L"");
    record.Dispose();
    EXPECT_EQ(record.getFactorType(), factor);
  }
  EXPECT_THAT(machine.CallNames(), IsEmpty());
}

TEST_F(UnitRecordTest, OnlyEnrolledChangesAfterConstruction) {
  CBiometricUnit record(Schema(WINBIO_TYPE_FINGERPRINT, kSecureProcessing, L"Synaptics"));
  std::vector<bool> enrolled;
  for (const bool flag : {true, true, false}) {
    record.setEnrolled(flag);
    enrolled.push_back(record.isEnrolled());
    EXPECT_EQ(record.getFactorType(), FINGERPRINT);
    EXPECT_TRUE(record.isSecure());
    EXPECT_TRUE(record.isEnabled());
  }
  EXPECT_THAT(enrolled, ElementsAre(true, true, false));
}

}  // namespace
}  // namespace Biometrics::testing
