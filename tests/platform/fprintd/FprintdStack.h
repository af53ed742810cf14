// A private fingerprint stack for one test: tests/fprintd/fprintd-stack.py (its own system bus,
// polkit and logind stand-ins, the real fprintd over libfprint's virtual sensors) as a child
// process driven through its standard input. This process's DBUS_SYSTEM_BUS_ADDRESS names the
// stack's bus while the object lives. Every wait is bounded; the stack ends with the object, and
// by itself if this process dies.
#pragma once

#include <nlohmann/json.hpp>

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>

namespace Biometrics::testing {

class FprintdStack {
 public:
  // Whether this machine has what the stack needs (fprintd, Debian's python3 with dbusmock).
  static bool Available();

  // Starts the stack with `sensors` virtual sensors (0, 1 or 2); throws std::runtime_error with
  // the launcher's reason when it does not come up.
  explicit FprintdStack(int sensors);
  ~FprintdStack();
  FprintdStack(const FprintdStack&) = delete;
  FprintdStack& operator=(const FprintdStack&) = delete;
  FprintdStack(FprintdStack&&) = delete;
  FprintdStack& operator=(FprintdStack&&) = delete;

  // Runs one launcher command ("polkit ...", "console USER", "enroll 0 root right-thumb p1",
  // "sensor 0 SCAN p1", "kill-fprintd", ...) and gives its answer; throws std::runtime_error
  // with the launcher's error.
  nlohmann::json Command(const std::string& command);

  [[nodiscard]] const nlohmann::json& description() const { return mDescription; }

 private:
  void End();
  std::string ReadLine(std::chrono::steady_clock::time_point deadline);

  pid_t mPid = -1;
  int mInput = -1;
  int mOutput = -1;
  std::string mBuffered;
  std::string mDirectory;
  nlohmann::json mDescription;
  std::optional<std::string> mPreviousBus;
};

}  // namespace Biometrics::testing
