#include "IdentifyCommand.h"

#include <biometrics/IdentifyFinger.h>

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <exception>
#include <mutex>
#include <ostream>
#include <system_error>
#include <thread>

namespace Biometrics::Cli {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::chrono::seconds kIdentifyLimit{60};

sigset_t TerminationSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  return signals;
}

// A signal handler may not call into the library, so a thread of its own takes the blocked signals
// with sigwait and cancels from there: one Cancel per signal, for as long as the object lives.
class CancelOnSignal {
 public:
  explicit CancelOnSignal(IdentifyFinger& identification)
      : mIdentification(identification), mThread([this] { Run(); }) {}
  ~CancelOnSignal() {
    mStopping.store(true);
    // Wakes sigwait, which takes it like any other; the thread sees mStopping and ends.
    // NOLINTNEXTLINE(bugprone-bad-signal-to-kill-thread,cert-pos44-c)
    pthread_kill(mThread.native_handle(), SIGTERM);
    mThread.join();
  }
  CancelOnSignal(const CancelOnSignal&) = delete;
  CancelOnSignal& operator=(const CancelOnSignal&) = delete;
  CancelOnSignal(CancelOnSignal&&) = delete;
  CancelOnSignal& operator=(CancelOnSignal&&) = delete;

 private:
  void Run() {
    const sigset_t signals = TerminationSignals();
    while (true) {
      int received = 0;
      if (sigwait(&signals, &received) != 0) {
        continue;
      }
      if (mStopping.load()) {
        return;
      }
      mIdentification.Cancel();
    }
  }

  IdentifyFinger& mIdentification;
  std::atomic<bool> mStopping{false};
  std::thread mThread;  // last: it starts running once the members above exist
};

class Countdown {
 public:
  Countdown(std::ostream& out, bool terminal) : mOut(out), mTerminal(terminal) {}

  [[nodiscard]] std::chrono::seconds Interval() const {
    return mTerminal ? std::chrono::seconds(1) : std::chrono::seconds(10);
  }

  void Show(std::chrono::seconds remaining) {
    if (mTerminal) {
      mOut << "\r" << remaining.count() << " s left " << std::flush;
      mShown = true;
    } else {
      mOut << remaining.count() << " s left" << std::endl;
    }
  }

  void Clear() {
    if (mShown) {
      mOut << "\r" << std::string(16, ' ') << "\r" << std::flush;
    }
  }

 private:
  std::ostream& mOut;
  bool mTerminal;
  bool mShown = false;
};

}  // namespace

int ExitCodeFor(IdentifyStatus status) {
  switch (status) {
    case F_SUCCESS:
      return kExitSuccess;
    case F_UNKNOWN_ID:
      return kExitUnknownId;
    case F_RETRY:
      return kExitRetry;
    case F_TIMEOUT:
      return kExitTimeout;
    case F_CANCELED:
      return kExitCanceled;
    case F_INTERNAL:
      return kExitInternal;
  }
  return kExitUnexpected;
}

std::string StatusText(IdentifyStatus status) {
  const char* name = "unknown status";
  switch (status) {
    case F_SUCCESS:
      name = "F_SUCCESS";
      break;
    case F_TIMEOUT:
      name = "F_TIMEOUT";
      break;
    case F_INTERNAL:
      name = "F_INTERNAL";
      break;
    case F_RETRY:
      name = "F_RETRY";
      break;
    case F_UNKNOWN_ID:
      name = "F_UNKNOWN_ID";
      break;
    case F_CANCELED:
      name = "F_CANCELED";
      break;
  }
  return std::string(name) + " (" + std::to_string(static_cast<std::int32_t>(status)) + ")";
}

void BlockTerminationSignals() {
  const sigset_t signals = TerminationSignals();
  const int error = pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  if (error != 0) {
    throw std::system_error(error, std::generic_category(), "pthread_sigmask");
  }
}

IdentifyStatus RunIdentification(std::ostream& out, bool terminal) {
  IdentifyFinger identification;
  out << "Touch a fingerprint reader" << std::endl;

  std::mutex mutex;
  std::condition_variable ended;
  bool done = false;
  IdentifyStatus status = F_INTERNAL;
  std::exception_ptr failure;

  const CancelOnSignal canceller(identification);
  const Clock::time_point start = Clock::now();
  std::thread worker([&] {
    IdentifyStatus result = F_INTERNAL;
    std::exception_ptr error;
    try {
      result = identification.Identify();
    } catch (...) {
      error = std::current_exception();
    }
    const std::lock_guard<std::mutex> lock(mutex);
    status = result;
    failure = error;
    done = true;
    ended.notify_one();
  });

  Countdown countdown(out, terminal);
  {
    std::unique_lock<std::mutex> lock(mutex);
    if (terminal) {
      countdown.Show(kIdentifyLimit);
    }
    Clock::time_point next = start + countdown.Interval();
    while (!ended.wait_until(lock, next, [&] { return done; })) {
      const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start);
      countdown.Show(std::max(kIdentifyLimit - elapsed, std::chrono::seconds(0)));
      next += countdown.Interval();
    }
  }
  worker.join();
  countdown.Clear();
  if (failure) {
    std::rethrow_exception(failure);
  }
  return status;
}

}  // namespace Biometrics::Cli
