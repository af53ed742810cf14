// A program run as a child process with its standard output and error read through pipes, for
// end-to-end tests of an executable. Every wait is bounded; a child still running when the object
// goes is killed and reaped.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Biometrics::testing {

// Where the child's standard streams go, beyond the defaults.
struct ChildSetup {
  enum class Output {
    Pipe,      // read by this object
    Closed,    // no descriptor 1 at all
    File,      // opened for writing from `outputFile`, such as "/dev/full"
    Terminal,  // a pseudo-terminal, read by this object (each '\n' comes as "\r\n")
  };
  Output output = Output::Pipe;
  std::string outputFile;
  bool inputClosed = false;       // no descriptor 0 at all; else /dev/null
  bool errorsOnTerminal = false;  // standard error on a pseudo-terminal, read by this object
  std::string workingDirectory;   // empty: this process's
};

class ChildProcess {
 public:
  // Starts `program` with `arguments` (argv[1...]), standard input from /dev/null, and this
  // process's environment changed by `environment`: a value sets a variable, nullopt removes it.
  // The child leads a process group of its own. Throws std::system_error when the child cannot be
  // started.
  ChildProcess(const std::string& program, const std::vector<std::string>& arguments,
               const std::map<std::string, std::optional<std::string>>& environment,
               const ChildSetup& setup = {});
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
  // Reads until standard error contains `text` `count` times; false if the child closed it or the
  // limit passed first.
  bool WaitForErrors(std::string_view text, std::chrono::milliseconds limit, std::size_t count = 1);
  // Sends `signal` while the child has not been reaped.
  void Signal(int signal) const;
  // Sends `signal` to the child's process group, as a terminal does for Ctrl-C.
  void SignalGroup(int signal) const;
  // Closes this end of the output pipe, as a reader that has had enough does.
  void CloseOutput();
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
