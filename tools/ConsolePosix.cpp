#include "Console.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

namespace Biometrics::Cli {
namespace {

constexpr std::array<int, 2> kInterruptSignals{SIGINT, SIGTERM};
constexpr unsigned char kStopByte = 0;  // no signal has the number 0

// The write end of the watch's pipe, for the signal handler, which has no other way to reach it.
// NOLINTNEXTLINE(cppcoreguidelines-avoid-non-const-global-variables)
std::atomic<int> gWakeDescriptor{-1};

[[noreturn]] void ThrowErrno(const char* what) {
  throw std::system_error(errno, std::generic_category(), what);
}

// Only async-signal-safe work: the watch's thread does the rest.
extern "C" void OnInterruptSignal(int signal) {
  const int savedErrno = errno;
  const int descriptor = gWakeDescriptor.load();
  if (descriptor >= 0) {
    const auto byte = static_cast<unsigned char>(signal);
    // Full only after hundreds of signals unread; one more adds nothing.
    const ssize_t written = write(descriptor, &byte, 1);
    static_cast<void>(written);
  }
  errno = savedErrno;
}

[[noreturn]] void EndBySignal(int signal) {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  sigaction(signal, &action, nullptr);
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, signal);
  pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
  // Sent to this thread, so it is taken here and now; the default action ends the process.
  static_cast<void>(raise(signal));
  std::_Exit(128 + signal);
}

// Owns a descriptor and closes it when it goes.
class Descriptor {
 public:
  explicit Descriptor(int descriptor) : mDescriptor(descriptor) {}
  ~Descriptor() {
    if (mDescriptor >= 0) {
      close(mDescriptor);
    }
  }
  Descriptor(Descriptor&& other) noexcept : mDescriptor(std::exchange(other.mDescriptor, -1)) {}
  Descriptor& operator=(Descriptor&& other) noexcept {
    std::swap(mDescriptor, other.mDescriptor);
    return *this;
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  [[nodiscard]] int get() const { return mDescriptor; }

 private:
  int mDescriptor;
};

// With standard output closed, pipe() would hand out descriptor 1, and the host's result would go
// into the pipe instead of failing: so the pipe's ends move above the standard descriptors.
Descriptor AboveStandardDescriptors(Descriptor descriptor) {
  if (descriptor.get() > STDERR_FILENO) {
    return descriptor;
  }
  // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg)
  const int moved = fcntl(descriptor.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  if (moved < 0) {
    ThrowErrno("fcntl");
  }
  return Descriptor(moved);
}

struct WakePipe {
  Descriptor readEnd;
  Descriptor writeEnd;
};

WakePipe MakeWakePipe() {
  int ends[2] = {-1, -1};
  if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) {
    ThrowErrno("pipe2");
  }
  Descriptor readEnd(ends[0]);
  Descriptor writeEnd(ends[1]);
  return {AboveStandardDescriptors(std::move(readEnd)),
          AboveStandardDescriptors(std::move(writeEnd))};
}

// Only a pipe or socket tells its writer that the reader has gone.
bool OutputHasAReader() {
  struct stat status {};
  return fstat(STDOUT_FILENO, &status) == 0 &&
         (S_ISFIFO(status.st_mode) || S_ISSOCK(status.st_mode));
}

}  // namespace

void PrepareProcess() {
  // NOLINTNEXTLINE(cert-err33-c): SIGPIPE can always be ignored
  std::signal(SIGPIPE, SIG_IGN);
}

bool StandardErrorIsTerminal() { return isatty(STDERR_FILENO) == 1; }

bool StandardOutputIsTerminal() { return isatty(STDOUT_FILENO) == 1; }

bool IsReaderGone(int error) { return error == EPIPE; }

void EndAsReaderGone() { EndBySignal(SIGPIPE); }

// The handler writes each signal's number into a pipe; a thread of the watch reads it there and
// counts, and also waits on standard output for its reader going away.
class InterruptWatch::Impl {
 public:
  explicit Impl(std::function<void(Event)> notify)
      : mNotify(std::move(notify)),
        mPipe(MakeWakePipe()),
        mBlocked(BlockInterrupts()),
        mThread([this] { Watch(); }) {
    // Last, once nothing can fail any more: the handlers stay only as long as this object.
    gWakeDescriptor.store(mPipe.writeEnd.get());
    struct sigaction action {};
    action.sa_handler = OnInterruptSignal;
    sigfillset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (std::size_t index = 0; index < kInterruptSignals.size(); ++index) {
      sigaction(kInterruptSignals[index], &action, &mPrevious[index]);
    }
  }

