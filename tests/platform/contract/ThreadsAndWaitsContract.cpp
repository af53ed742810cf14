// Threads and waits: what the identification controller relies on from its worker thread (start,
// bounded wait, exit code, release of the handle), and the last error kept per thread.
#include "platform/contract/ContractTest.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace Biometrics::testing::contract {
namespace {

using namespace std::chrono_literals;

// What a worker's routine shares with the test: it waits until the test lets it go, reports that
// it has run to its end and returns its exit code. The routine holds a share of it, so the state
// lives as long as the thread needs it.
struct WorkerState {
  std::mutex mutex;
  std::condition_variable changed;
  bool letGo = false;
  bool finished = false;
  DWORD exitCode = 0;
};

DWORD WINAPI WorkerRoutine(LPVOID parameter) {
  const std::unique_ptr<std::shared_ptr<WorkerState>> share(
      static_cast<std::shared_ptr<WorkerState>*>(parameter));
  WorkerState& state = **share;
  std::unique_lock<std::mutex> lock(state.mutex);
  state.changed.wait(lock, [&state] { return state.letGo; });
  state.finished = true;
  state.changed.notify_all();
  return state.exitCode;
}

// A platform thread running a worker routine, and the test's handle of it. However the test
// ends, the routine is let go and has finished before the handle is closed.
class Worker {
 public:
  Worker(Platform& platform, DWORD exitCode)
      : mPlatform(platform), mState(std::make_shared<WorkerState>()) {
    mState->exitCode = exitCode;
    auto share = std::make_unique<std::shared_ptr<WorkerState>>(mState);
    DWORD threadId = 0;
    mHandle = platform.CreateThread(nullptr, 0, WorkerRoutine, share.get(), 0, &threadId);
    if (mHandle != nullptr) {
      static_cast<void>(share.release());  // the routine owns its share now
    }
  }
  ~Worker() {
    LetGo();
    EXPECT_TRUE(WaitUntilFinished(10s)) << "the worker routine never finished";
    if (mHandle != nullptr) {
      mPlatform.CloseHandle(mHandle);
    }
  }
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;
  Worker(Worker&&) = delete;
  Worker& operator=(Worker&&) = delete;

  [[nodiscard]] HANDLE handle() const { return mHandle; }

  void LetGo() {
    const std::lock_guard<std::mutex> lock(mState->mutex);
    mState->letGo = true;
    mState->changed.notify_all();
  }

  // Learnt from the routine itself, without a platform call on this thread.
  [[nodiscard]] bool WaitUntilFinished(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mState->mutex);
    return mState->changed.wait_for(lock, limit, [this] { return mState->finished; });
  }

  BOOL CloseHandle() {
    const BOOL closed = mPlatform.CloseHandle(mHandle);
    mHandle = nullptr;
    return closed;
  }

 private:
  Platform& mPlatform;
  std::shared_ptr<WorkerState> mState;
  HANDLE mHandle = nullptr;
};

class ThreadsAndWaits : public ContractTest {};

TEST_P(ThreadsAndWaits, WaitAndExitCodeFollowTheThreadFromRunningToEnded) {
  struct Row {
    const char* name;
    std::optional<DWORD> waitWhileRunning;  // a wait made before the routine is let go
    DWORD waitOnceLetGo;
    DWORD exitCode;
  };
  const std::vector<Row> rows = {
      {"returns 0, waited for without a limit", std::nullopt, INFINITE, 0},
      {"returns a positive status within the library's 60 000 ms wait", std::nullopt, 60000, 7},
      {"returns a negative status, kept in two's complement", std::nullopt, 60000, 0xFFFFFFFBU},
      {"a 0 ms wait while it runs times out", 0, INFINITE, 7},
      {"a 20 ms wait while it runs times out", 20, 60000, 0xFFFFFFFBU},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Worker worker(platform(), row.exitCode);
    ASSERT_NE(worker.handle(), nullptr) << "CreateThread failed: " << platform().GetLastError();
    DWORD exitCode = 12345;
    if (row.waitWhileRunning) {
      EXPECT_EQ(platform().WaitForSingleObject(worker.handle(), *row.waitWhileRunning),
                WAIT_TIMEOUT);
      EXPECT_NE(platform().GetExitCodeThread(worker.handle(), &exitCode), FALSE);
      EXPECT_EQ(exitCode, STILL_ACTIVE);
    }
    worker.LetGo();
    EXPECT_EQ(platform().WaitForSingleObject(worker.handle(), row.waitOnceLetGo), WAIT_OBJECT_0);
    EXPECT_NE(platform().GetExitCodeThread(worker.handle(), &exitCode), FALSE);
    EXPECT_EQ(exitCode, row.exitCode);
  }
}

