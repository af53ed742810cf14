// Threads, waits and the thread's last error.
#include "platform/sim/SimPlatform.h"

#include "platform/sim/CallSupport.h"

#include <algorithm>
#include <iterator>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

namespace Biometrics::sim::detail {

std::shared_ptr<SimPlatform::ThreadRecord> SimPlatform::ThreadOf(HANDLE handle) const {
  const auto found = mHandles.find(KeyOf(handle));
  return found == mHandles.end() ? nullptr : found->second.thread;
}

void SimPlatform::HoldNewThreads(bool hold) {
  const Lock lock(mMutex);
  mHoldNewThreads = hold;
}

void SimPlatform::ReleaseHeldThreads() {
  const Lock lock(mMutex);
  for (StartedThread& started : mThreads) {
    started.record->held = false;
  }
  mChanged.notify_all();
}

void SimPlatform::RunThread(const std::shared_ptr<ThreadRecord>& record,
                            LPTHREAD_START_ROUTINE routine, LPVOID parameter,
                            OperationKind operation) {
  const OperationScope during(operation);
  {
    Lock lock(mMutex);
    tMachineThread = record.get();
    mChanged.wait(lock, [&] { return !record->held || mStopped; });
    StayIfStopped(lock);  // a routine that has not begun never begins once the machine stops
  }
  const DWORD exitCode = routine(parameter);
  const Lock lock(mMutex);
  record->done = true;
  record->exitCode = exitCode;
  --mLedger.runningThreads;
  mChanged.notify_all();
  mThreadEnded.notify_all();
}

void SimPlatform::JoinEndedThreads() {
  Lock lock(mMutex);
  while (true) {
    const auto ended = [this] {
      return std::any_of(mThreads.begin(), mThreads.end(),
                         [](const StartedThread& started) { return started.record->done; });
    };
    mThreadEnded.wait(lock, [&] { return mStopJoining || ended(); });
    const auto firstEnded =
        std::partition(mThreads.begin(), mThreads.end(),
                       [](const StartedThread& started) { return !started.record->done; });
    std::vector<StartedThread> joining;
    std::move(firstEnded, mThreads.end(), std::back_inserter(joining));
    mThreads.erase(firstEnded, mThreads.end());
    if (joining.empty()) {
      return;  // told to stop, and nothing left that has ended: Shutdown joins the rest
    }
    mJoining += joining.size();
    lock.unlock();
    // Each of these has finished its routine and is on its way out: the wait is short.
    for (StartedThread& started : joining) {
      started.thread.join();
    }
    lock.lock();
    mJoining -= joining.size();
    mChanged.notify_all();
  }
}

HANDLE SimPlatform::CreateThread(LPSECURITY_ATTRIBUTES lpThreadAttributes, SIZE_T dwStackSize,
                                 LPTHREAD_START_ROUTINE lpStartAddress, LPVOID lpParameter,
                                 DWORD dwCreationFlags, DWORD* lpThreadId) {
  Lock lock(mMutex);
  const std::optional<Fault> fault = NextFault(lock, PlatformCall::CreateThread);
  HANDLE result = nullptr;
  if (fault) {
    result = reinterpret_cast<HANDLE>(  // NOLINT(performance-no-int-to-ptr)
        static_cast<std::uintptr_t>(AsDword(fault->result)));
    tLastError = fault->lastError;
  } else if (dwCreationFlags != 0) {
    tLastError = ERROR_NOT_SUPPORTED;
  } else if (lpStartAddress == nullptr) {
    tLastError = ERROR_INVALID_PARAMETER;
  } else {
    if (mBeforeFirstThread) {
      std::function<void()> hook = std::move(mBeforeFirstThread);
      mBeforeFirstThread = nullptr;
      hook();
    }
    auto thread = std::make_shared<ThreadRecord>();
    thread->held = mHoldNewThreads;
    thread->machine = this;
    ++mLedger.runningThreads;
    try {
      // The joiner comes first, so that no thread of the machine is ever left without one. Both
      // use the machine without owning it: Shutdown, which the destructor runs, joins them.
      if (!mJoiner.joinable() && !mStopJoining) {
        mJoiner = std::thread([this] { JoinEndedThreads(); });
      }
      std::thread started(
          [this, thread, lpStartAddress, lpParameter, operation = CurrentOperation()] {
            RunThread(thread, lpStartAddress, lpParameter, operation);
          });
      mThreads.push_back({std::move(started), thread});
      if (thread->held) {
        mChanged.notify_all();  // for WaitForHeldThreads
      }
      result = NewHandle();
      mHandles[KeyOf(result)] = {nullptr, thread};
      ++mLedger.threadHandles;
      if (lpThreadId != nullptr) {
        *lpThreadId = gNextThreadId.fetch_add(1);
      }
    } catch (const std::system_error&) {
      --mLedger.runningThreads;
      tLastError = ERROR_NOT_ENOUGH_MEMORY;
    }
  }
  Record(entry::CreateThread(lpThreadAttributes, dwStackSize, lpStartAddress, lpParameter,
                             dwCreationFlags, lpThreadId, result));
  return result;
}

DWORD SimPlatform::WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds) {
  const std::shared_ptr<SimPlatform> keepAlive = shared_from_this();
  Lock lock(mMutex);
  const std::optional<Fault> fault = NextFault(lock, PlatformCall::WaitForSingleObject);
  DWORD result = WAIT_FAILED;
  const std::shared_ptr<ThreadRecord> thread = ThreadOf(hHandle);
  if (fault) {
    result = AsDword(fault->result);
    tLastError = fault->lastError;
  } else if (!thread) {
    tLastError = ERROR_INVALID_HANDLE;
  } else {
    // The limit is measured from the call's start at the clock scale in force now, so a test may
    // speed up the clock while the wait is under way.
    const Clock::time_point started = Clock::now();
    const HostWait waiting(*this);
    while (!thread->done) {
      StayIfStopped(lock);
      const std::optional<Clock::duration> limit =
          dwMilliseconds == INFINITE ? std::nullopt : RealTime(dwMilliseconds);
      if (!limit) {
        mChanged.wait(lock);
        continue;
      }
      const Clock::time_point deadline = started + *limit;
      if (Clock::now() >= deadline) {
        break;
      }
      mChanged.wait_until(lock, deadline);
    }
    StayIfStopped(lock);
    result = thread->done ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
  }
  Record(entry::WaitForSingleObject(hHandle, dwMilliseconds, result));
  return result;
}

BOOL SimPlatform::GetExitCodeThread(HANDLE hThread, DWORD* lpExitCode) {
  Lock lock(mMutex);
  const std::optional<Fault> fault = NextFault(lock, PlatformCall::GetExitCodeThread);
  BOOL result = FALSE;
  const std::shared_ptr<ThreadRecord> thread = ThreadOf(hThread);
  if (fault) {
    result = AsInt32(fault->result);
    tLastError = fault->lastError;
  } else if (!thread) {
    tLastError = ERROR_INVALID_HANDLE;
  } else if (lpExitCode == nullptr) {
    tLastError = ERROR_INVALID_PARAMETER;
  } else {
    *lpExitCode = thread->done ? thread->exitCode : STILL_ACTIVE;
    result = TRUE;
  }
  Record(entry::GetExitCodeThread(hThread, lpExitCode, result));
  return result;
}

DWORD SimPlatform::GetLastError() {
  Lock lock(mMutex);
  const std::optional<Fault> fault = NextFault(lock, PlatformCall::GetLastError);
  DWORD result = tLastError;
  if (fault) {
    result = AsDword(fault->result);
    tLastError = fault->lastError;
  }
  Record(entry::GetLastError(result));
  return result;
}

}  // namespace Biometrics::sim::detail
