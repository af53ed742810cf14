#include "platform/fprintd/Session.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

namespace Biometrics::fprintd {

WakeUp::WakeUp() : mFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (mFd < 0) {
    throw std::system_error(errno, std::generic_category(), "eventfd");
  }
}

WakeUp::~WakeUp() { ::close(mFd); }

void WakeUp::Signal() const {
  const std::uint64_t one = 1;
  // A full counter already wakes the reader; nothing else can go wrong with an eventfd write.
  [[maybe_unused]] const ssize_t written = ::write(mFd, &one, sizeof one);
}

void WakeUp::Drain() const {
  std::uint64_t count = 0;
  [[maybe_unused]] const ssize_t read = ::read(mFd, &count, sizeof count);
}

Session::Begin Session::BeginIdentify() {
  const std::lock_guard<std::mutex> lock(mStateMutex);
  if (mClosed) {
    return Begin::Closed;
  }
  if (mIdentifying) {
    return Begin::AlreadyPending;
  }
  mIdentifying = true;
  mCancelled = false;  // a cancel that came before is lost
  mWakeUp.Drain();
  return Begin::Begun;
}

void Session::EndIdentify() {
  {
    const std::lock_guard<std::mutex> lock(mStateMutex);
    mIdentifying = false;
  }
  mIdentifyEnded.notify_all();
}

bool Session::Cancelled() {
  const std::lock_guard<std::mutex> lock(mStateMutex);
  return mCancelled;
}

void Session::Cancel() {
  const std::lock_guard<std::mutex> lock(mStateMutex);
  if (mIdentifying) {
    mCancelled = true;
    mWakeUp.Signal();
  }
}

void Session::Close() {
  std::unique_lock<std::mutex> lock(mStateMutex);
  mClosed = true;
  if (mIdentifying) {
    mCancelled = true;
    mWakeUp.Signal();
  }
  // The identify's own calls are bounded by the time-out, so this wait is too.
  mIdentifyEnded.wait(lock, [this] { return !mIdentifying; });
}

}  // namespace Biometrics::fprintd
