#include <biometrics/Identification.h>

#include <chrono>

namespace Biometrics {

Identification::Identification() = default;

Identification::~Identification() = default;

IdentifyStatus Identification::Identify() {
  {
    const std::lock_guard<std::mutex> lock(mMutex);
    if (mCancelled) {
      return F_CANCELED;
    }
    mRunning = true;
  }
  const IdentifyStatus status = mIdentification.Identify();
  {
    const std::lock_guard<std::mutex> lock(mMutex);
    mRunning = false;
  }
  mReturned.notify_all();
  return status;
}

void Identification::Cancel() {
  std::unique_lock<std::mutex> lock(mMutex);
  mCancelled = true;
  while (mRunning) {
    lock.unlock();
    mIdentification.Cancel();
    lock.lock();
    // The framework says nothing when its identify starts, so the only sign that a cancel was
    // lost is that Identify has not returned some time later. A deadline on the steady clock,
    // checked again after every wake, as the wait may end early.
    const auto repeatAt =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kCancelRepeatMilliseconds);
    while (mRunning && std::chrono::steady_clock::now() < repeatAt) {
      mReturned.wait_until(lock, repeatAt);
    }
  }
}

}  // namespace Biometrics
