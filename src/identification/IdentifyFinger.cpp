#include <biometrics/IdentifyFinger.h>

#include "identification/KestIdentifyThread.h"
#include "platform/Format.h"
#include "platform/Guards.h"
#include "platform/Operation.h"
#include "platform/Platform.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

namespace Biometrics {

namespace {
// Fixed: a host that needs less calls Cancel.
constexpr DWORD kWorkerWaitMilliseconds = 60000;
}  // namespace

IdentifyFinger::IdentifyFinger()
    : mLog(log4cxx::Logger::getLogger("IdentifyFinger")), mSessionHandle(0) {}

IdentifyStatus IdentifyFinger::Identify() {
  const OperationScope operation(OperationKind::Identification);
  mLog->debug(std::wstring(L"Biometrics::IdentifyFinger::Identify ENTER"));
  const IdentifyStatus status = KestIdentify();
  mLog->debug(std::wstring(L"Biometrics::IdentifyFinger::Identify") + L" EXIT Return Value " +
              Format::Signed(status));
  return status;
}

void IdentifyFinger::Cancel() {
  const OperationScope operation(OperationKind::Identification);
  const WINBIO_SESSION_HANDLE handle = mSessionHandle.load(std::memory_order_relaxed);
  mLog->warn(std::wstring(L"Biometrics::IdentifyFinger::Cancel WinBioCancel: Session Handle: ") +
             Format::Unsigned(handle));
  Platform::Current().WinBioCancel(handle);
}

IdentifyStatus IdentifyFinger::KestIdentify() {
  // Held, not only looked up: the worker may outlive this call and the override it ran under.
  const std::shared_ptr<Platform> held = Platform::Hold();
  Platform& platform = *held;

  // The framework writes the out-value whole, or not at all; Cancel may read the member meanwhile.
  WINBIO_SESSION_HANDLE opened = mSessionHandle.load(std::memory_order_relaxed);
  const HRESULT openResult =
      platform.WinBioOpenSession(WINBIO_TYPE_FINGERPRINT, WINBIO_POOL_SYSTEM, WINBIO_FLAG_DEFAULT,
                                 nullptr, 0, nullptr, &opened);
  mSessionHandle.store(opened, std::memory_order_relaxed);
  if (openResult < 0) {
    mLog->error(std::wstring(L"Biometrics::IdentifyFinger::KestIdentify") +
                L" WinBioOpenSession failed: " + Format::Unsigned(platform.GetLastError()));
    return F_INTERNAL;
  }

  // Declared before the thread handle, so the handle is released first and the session closed last.
  const SessionGuard session(platform, opened);

  auto argument = std::make_unique<IdentifyThreadArgument>(IdentifyThreadArgument{opened, held});
  DWORD threadId = 0;
  const ThreadHandleGuard thread(platform, platform.CreateThread(nullptr, 0, KestIdentifyThread,
                                                                 argument.get(), 0, &threadId));
  if (thread.get() == nullptr) {
    mLog->error(std::wstring(L"Biometrics::IdentifyFinger::KestIdentify") +
                L" CreateThread failed: " + Format::Unsigned(platform.GetLastError()));
    return F_INTERNAL;
  }
  // The running worker owns its argument now and deletes it, however long it outlives this call.
  static_cast<void>(argument.release());

  const DWORD waited = platform.WaitForSingleObject(thread.get(), kWorkerWaitMilliseconds);
  if (waited == WAIT_OBJECT_0) {
    DWORD exitCode = 0;
    if (platform.GetExitCodeThread(thread.get(), &exitCode) == FALSE) {
      mLog->error(std::wstring(L"Biometrics::IdentifyFinger::KestIdentify") +
                  L" GetExitCodeThread failed: " + Format::Unsigned(platform.GetLastError()));
      return F_INTERNAL;
    }
    mLog->debug(std::wstring(L"Biometrics::IdentifyFinger::KestIdentify") +
                L" Thread exit status: " + Format::Unsigned(exitCode));
    // The exit code is the worker's status in two's-complement form; taken as it is.
    return static_cast<IdentifyStatus>(static_cast<std::int32_t>(exitCode));
  }

  if (waited == WAIT_TIMEOUT) {
    const WINBIO_SESSION_HANDLE handle = mSessionHandle.load(std::memory_order_relaxed);
    mLog->warn(std::wstring(L"Biometrics::IdentifyFinger::KestIdentify") +
               L" Timeout: Cancel Session: Handle: " + Format::Unsigned(handle));
    // Ends the worker's identify call; the worker then finishes on its own, unobserved.
    platform.WinBioCancel(handle);
    return F_TIMEOUT;
  }

  const DWORD waitError = platform.GetLastError();
  const WINBIO_SESSION_HANDLE handle = mSessionHandle.load(std::memory_order_relaxed);
  mLog->error(std::wstring(L"Biometrics::IdentifyFinger::KestIdentify") +
              L" WaitForSingleObject failed: " + Format::Unsigned(waitError) + L"\n" +
              L" Cancel: Session Handle: " + Format::Unsigned(handle));
  platform.WinBioCancel(handle);
  return F_INTERNAL;
}

}  // namespace Biometrics
