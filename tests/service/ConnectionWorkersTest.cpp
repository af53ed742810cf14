// The threads that serve connections: reused, as many as the work at once, and a bounded stop.
#include "service/ConnectionWorkers.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <set>
#include <thread>

namespace Biometrics::service {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::chrono::seconds kLimit{30};

// Work that records its thread and holds it until let go.
class Gate {
 public:
  void Enter() {
    std::unique_lock<std::mutex> lock(mMutex);
    mThreads.insert(std::this_thread::get_id());
    ++mInside;
    mChanged.notify_all();
    mChanged.wait(lock, [this] { return mOpen; });
    --mInside;
    ++mDone;
    mChanged.notify_all();
  }
  void Open() {
    const std::lock_guard<std::mutex> lock(mMutex);
    mOpen = true;
    mChanged.notify_all();
  }
  bool WaitInside(std::size_t count) {
    std::unique_lock<std::mutex> lock(mMutex);
    return mChanged.wait_for(lock, kLimit, [&] { return mInside == count; });
  }
  bool WaitDone(std::size_t count) {
    std::unique_lock<std::mutex> lock(mMutex);
    return mChanged.wait_for(lock, kLimit, [&] { return mDone == count; });
  }
  std::size_t Threads() {
    const std::lock_guard<std::mutex> lock(mMutex);
    return mThreads.size();
  }

 private:
  std::mutex mMutex;
  std::condition_variable mChanged;
  std::set<std::thread::id> mThreads;
  std::size_t mInside = 0;
  std::size_t mDone = 0;
  bool mOpen = false;
};

TEST(ConnectionWorkers, WorkAfterWorkRunsOnTheThreadThatWasLeft) {
  ConnectionWorkers workers(4);
  Gate gate;
  gate.Open();
  for (std::size_t piece = 1; piece <= 20; ++piece) {
    // Each piece once the previous thread waits again: none need be started.
    ASSERT_TRUE(workers.WaitFor(piece == 1 ? 0 : 1, piece == 1 ? 0 : 1, Clock::now() + kLimit));
    workers.Post([&gate] { gate.Enter(); });
    ASSERT_TRUE(gate.WaitDone(piece));
  }
  EXPECT_EQ(gate.Threads(), 1U);
  EXPECT_EQ(workers.Threads(), 1U);
  EXPECT_TRUE(workers.Stop(Clock::now() + kLimit));
  EXPECT_EQ(workers.Threads(), 0U);
}

TEST(ConnectionWorkers, PiecesAtOnceEachHaveAThreadAndOnlyTheKeptOnesStayIdle) {
  ConnectionWorkers workers(3);
  Gate gate;
  constexpr std::size_t kPieces = 10;
  for (std::size_t piece = 0; piece < kPieces; ++piece) {
    workers.Post([&gate] { gate.Enter(); });
  }
  // All of them inside at once: none waits for another's thread.
  ASSERT_TRUE(gate.WaitInside(kPieces));
  EXPECT_EQ(workers.Threads(), kPieces);
  gate.Open();
  ASSERT_TRUE(gate.WaitDone(kPieces));
  EXPECT_TRUE(workers.WaitFor(3, 3, Clock::now() + kLimit))
      << workers.Threads() << " threads, " << workers.Idle() << " idle";
  EXPECT_TRUE(workers.Stop(Clock::now() + kLimit));
}

TEST(ConnectionWorkers, AStopWaitsNoLongerThanItsDeadlineForWorkThatDoesNotEnd) {
  Gate gate;
  {
    ConnectionWorkers workers(2);
    workers.Post([&gate] { gate.Enter(); });
    ASSERT_TRUE(gate.WaitInside(1));
    EXPECT_FALSE(workers.Stop(Clock::now() + 50ms));
    // Dropped, not run, after the stop.
    workers.Post([] { ADD_FAILURE() << "work ran after the stop"; });
  }
  // The thread left at work ends once its work does, with the workers gone.
  gate.Open();
  EXPECT_TRUE(gate.WaitDone(1));
}

}  // namespace
}  // namespace Biometrics::service
