// biometrics scenario check on a machine too large for its full text, which is written in the
// short form that leaves defaults out.
#include "ScenarioCommand.h"

#include <biometrics/sim/Machine.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <unistd.h>

namespace Biometrics::testing {
namespace {

using namespace std::chrono_literals;

TEST(ScenarioCheck, ReadsTheDefaultsThatTheShortFormLeavesOut) {
  const std::string user = "S-1-5-21-1-2-3-1001";
  sim::Machine machine;
  machine.AddUnit(sim::UnitDescription{});
  machine.SetConsoleUser(user);
  machine.Enroll(1, user, {2});
  constexpr int kTouches = 21900;
  for (int index = 0; index < kTouches; ++index) {
    sim::Touch touch;
    touch.after = index + 1 == kTouches ? 60000ms : 0ms;
    machine.AddTouch(touch);
  }
  const nlohmann::json written = nlohmann::json::parse(machine.ToScenarioText());
  ASSERT_FALSE(written["units"][0].contains("biometric_factor")) << "not the short form";

  std::string pattern = (std::filesystem::temp_directory_path() / "bio-check-XXXXXX").string();
  const int fd = ::mkstemp(pattern.data());
  ASSERT_GE(fd, 0);
  ::close(fd);
  const std::string file = pattern;
  {
    std::ofstream out(file);
    Cli::DumpScenario(out, machine);
  }
  std::ostringstream out;
  EXPECT_NO_THROW(Cli::CheckScenario(out, file));
  std::filesystem::remove(file);
  EXPECT_EQ(out.str(), file + ": /touches/" + std::to_string(kTouches - 1) +
                           "/after_ms: warning: it lands 60000 ms into the identify, when the "
                           "library's 60 000 ms wait has ended: the identification times out "
                           "first\n" +
                           file + ": a valid scenario, with 1 warning\n");
}

}  // namespace
}  // namespace Biometrics::testing