  ~Impl() {
    for (std::size_t index = 0; index < kInterruptSignals.size(); ++index) {
      sigaction(kInterruptSignals[index], &mPrevious[index], nullptr);
    }
    const ssize_t written = write(mPipe.writeEnd.get(), &kStopByte, 1);
    static_cast<void>(written);
    mThread.join();
    gWakeDescriptor.store(-1);
    pthread_sigmask(SIG_SETMASK, &mBlocked, nullptr);
  }

  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  Impl(Impl&&) = delete;
  Impl& operator=(Impl&&) = delete;

  void EndIfInterrupted() {
    const int signal = mFirstSignal.load();
    if (signal != 0) {
      EndBySignal(signal);
    }
  }

 private:
  // The interrupts go to the watch's thread alone: this thread, and every thread it starts from
  // now on, blocks them. A signal taken by a thread that is about to end, or (under a thread
  // sanitizer, which holds a signal until the thread next enters the runtime) by one that waits
  // long, would reach the handler late or never. Gives the mask as it was.
  static sigset_t BlockInterrupts() {
    sigset_t interrupts;
    sigemptyset(&interrupts);
    for (const int signal : kInterruptSignals) {
      sigaddset(&interrupts, signal);
    }
    sigset_t previous;
    pthread_sigmask(SIG_BLOCK, &interrupts, &previous);
    return previous;
  }

  void Watch() {
    sigset_t interrupts;
    sigemptyset(&interrupts);
    for (const int signal : kInterruptSignals) {
      sigaddset(&interrupts, signal);
    }
    pthread_sigmask(SIG_UNBLOCK, &interrupts, nullptr);
    bool watchingOutput = OutputHasAReader();
    while (true) {
      std::array<pollfd, 2> watched{{{mPipe.readEnd.get(), POLLIN, 0}, {STDOUT_FILENO, 0, 0}}};
      const nfds_t count = watchingOutput ? 2 : 1;
      if (poll(watched.data(), count, -1) < 0) {
        continue;  // EINTR; nothing else can fail with these arguments
      }
      if (watchingOutput && watched[1].revents != 0) {
        watchingOutput = false;
        if ((watched[1].revents & (POLLERR | POLLHUP)) != 0) {
          mNotify(Event::ReaderGone);
        }
      }
      if ((watched[0].revents & POLLIN) == 0) {
        continue;
      }
      unsigned char byte = 0;
      while (read(mPipe.readEnd.get(), &byte, 1) == 1) {
        if (byte == kStopByte) {
          return;
        }
        Received(byte);
      }
    }
  }

  void Received(int signal) {
    int none = 0;
    mFirstSignal.compare_exchange_strong(none, signal);
    if (++mInterrupts >= 3) {
      EndBySignal(mFirstSignal.load());
    }
    mNotify(Event::Interrupt);
  }

  std::function<void(Event)> mNotify;
  WakePipe mPipe;
  std::array<struct sigaction, kInterruptSignals.size()> mPrevious{};
  sigset_t mBlocked{};  // the constructing thread's mask before the watch
  std::atomic<int> mFirstSignal{0};
  int mInterrupts = 0;  // the watch thread's own
  std::thread mThread;  // last: it starts running once the members above exist
};

InterruptWatch::InterruptWatch(std::function<void(Event)> notify)
    : mImpl(std::make_unique<Impl>(std::move(notify))) {}

InterruptWatch::~InterruptWatch() = default;

void InterruptWatch::EndIfInterrupted() { mImpl->EndIfInterrupted(); }

}  // namespace Biometrics::Cli
