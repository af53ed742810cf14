#pragma once

#include <biometrics/Export.h>
#include <biometrics/IdentifyStatus.h>

#include <log4cxx/logger.h>

#include <atomic>
#include <cstdint>

namespace Biometrics {

// Identifies whoever touches a fingerprint reader. One identification at a time per object;
// Cancel may be called from any other thread while Identify blocks.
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
  std::atomic<std::uint32_t> mSessionHandle;
};

}  // namespace Biometrics
