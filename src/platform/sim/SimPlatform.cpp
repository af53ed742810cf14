// The machine's life: its shutdown, the waits of its control surface, and its journal.
#include "platform/sim/SimPlatform.h"

#include "platform/sim/CallSupport.h"

#include <algorithm>
#include <iterator>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace Biometrics::sim::detail {

namespace {

void JoinUnlessCurrent(std::thread& thread) {
  if (!thread.joinable()) {
    return;
  }
  if (thread.get_id() == std::this_thread::get_id()) {
    // The machine is shut down from one of its own threads (a routine that ends the process): a
    // thread cannot wait for itself, and the process is ending it anyway.
    thread.detach();
  } else {
    thread.join();
  }
}

}  // namespace

SimPlatform::SimPlatform() = default;

SimPlatform::~SimPlatform() { Shutdown(); }

std::vector<JournalEntry> SimPlatform::Journal() const {
  const Lock lock(mMutex);
  return mJournal.Entries();
}

void SimPlatform::ClearJournal() {
  const Lock lock(mMutex);
  mJournal.Clear();
}

void SimPlatform::SetJournalCapacity(std::size_t entries) {
  const Lock lock(mMutex);
  mJournal.SetCapacity(entries);
}

std::uint64_t SimPlatform::DroppedJournalEntries() const {
  const Lock lock(mMutex);
  return mJournal.Dropped();
}

bool SimPlatform::WaitForThreadsToEnd(std::chrono::milliseconds limit) const {
  Lock lock(mMutex);
  return mChanged.wait_for(lock, limit, [this] { return mLedger.runningThreads == 0; });
}

bool SimPlatform::WaitForPendingIdentify(std::chrono::milliseconds limit, std::size_t count) const {
  Lock lock(mMutex);
  return mChanged.wait_for(lock, limit, [this, count] {
    return static_cast<std::size_t>(
               std::count_if(mPending.begin(), mPending.end(),
                             [](const std::shared_ptr<PendingIdentify>& pending) {
                               return !pending->cancelled;
                             })) >= count;
  });
}

SimPlatform::HostWait::HostWait(SimPlatform& machine)
    : mCount(tMachineThread == nullptr ? &machine.mHostThreadsWaiting : nullptr) {
  if (mCount != nullptr) {
    ++*mCount;
  }
}

SimPlatform::HostWait::~HostWait() {
  if (mCount != nullptr) {
    --*mCount;
  }
}

std::size_t SimPlatform::HostThreadsWaiting() const {
  const Lock lock(mMutex);
  return mHostThreadsWaiting;
}

bool SimPlatform::WaitForThreadsToBeJoined(std::chrono::milliseconds limit) const {
  Lock lock(mMutex);
  return mChanged.wait_for(lock, limit, [this] { return mThreads.empty() && mJoining == 0; });
}

void SimPlatform::BeforeFirstThread(std::function<void()> hook) {
  const Lock lock(mMutex);
  mBeforeFirstThread = std::move(hook);
}

void SimPlatform::Shutdown() {
  Lock lock(mMutex);
  mShuttingDown = true;
  for (const std::shared_ptr<PendingIdentify>& pending : mPending) {
    pending->cancelled = true;
  }
  mHoldNewThreads = false;
  for (StartedThread& started : mThreads) {
    started.record->held = false;
  }
  mChanged.notify_all();
  // The joiner finishes what it has taken; whatever ends after it stops is joined here.
  StopJoiner(lock);
  // A routine may start threads of its own while we join, hence the loop.
  while (!mThreads.empty()) {
    std::vector<StartedThread> threads = std::move(mThreads);
    mThreads.clear();
    lock.unlock();
    for (StartedThread& started : threads) {
      JoinUnlessCurrent(started.thread);
    }
    lock.lock();
  }
  mChanged.notify_all();
}

void SimPlatform::StopJoiner(Lock& lock) {
  mStopJoining = true;
  mThreadEnded.notify_all();
  std::thread joiner = std::move(mJoiner);
  lock.unlock();
  JoinUnlessCurrent(joiner);
  lock.lock();
}

void SimPlatform::StopAnswering(std::chrono::milliseconds limit) {
  Lock lock(mMutex);
  mStopped = true;
  mChanged.notify_all();  // every waiter wakes, and stays
  // A thread that has not yet called into the machine (not yet past the check before its routine,
  // or past it but not yet at its first call) is waited for however long the scheduler keeps it:
  // given up after the grace, it would go on into the host's teardown; once here, it stays.
  mChanged.wait(lock, [this] {
    return std::all_of(mThreads.begin(), mThreads.end(), [](const StartedThread& started) {
      return started.record->done || started.record->stopped || started.record->calledIn ||
             started.record.get() == tMachineThread;  // exit called by a routine of ours
    });
  });
  // A thread of ours running outside the machine, a worker writing its last line say, either ends
  // or reaches the machine and stays there; one stuck elsewhere is left to the process's end.
  static_cast<void>(mChanged.wait_for(lock, limit, [this] {
    return std::all_of(mThreads.begin(), mThreads.end(), [](const StartedThread& started) {
      return started.record->done || started.record->stopped;
    });
  }));
  // Those that ended are joined, so that none is left behind unjoined.
  StopJoiner(lock);
  const auto firstEnded =
      std::partition(mThreads.begin(), mThreads.end(),
                     [](const StartedThread& started) { return !started.record->done; });
  std::vector<StartedThread> ended;
  std::move(firstEnded, mThreads.end(), std::back_inserter(ended));
  mThreads.erase(firstEnded, mThreads.end());
  lock.unlock();
  for (StartedThread& started : ended) {
    JoinUnlessCurrent(started.thread);
  }
}

void SimPlatform::StayIfStopped(Lock& lock) {
  if (!mStopped) {
    return;
  }
  if (tMachineThread != nullptr) {
    static_cast<ThreadRecord*>(tMachineThread)->stopped = true;
    mChanged.notify_all();
  }
  mChanged.wait(lock, [] { return false; });
}

bool SimPlatform::WaitForHeldThreads(std::chrono::milliseconds limit, std::size_t count) const {
  Lock lock(mMutex);
  return mChanged.wait_for(lock, limit, [this, count] {
    return static_cast<std::size_t>(std::count_if(
               mThreads.begin(), mThreads.end(),
               [](const StartedThread& started) { return started.record->held; })) >= count;
  });
}

bool SimPlatform::WaitForCalls(std::string_view call, std::uint64_t count,
                               std::chrono::milliseconds limit) const {
  const auto* const named = std::find(std::begin(kCallNames), std::end(kCallNames), call);
  if (named == std::end(kCallNames)) {
    throw std::invalid_argument("no platform call is named \"" + std::string(call) + "\"");
  }
  const CallState& state = mCalls[static_cast<std::size_t>(named - std::begin(kCallNames))];
  Lock lock(mMutex);
  ++mCallWaiters;
  const bool made = mChanged.wait_for(lock, limit, [&] { return state.count >= count; });
  --mCallWaiters;
  return made;
}

void SimPlatform::Record(JournalRecord record) {
  const std::uint64_t sequence = mLatestSequence.load(std::memory_order_relaxed) + 1;
  record.SetSequence(sequence);
  mJournal.Append(record);
  mLatestSequence.store(sequence, std::memory_order_release);
}

}  // namespace Biometrics::sim::detail
