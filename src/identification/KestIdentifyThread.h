// The identification worker: the routine that runs on the thread IdentifyFinger starts for each
// identification. Internal to the identification subsystem.
#pragma once

#include "platform/Platform.h"

#include <biometrics/platform/WinBio.h>

#include <memory>

namespace Biometrics {

// What the controller hands to the worker. Allocated by the controller and owned by the worker
// from the moment CreateThread returns a handle; the worker deletes it. It carries the session
// handle's value rather than the controller's member, so a worker that outlives Identify never
// touches the controller.
struct IdentifyThreadArgument {
  WINBIO_SESSION_HANDLE sessionHandle;
  // The platform of the identification that started the worker, kept for as long as it runs.
  std::shared_ptr<Platform> platform;
};

// The worker's own record for one run; the identify call's out-values land here and go no further.
struct IdentifyThreadData {
  WINBIO_IDENTITY identity;
  WINBIO_SESSION_HANDLE sessionHandle;
  WINBIO_UNIT_ID unitId;
  WINBIO_BIOMETRIC_SUBTYPE subFactor;
  WINBIO_REJECT_DETAIL rejectDetail;
};

// Thread start routine. lpParameter is a heap-allocated IdentifyThreadArgument, which this routine
// takes over and deletes. Takes the focus, identifies the finger on the session, gives the focus
// back and returns the outcome as an IdentifyStatus in its 32-bit two's-complement form: F_SUCCESS,
// F_INTERNAL, F_RETRY, F_UNKNOWN_ID or F_CANCELED.
DWORD WINAPI KestIdentifyThread(LPVOID lpParameter);

}  // namespace Biometrics
