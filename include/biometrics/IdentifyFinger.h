#pragma once

#include <biometrics/Export.h>
#include <biometrics/IdentifyStatus.h>
#include <biometrics/platform/WinBio.h>

#include <log4cxx/logger.h>

#include <atomic>

#include <biometrics/StdMembersBegin.h>

namespace Biometrics {

// Identifies whoever touches a fingerprint reader. Cancel may be called from any other thread
// while Identify blocks.
//
// One identification at a time per object: the object keeps the handle of one framework session,
// its latest. A host that starts a second Identify on an object while the first still blocks
// breaks the rule, and then the second call's session replaces the first's in the object: Cancel,
// and the first call's time-out, cancel the second call's session, so the second call returns
// F_CANCELED though nobody cancelled it, and nothing can cancel the first. Nothing fails at once
// and nothing leaks, but the outcomes are those of the wrong session. Use one object per
// identification that may overlap another; separate objects never share a session.
class BIOMETRICS_EXPORT IdentifyFinger {
 public:
  // Obtains the logger "IdentifyFinger"; makes no framework call.
  IdentifyFinger();

  // Blocks until a finger is identified, the attempt fails or is cancelled, or 60 000 ms pass.
  IdentifyStatus Identify();

  // Cancels what is pending on the current (or latest) session and returns at once. A cancel that
  // arrives before the framework's identify call has started is lost.
  void Cancel();

 private:
  IdentifyStatus KestIdentify();

  log4cxx::LoggerPtr mLog;
  // Read by Cancel on any thread while Identify writes it; a 32-bit value, read and written whole.
  std::atomic<WINBIO_SESSION_HANDLE> mSessionHandle;
};

}  // namespace Biometrics

#include <biometrics/StdMembersEnd.h>
