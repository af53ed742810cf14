// The C library and code pages: a unit's wide text converted by wcstombs_s into the library's
// 256-byte buffer under the C library's locale, and read back with MultiByteToWideChar. Nothing
// here sets the locale, so every conversion runs in the "C" locale that a program starts in.
#include "platform/contract/ContractTest.h"

#include <cerrno>
#include <string>
#include <vector>

namespace Biometrics::testing::contract {
namespace {

// The library's buffer for a unit's text, and the count it passes.
constexpr std::size_t kLibraryBuffer = 256;

class TextAndCodePages : public ContractTest {};

TEST_P(TextAndCodePages, WideTextBecomesNarrowOnlyWhenItFitsAndIsRepresentable) {
  struct Row {
    const char* name;
    std::wstring text;
    errno_t result;
    std::string converted;  // when the result is 0
  };
  const std::vector<Row> rows = {
      {"255 characters fit with the terminator", std::wstring(255, L'a'), 0, std::string(255, 'a')},
      {"256 characters leave no room for the terminator", std::wstring(256, L'a'), ERANGE, ""},
      // No "C" locale represents the euro sign; some do represent characters up to U+00FF.
      {"a character the locale cannot represent", L"Synaptics \u20AC", EILSEQ, ""},
      {"ASCII text", L"Synaptics", 0, "Synaptics"},
      {"empty text", L"", 0, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<char> narrow(kLibraryBuffer, 'x');
    std::size_t returned = 0;
    EXPECT_EQ(platform().wcstombs_s(&returned, narrow.data(), narrow.size(), row.text.c_str(),
                                    kLibraryBuffer),
              row.result);
    // A failure leaves an empty string; what it stores as its count is not promised.
    EXPECT_EQ(std::string(narrow.data()), row.converted);
    if (row.result == 0) {
      EXPECT_EQ(returned, row.converted.size() + 1) << "the count includes the terminator";
    }
  }
}

TEST_P(TextAndCodePages, NarrowTextIsReadInTheAnsiCodePage) {
  struct Row {
    const char* name;
    int room;  // 0: ask for the length
    int result;
    std::wstring converted;  // when the room holds it
  };
  const std::vector<Row> rows = {
      {"the length asked for counts the terminator", 0, 10, L""},
      {"ASCII text converts whole, terminator included", 10, 10, L"Synaptics"},
      {"more room than needed", 16, 10, L"Synaptics"},
      {"one character short", 9, 0, L""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Exactly the room the row gives, so that a write past it leaves the heap block.
    std::vector<wchar_t> wide(static_cast<std::size_t>(row.room), L'x');
    const int result = platform().MultiByteToWideChar(
        CP_ACP, 0, "Synaptics", -1, row.room == 0 ? nullptr : wide.data(), row.room);
    const DWORD lastError = platform().GetLastError();
    EXPECT_EQ(result, row.result);
    if (result == 0) {
      EXPECT_EQ(lastError, ERROR_INSUFFICIENT_BUFFER);
    } else if (row.room > 0) {
      EXPECT_EQ(std::wstring(wide.data(), static_cast<std::size_t>(result)), row.converted + L'\0');
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Contract, TextAndCodePages, ::testing::ValuesIn(ContractBackends()),
                         BackendName);

}  // namespace
}  // namespace Biometrics::testing::contract
