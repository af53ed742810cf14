// The doctor's marks: coloured on a terminal, plain elsewhere, on a dumb terminal and whenever
// NO_COLOR has a value.
#include "DoctorCommand.h"
#include "support/SimulatedMachineTest.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace Biometrics::testing {
namespace {

class DoctorColours : public SimulatedMachineTest {};

TEST_F(DoctorColours, ColourTheMarksOnATerminalUnlessNoColorIsSet) {
  LoadScenario("nobody-logged-on.json");
  struct Row {
    const char* name;
    bool terminal;
    const char* noColor;  // null: unset
    bool coloured;
    const char* term = "xterm-256color";
  };
  // The plain text first, to compare the coloured ones with.
  const std::vector<Row> rows = {
      {"elsewhere", false, nullptr, false},
      {"on a terminal", true, nullptr, true},
      {"on a terminal with NO_COLOR=1", true, "1", false},
      {"on a terminal with NO_COLOR empty, which counts as unset", true, "", true},
      {"on a dumb terminal", true, nullptr, false, "dumb"},
  };
  // NOLINTNEXTLINE(concurrency-mt-unsafe): no other thread reads the environment here
  const char* const original = std::getenv("TERM");
  const std::optional<std::string> term =
      original != nullptr ? std::optional<std::string>(original) : std::nullopt;
  std::string plain;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.noColor == nullptr) {
      ASSERT_EQ(unsetenv("NO_COLOR"), 0);
    } else {
      ASSERT_EQ(setenv("NO_COLOR", row.noColor, 1), 0);
    }
    ASSERT_EQ(setenv("TERM", row.term, 1), 0);
    std::ostringstream out;
    EXPECT_EQ(Cli::RunDoctor(out, false, row.terminal), Cli::kExitNotReady);
    const std::string text = out.str();
    if (!row.coloured) {
      EXPECT_EQ(text.find('\033'), std::string::npos) << text;
      if (plain.empty()) {
        plain = text;
      }
      EXPECT_EQ(text, plain);
      continue;
    }
    EXPECT_EQ(text.rfind("\033[32mok  \033[0m  backend: ", 0), 0U) << text;
    EXPECT_NE(text.find("\n\033[1;31mFAIL\033[0m  console user's token: "), std::string::npos);
    EXPECT_NE(text.find("\n\033[2mskip\033[0m  console user's SID: "), std::string::npos);
    // Only the marks differ.
    EXPECT_EQ(std::regex_replace(text, std::regex("\033\\[[0-9;]*m"), ""), plain);
  }
  ASSERT_EQ(unsetenv("NO_COLOR"), 0);
  ASSERT_EQ(term ? setenv("TERM", term->c_str(), 1) : unsetenv("TERM"), 0);
}

}  // namespace
}  // namespace Biometrics::testing
