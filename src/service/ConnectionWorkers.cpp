#include "service/ConnectionWorkers.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

namespace Biometrics::service {

struct ConnectionWorkers::State {
  explicit State(std::size_t keep) : keepIdle(keep) {}

  const std::size_t keepIdle;
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::function<void()>> queue;  // taken by idle threads, never longer than they are
  std::size_t idle = 0;
  std::size_t threads = 0;
  bool stopping = false;

  static void Run(const std::shared_ptr<State>& state, std::function<void()> work) {
    while (work) {
      work();
      // Its captures go before the thread waits, so that what the work held is released.
      work = nullptr;
      std::unique_lock<std::mutex> lock(state->mutex);
      if (state->stopping || state->idle >= state->keepIdle) {
        break;
      }
      ++state->idle;
      state->changed.notify_all();
      state->changed.wait(lock, [&state] { return state->stopping || !state->queue.empty(); });
      --state->idle;
      if (!state->queue.empty()) {
        work = std::move(state->queue.front());
        state->queue.pop_front();
      }
    }
    const std::lock_guard<std::mutex> lock(state->mutex);
    --state->threads;
    state->changed.notify_all();
  }
};

ConnectionWorkers::ConnectionWorkers(std::size_t keepIdle, Starter start)
    : mState(std::make_shared<State>(keepIdle)), mStart(std::move(start)) {}

ConnectionWorkers::~ConnectionWorkers() {
  const std::lock_guard<std::mutex> lock(mState->mutex);
  mState->stopping = true;
  mState->changed.notify_all();
}

void ConnectionWorkers::Post(std::function<void()> work) {
  std::unique_lock<std::mutex> lock(mState->mutex);
  if (mState->stopping) {
    return;
  }
  // An idle thread for each queued piece: it is taken by one of them.
  if (mState->idle > mState->queue.size()) {
    mState->queue.push_back(std::move(work));
    mState->changed.notify_all();
    return;
  }
  ++mState->threads;
  lock.unlock();
  try {
    std::function<void()> body = [state = mState, work = std::move(work)]() mutable {
      State::Run(state, std::move(work));
    };
    (mStart ? mStart(std::move(body)) : std::thread(std::move(body))).detach();
  } catch (...) {
    lock.lock();
    --mState->threads;
    mState->changed.notify_all();
    throw;
  }
}

bool ConnectionWorkers::Stop(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock<std::mutex> lock(mState->mutex);
  mState->stopping = true;
  mState->queue.clear();
  mState->changed.notify_all();
  return mState->changed.wait_until(lock, deadline, [this] { return mState->threads == 0; });
}

std::size_t ConnectionWorkers::Idle() const {
  const std::lock_guard<std::mutex> lock(mState->mutex);
  return mState->idle;
}

std::size_t ConnectionWorkers::Threads() const {
  const std::lock_guard<std::mutex> lock(mState->mutex);
  return mState->threads;
}

bool ConnectionWorkers::WaitFor(std::size_t threads, std::size_t idle,
                                std::chrono::steady_clock::time_point deadline) const {
  std::unique_lock<std::mutex> lock(mState->mutex);
  return mState->changed.wait_until(
      lock, deadline, [&] { return mState->threads == threads && mState->idle == idle; });
}

}  // namespace Biometrics::service
