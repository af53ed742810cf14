// The C library's conversion as the machine provides it, the code page read back, the SID text the
// machine reads, and the shared number forms and HRESULT rule that every log message relies on.
#include "platform/Format.h"
#include "platform/HResult.h"
#include "platform/Platform.h"
#include "support/CLibrary.h"
#include "support/ScopedLocale.h"
#include "support/SimulatedMachineTest.h"

#include <biometrics/sim/Machine.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace Biometrics::testing {
namespace {

class TextConversion : public SimulatedMachineTest {
 protected:
  Platform& platform = Platform::Current();
};

struct WideToNarrowRow {
  const char* name;
  std::function<std::unique_ptr<wchar_t[]>()> text;  // a heap array exactly as long as needed
  std::size_t count;
  errno_t result;
  std::size_t returned;
  std::string converted;
};

// Exactly `length` characters and, when asked, a terminator after them.
std::function<std::unique_ptr<wchar_t[]>()> Repeated(std::size_t length, bool terminated) {
  return [=] {
    auto text = std::make_unique<wchar_t[]>(length + (terminated ? 1 : 0));
    for (std::size_t index = 0; index < length; ++index) {
      text[index] = L'a';
    }
    if (terminated) {
      text[length] = L'\0';
    }
    return text;
  };
}

std::function<std::unique_ptr<wchar_t[]>()> Literal(const std::wstring& literal) {
  return [=] {
    auto text = std::make_unique<wchar_t[]>(literal.size() + 1);
    std::copy(literal.begin(), literal.end(), text.get());
    text[literal.size()] = L'\0';
    return text;
  };
}

// Each row into a 256-byte buffer that starts out full of 'x'.
void ExpectConversions(Platform& platform, const std::vector<WideToNarrowRow>& rows) {
  for (const WideToNarrowRow& row : rows) {
    SCOPED_TRACE(row.name);
    const std::unique_ptr<wchar_t[]> text = row.text();
    std::vector<char> narrow(256, 'x');
    std::size_t returned = 12345;
    EXPECT_EQ(platform.wcstombs_s(&returned, narrow.data(), narrow.size(), text.get(), row.count),
              row.result);
    EXPECT_EQ(returned, row.returned);
    EXPECT_EQ(std::string(narrow.data()), row.converted);
  }
}

TEST_F(TextConversion, WideTextBecomesNarrowWithinItsLimits) {
  // The tests run in the "C" locale; only where it is Latin-1 does it represent é.
  const bool latin1 = CLocaleIsLatin1();
  const std::vector<WideToNarrowRow> rows = {
      {"255 characters fit with the terminator", Repeated(255, true), 256, 0, 256,
       std::string(255, 'a')},
      {"256 characters leave no room for the terminator", Repeated(256, true), 256, ERANGE, 0, ""},
      {"256 unterminated characters are read no further", Repeated(256, false), 256, ERANGE, 0, ""},
      {latin1 ? "a character of the Latin-1 \"C\" locale"
              : "a character the locale cannot represent",
       Literal(L"Synaptics \u00e9"), 256, latin1 ? 0 : EILSEQ, latin1 ? 12U : 0U,
       latin1 ? "Synaptics \xe9" : ""},
      {"a tag character, which glibc would turn into nothing", Literal(L"Synaptics\U000E0001"), 256,
       EILSEQ, 0, ""},
      {"the count stops the conversion early", Literal(L"Synaptics"), 4, 0, 5, "Syna"},
      {"empty text", Literal(L""), 256, 0, 1, ""},
  };
  ExpectConversions(platform, rows);
}

class TextConversionInUtf8 : public InUtf8Locale<TextConversion> {};

std::string Times(std::size_t times, const std::string& piece) {
  std::string text;
  for (std::size_t index = 0; index < times; ++index) {
    text += piece;
  }
  return text;
}

TEST_F(TextConversionInUtf8, MultiByteTextFitsWholeOrFails) {
  const std::wstring euro = L"\u20ac";    // three bytes
  const std::wstring eAcute = L"\u00e9";  // two bytes
  const std::vector<WideToNarrowRow> rows = {
      {"127 two-byte characters and one ASCII: 255 bytes kept whole",
       Literal(std::wstring(127, eAcute[0]) + L"a"), 256, 0, 256, Times(127, "\xc3\xa9") + "a"},
      {"128 two-byte characters: 256 bytes", Literal(std::wstring(128, eAcute[0])), 256, ERANGE, 0,
       ""},
      {"85 three-byte characters and \"ab\": 257 bytes", Literal(std::wstring(85, euro[0]) + L"ab"),
       256, ERANGE, 0, ""},
      {"86 three-byte characters: the limit falls inside the last",
       Literal(std::wstring(86, euro[0])), 256, ERANGE, 0, ""},
      {"127 two-byte characters, one ASCII and one more two-byte: the limit falls inside it",
       Literal(std::wstring(127, eAcute[0]) + L"a" + eAcute), 256, ERANGE, 0, ""},
      {"a count below the buffer stops before the character it would cut",
       Literal(std::wstring(3, eAcute[0])), 3, 0, 3, "\xc3\xa9"},
  };
  ExpectConversions(platform, rows);
}

TEST_F(TextConversion, NarrowTextIsReadInTheAnsiCodePage) {
  struct Row {
    const char* name;
    const char* text;
    int room;  // 0: ask for the size
    int result;
    DWORD lastError;         // when the result is 0
    std::wstring converted;  // when the result is not 0
  };
  const bool latin1 = CLocaleIsLatin1();
  const std::vector<Row> rows = {
      {"size needed, terminator included", "Synaptics", 0, 10, 0, L""},
      {"converted whole", "Synaptics", 10, 10, 0, L"Synaptics"},
      {"one character short", "Synaptics", 9, 0, ERROR_INSUFFICIENT_BUFFER, L""},
      {latin1 ? "a byte past ASCII in the Latin-1 \"C\" locale"
              : "a byte that is no character in the code page",
       "Syn\xff", 10, latin1 ? 5 : 0, 1113, latin1 ? L"Syn\u00ff" : L""},
      {latin1 ? "a byte past ASCII, where the room ends"
              : "a byte that is no character, where the room ends",
       "Syn\xff", 3, 0, static_cast<DWORD>(latin1 ? ERROR_INSUFFICIENT_BUFFER : 1113), L""},
      {latin1 ? "size needed of a text with a byte past ASCII"
              : "size needed of a text with a byte that is no character",
       "Syn\xff", 0, latin1 ? 5 : 0, 1113, L""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<wchar_t> wide(16, L'\0');
    EXPECT_EQ(platform.MultiByteToWideChar(CP_ACP, 0, row.text, -1,
                                           row.room == 0 ? nullptr : wide.data(), row.room),
              row.result);
    if (row.result == 0) {
      EXPECT_EQ(platform.GetLastError(), row.lastError);
    } else {
      EXPECT_EQ(std::wstring(wide.data()), row.converted);
    }
  }
}

TEST(NumberForms, ComposeAsEveryMessageWritesThem) {
  struct Row {
    const char* name;
    std::wstring written;
    std::wstring expected;
  };
  const std::vector<Row> rows = {
      {"system error 0 stays 0", Format::Hex((HRESULT_FROM_WIN32)(0)), L"0"},
      {"system error 5 becomes an access-denied HRESULT", Format::Hex((HRESULT_FROM_WIN32)(5)),
       L"80070005"},
      {"a code with its top bit set passes unchanged",
       Format::Hex((HRESULT_FROM_WIN32)(0x80070005)), L"80070005"},
      {"HRESULT 0 in hex", Format::Hex(0), L"0"},
      {"negative HRESULT as its 32-bit pattern", Format::Hex(WINBIO_E_UNKNOWN_ID), L"80098003"},
      {"positive HRESULT in upper case without leading zeros", Format::Hex(0x0001ABCD), L"1ABCD"},
      {"cancelled status as an unsigned exit code", Format::Unsigned(4294967291U), L"4294967291"},
      {"session handle", Format::Unsigned(7), L"7"},
      {"cancelled status signed", Format::Signed(-5), L"-5"},
      {"success status signed", Format::Signed(0), L"0"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.written, row.expected);
  }
}

TEST(SidText, IsReadWithinTheLimitsOfTheBinaryForm) {
  struct Row {
    std::string text;
    bool isSid;
  };
  const std::string fifteenSubs = "S-1-5-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15";
  const std::vector<Row> rows = {
      {"S-1-5-21-1-2-3-1001", true},
      {"S-1-281474976710655-4294967295", true},  // the largest authority and sub-authority
      {fifteenSubs, true},
      {fifteenSubs + "-16", false},
      {"S-1-281474976710656-1", false},
      {"S-1-5-4294967296", false},
      {"S-1-5", false},
      {"s-1-5-21", false},
      {"S-2-5-21", false},
      {"S-1-5--1", false},
      {"S-1-5-+1", false},
      {"S-1-5- 1", false},
      {"S-1-5-21-", false},
      {"", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(sim::IsSid(row.text), row.isSid);
  }
}

}  // namespace
}  // namespace Biometrics::testing
