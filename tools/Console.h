// What the command-line host needs of its process and console that each platform provides in its
// own way: ConsolePosix.cpp and ConsoleWindows.cpp.
#pragma once

#include <functional>
#include <memory>

namespace Biometrics::Cli {

// Call first in main. On POSIX a write to a pipe whose reader has gone then fails with EPIPE
// instead of ending the process, so that the host finishes its work and ends by SIGPIPE itself
// (EndAsReaderGone).
void PrepareProcess();

[[nodiscard]] bool StandardErrorIsTerminal();
[[nodiscard]] bool StandardOutputIsTerminal();

// Whether a failed write's errno says that the reader of the pipe has gone.
[[nodiscard]] bool IsReaderGone(int error);

// Ends the process as a program whose reader of standard output went away ends: by SIGPIPE on
// POSIX. Flush what still matters first.
[[noreturn]] void EndAsReaderGone();

// Watches, for as long as it lives, for the user's interrupt: SIGINT and SIGTERM on POSIX, Ctrl-C
// and Ctrl-Break on Windows. On POSIX it also watches a pipe or socket on standard output for its
// reader going away.
class InterruptWatch {
 public:
  enum class Event {
    Interrupt,   // the first or the second interrupt
    ReaderGone,  // the reader of standard output has gone (once)
  };

  // `notify` runs on a thread of the watch (on Windows the console's handler thread) and must
  // return promptly. The third interrupt ends the process at once, as an interrupt ends a program
  // that does not handle it.
  explicit InterruptWatch(std::function<void(Event)> notify);
  ~InterruptWatch();  // no notify runs once it has returned
  InterruptWatch(const InterruptWatch&) = delete;
  InterruptWatch& operator=(const InterruptWatch&) = delete;
  InterruptWatch(InterruptWatch&&) = delete;
  InterruptWatch& operator=(InterruptWatch&&) = delete;

  // After an interrupt, ends the process as that interrupt ends a program: by the signal itself
  // (default disposition) on POSIX, with STATUS_CONTROL_C_EXIT (0xC000013A) on Windows, so that
  // a calling shell or script sees an interrupted program. Otherwise returns.
  void EndIfInterrupted();

  class Impl;

 private:
  std::unique_ptr<Impl> mImpl;
};

#ifdef _WIN32
// The console control handler that the watch registers, as SetConsoleCtrlHandler calls it with a
// CTRL_*_EVENT: true when the watch took the event, false when it goes on to the next handler (the
// default one ends the process). Tests call it directly: Wine sends no console events.
bool HandleConsoleEvent(unsigned long event);
#endif

}  // namespace Biometrics::Cli