TEST_P(ThreadsAndWaits, ClosingTheHandleDoesNotStopTheThread) {
  Worker worker(platform(), 0);
  ASSERT_NE(worker.handle(), nullptr) << "CreateThread failed: " << platform().GetLastError();
  EXPECT_NE(worker.CloseHandle(), FALSE);
  worker.LetGo();
  EXPECT_TRUE(worker.WaitUntilFinished(10s)) << "the thread stopped with its handle";
}

// Failures of MultiByteToWideChar whose reasons the documentation names.
int FailForWantOfRoom(Platform& platform) {
  wchar_t room[1] = {L'x'};
  return platform.MultiByteToWideChar(CP_ACP, 0, "Synaptics", -1, room, 1);
}
int FailForWantOfText(Platform& platform) {
  return platform.MultiByteToWideChar(CP_ACP, 0, nullptr, -1, nullptr, 0);
}

// The other thread's side of the last-error row: it waits for the go, fails its own way and
// reads its reason. Atomics only, and spinning: between its own failure and the reading of its
// reason the test's thread may make no call at all, and the C++ runtime's thread and wait calls
// change the platform's last error on some platforms (mingw-w64's on Windows, measured).
struct FailElsewhere {
  explicit FailElsewhere(Platform& platform) : platform(platform) {}

  void Run() {
    while (!go.load(std::memory_order_acquire)) {
      std::this_thread::yield();
    }
    result = FailForWantOfText(platform);
    lastError = platform.GetLastError();
    done.store(true, std::memory_order_release);
  }
  static DWORD WINAPI Routine(LPVOID parameter) {
    static_cast<FailElsewhere*>(parameter)->Run();
    return 0;
  }
  [[nodiscard]] bool SpinUntilDone(std::chrono::seconds limit) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done.load(std::memory_order_acquire)) {
      if (std::chrono::steady_clock::now() > deadline) {
        return false;
      }
    }
    return true;
  }

  Platform& platform;
  std::atomic<bool> go{false};
  std::atomic<bool> done{false};
  int result = -1;      // written before `done`
  DWORD lastError = 0;  // written before `done`
};

TEST_P(ThreadsAndWaits, EachThreadKeepsItsOwnLastError) {
  enum class OtherThread { StartedByThePlatform, OfTheHost };
  struct Row {
    const char* name;
    OtherThread other;
  };
  const std::vector<Row> rows = {
      {"another thread that the platform started, as the library's worker",
       OtherThread::StartedByThePlatform},
      {"another thread of the host, as one that cancels", OtherThread::OfTheHost},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FailElsewhere elsewhere(platform());
    // Started, and waiting, before this thread's failure.
    std::thread host;
    HANDLE started = nullptr;
    if (row.other == OtherThread::StartedByThePlatform) {
      started = platform().CreateThread(nullptr, 0, FailElsewhere::Routine, &elsewhere, 0, nullptr);
      ASSERT_NE(started, nullptr) << "CreateThread failed: " << platform().GetLastError();
    } else {
      host = std::thread([&elsewhere] { elsewhere.Run(); });
    }

    const int result = FailForWantOfRoom(platform());
    elsewhere.go.store(true, std::memory_order_release);
    const bool otherFailed = elsewhere.SpinUntilDone(10s);
    const DWORD lastError = platform().GetLastError();

    if (started != nullptr) {
      EXPECT_EQ(platform().WaitForSingleObject(started, INFINITE), WAIT_OBJECT_0);
      EXPECT_NE(platform().CloseHandle(started), FALSE);
    } else {
      host.join();
    }
    EXPECT_EQ(result, 0);
    EXPECT_EQ(lastError, ERROR_INSUFFICIENT_BUFFER) << "another thread's failure reached this one";
    ASSERT_TRUE(otherFailed) << "the other thread never got to its failure";
    EXPECT_EQ(elsewhere.result, 0);
    EXPECT_EQ(elsewhere.lastError, ERROR_INVALID_PARAMETER)
        << "this thread's failure reached the other";
  }
}

INSTANTIATE_TEST_SUITE_P(Contract, ThreadsAndWaits, ::testing::ValuesIn(ContractBackends()),
                         BackendName);

}  // namespace
}  // namespace Biometrics::testing::contract
