// The command-line host's console handler on Windows, driven directly: Wine sends no console
// events, so no end-to-end run can press Ctrl-C.
#include "Console.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace Biometrics::testing {
namespace {

TEST(ConsoleWindows, TakesTwoInterruptsAndHandsOnTheThird) {
  std::vector<Cli::InterruptWatch::Event> seen;
  {
    Cli::InterruptWatch watch([&seen](Cli::InterruptWatch::Event event) { seen.push_back(event); });
    struct Row {
      const char* name;
      DWORD event;
      bool taken;
      std::size_t notified;  // interrupts told to the watch so far
    };
    const std::vector<Row> rows = {
        {"closing the console is not an interrupt", CTRL_CLOSE_EVENT, false, 0},
        {"first Ctrl-C cancels", CTRL_C_EVENT, true, 1},
        {"Ctrl-Break counts as the second", CTRL_BREAK_EVENT, true, 2},
        {"third goes on to the default handler, which ends the process", CTRL_C_EVENT, false, 2},
    };
    for (const Row& row : rows) {
      SCOPED_TRACE(row.name);
      EXPECT_EQ(Cli::HandleConsoleEvent(row.event), row.taken);
      EXPECT_EQ(seen.size(), row.notified);
    }
  }
  for (const Cli::InterruptWatch::Event event : seen) {
    EXPECT_EQ(event, Cli::InterruptWatch::Event::Interrupt);
  }
  // Nothing watches any more: the default handler ends the process as for any program.
  EXPECT_FALSE(Cli::HandleConsoleEvent(CTRL_C_EVENT));
  EXPECT_EQ(seen.size(), 2U);
}

}  // namespace
}  // namespace Biometrics::testing
