// The threads that serve the service's connections.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <thread>

namespace Biometrics::service {

// Runs each piece of work on a thread of its own while it runs, taking an idle thread that an
// earlier piece left when there is one and starting one only when there is not: a client that
// comes and goes costs no thread start, and as many threads run as connections are being served.
// When a piece ends, its thread waits for the next one, unless `keepIdle` threads wait already.
// Every member may be called from any thread.
class ConnectionWorkers {
 public:
  // Starts a thread that runs `body`; the workers detach it. Throws std::system_error when no
  // thread can be started.
  using Starter = std::function<std::thread(std::function<void()> body)>;

  // `start`: how a thread is started; empty: std::thread's constructor.
  explicit ConnectionWorkers(std::size_t keepIdle, Starter start = {});
  // Stops, as Stop does, without waiting.
  ~ConnectionWorkers();
  ConnectionWorkers(const ConnectionWorkers&) = delete;
  ConnectionWorkers& operator=(const ConnectionWorkers&) = delete;
  ConnectionWorkers(ConnectionWorkers&&) = delete;
  ConnectionWorkers& operator=(ConnectionWorkers&&) = delete;

  // Runs `work` on an idle thread or a new one. Throws std::system_error when no thread can be
  // started; `work` is not run then. After Stop, `work` is dropped.
  void Post(std::function<void()> work);

  // Takes no more work, ends the idle threads, and waits until `deadline` for those still at work
  // to end theirs. True when every thread has ended; false when some were still at work, which
  // are left to end on their own (they hold what they use, nothing of the caller's).
  bool Stop(std::chrono::steady_clock::time_point deadline);

  // Threads waiting for work, and threads in all; for tests and the log.
  [[nodiscard]] std::size_t Idle() const;
  [[nodiscard]] std::size_t Threads() const;
  // Waits until `threads` threads run, `idle` of them waiting for work, or the deadline passes.
  // True when they did.
  [[nodiscard]] bool WaitFor(std::size_t threads, std::size_t idle,
                             std::chrono::steady_clock::time_point deadline) const;

 private:
  struct State;
  std::shared_ptr<State> mState;
  Starter mStart;
};

}  // namespace Biometrics::service
