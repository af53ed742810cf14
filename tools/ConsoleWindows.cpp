#include "Console.h"

#include <windows.h>

#include <io.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <utility>

namespace Biometrics::Cli {
namespace {

// The exit code of a console program that Ctrl-C or Ctrl-Break ended.
constexpr DWORD kControlCExit = 0xC000013A;

}  // namespace

void PrepareProcess() {}

bool StandardErrorIsTerminal() { return _isatty(_fileno(stderr)) != 0; }

bool StandardOutputIsTerminal() { return _isatty(_fileno(stdout)) != 0; }

// A write to a pipe without a reader is an error like any other here: no signal marks it.
bool IsReaderGone(int /*error*/) { return false; }

void EndAsReaderGone() { std::exit(EXIT_FAILURE); }

// The console runs its handlers on a thread of their own, where calling into the library is fine;
// the handler reaches the watch through the one registered below.
class InterruptWatch::Impl {
 public:
  explicit Impl(std::function<void(Event)> notify) : mNotify(std::move(notify)) {
    {
      const std::lock_guard<std::mutex> lock(Mutex());
      Registered() = this;
    }
    SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
  }

  ~Impl() {
    SetConsoleCtrlHandler(OnConsoleEvent, FALSE);
    // A handler already under way holds the lock until its notify has returned.
    const std::lock_guard<std::mutex> lock(Mutex());
    Registered() = nullptr;
  }

  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  Impl(Impl&&) = delete;
  Impl& operator=(Impl&&) = delete;

  void EndIfInterrupted() {
    bool interrupted = false;
    {
      const std::lock_guard<std::mutex> lock(Mutex());
      interrupted = mInterrupts > 0;
    }
    if (interrupted) {
      std::fflush(nullptr);
      std::exit(static_cast<int>(kControlCExit));
    }
  }

 private:
  static std::mutex& Mutex() {
    static std::mutex mutex;
    return mutex;
  }

  static Impl*& Registered() {
    static Impl* registered = nullptr;
    return registered;
  }

  static BOOL WINAPI OnConsoleEvent(DWORD event) {
    return HandleConsoleEvent(event) ? TRUE : FALSE;
  }

  friend bool HandleConsoleEvent(unsigned long event);

  std::function<void(Event)> mNotify;
  int mInterrupts = 0;  // under Mutex()
};

bool HandleConsoleEvent(unsigned long event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) {
    return false;
  }
  const std::lock_guard<std::mutex> lock(InterruptWatch::Impl::Mutex());
  InterruptWatch::Impl* const watch = InterruptWatch::Impl::Registered();
  // Not taken, the event goes on to the default handler, which ends the process with
  // STATUS_CONTROL_C_EXIT: the third interrupt, or one that comes when nothing watches.
  if (watch == nullptr || ++watch->mInterrupts >= 3) {
    return false;
  }
  watch->mNotify(InterruptWatch::Event::Interrupt);
  return true;
}

InterruptWatch::InterruptWatch(std::function<void(Event)> notify)
    : mImpl(std::make_unique<Impl>(std::move(notify))) {}

InterruptWatch::~InterruptWatch() = default;

void InterruptWatch::EndIfInterrupted() { mImpl->EndIfInterrupted(); }

}  // namespace Biometrics::Cli
