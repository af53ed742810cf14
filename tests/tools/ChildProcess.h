// A program run as a child process with its standard output and error read through pipes, for
// end-to-end tests of an executable. Every wait is bounded; a child still running when the object
// goes is killed and reaped.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Biometrics::testing {

class ChildProcess {
 public:
  // Starts `program` with `arguments` (argv[1...]), standard input from /dev/null, and this
  // process's environment changed by `environment`: a value sets a variable, nullopt removes it.
  // Throws std::system_error when the child cannot be started.
  ChildProcess(const std::string& program, const std::vector<std::string>& arguments,
               const std::map<std::string, std::optional<std::string>>& environment);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ChildProcess(ChildProcess&&) = delete;
  ChildProcess& operator=(ChildProcess&&) = delete;

  // Reads until standard output contains `text`; false if the child closed its output or the
  // limit passed first.
  bool WaitForOutput(std::string_view text, std::chrono::milliseconds limit);
  // Reads whatever arrives within `limit`; false once both pipes are closed.
  bool ReadFor(std::chrono::milliseconds limit);
  // Sends `signal` while the child has not been reaped.
  void Signal(int signal) const;
  // Reads both pipes to their end and reaps the child: its exit status, or 128 + the signal
  // that ended it. nullopt if the limit passed first (the child keeps running).
  std::optional<int> WaitForExit(std::chrono::milliseconds limit);

  [[nodiscard]] const std::string& Output() const { return mOutput; }
  [[nodiscard]] const std::string& Errors() const { return mErrors; }

 private:
  bool Read(std::chrono::steady_clock::time_point deadline);

  pid_t mPid = -1;
  bool mReaped = false;
  int mOutputPipe = -1;
  int mErrorPipe = -1;
  std::string mOutput;
  std::string mErrors;
};

}  // namespace Biometrics::testing
