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
    // lost is that Identify has not returned some time later.
    mReturned.wait_for(lock, std::chrono::milliseconds(kCancelRepeatMilliseconds),
                       [this] { return !mRunning; });
  }
}

}  // namespace Biometrics
