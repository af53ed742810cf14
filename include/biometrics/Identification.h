#pragma once

#include <biometrics/Export.h>
#include <biometrics/IdentifyFinger.h>
#include <biometrics/IdentifyStatus.h>

#include <condition_variable>
#include <mutex>

#include <biometrics/StdMembersBegin.h>

namespace Biometrics {

// An IdentifyFinger whose Cancel is never lost. IdentifyFinger::Cancel is one framework call, and
// the framework drops a cancel that comes before its identify has started (the first few
// milliseconds of an identification), so a Cancel button pressed at once would leave the user
// waiting out the 60 000 ms. Cancel here repeats IdentifyFinger::Cancel until Identify has
// returned.
//
// Once cancelled, the object stays cancelled: an Identify that begins after a Cancel returns
// F_CANCELED at once, without a framework call. Use a new object for each identification that may
// be cancelled; one object serves one identification at a time, as an IdentifyFinger does.
class BIOMETRICS_EXPORT Identification {
 public:
  // Obtains the logger "IdentifyFinger"; makes no framework call.
  Identification();
  ~Identification();
  Identification(const Identification&) = delete;
  Identification& operator=(const Identification&) = delete;
  Identification(Identification&&) = delete;
  Identification& operator=(Identification&&) = delete;

  // IdentifyFinger::Identify, unless this object was cancelled first (then F_CANCELED at once).
  IdentifyStatus Identify();

  // From any thread: cancels the Identify under way and blocks until it has returned, calling
  // IdentifyFinger::Cancel (one warning and one framework cancel each) at once and then every
  // kCancelRepeatMilliseconds. With no Identify under way it only marks the object cancelled and
  // returns at once. A framework whose cancel keeps failing holds it until Identify times out.
  void Cancel();

  // How often Cancel repeats the framework's cancel while Identify is under way.
  static constexpr int kCancelRepeatMilliseconds = 50;

 private:
  IdentifyFinger mIdentification;
  std::mutex mMutex;
  std::condition_variable mReturned;
  bool mCancelled = false;
  bool mRunning = false;
};

}  // namespace Biometrics

#include <biometrics/StdMembersEnd.h>
