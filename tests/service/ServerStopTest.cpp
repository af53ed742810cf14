// A stop ends within its time, whatever the framework and the clients do, and says what it left.
#include "service/Protocol.h"
#include "service/ServerFixture.h"

#include <biometrics/ServiceClient.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace Biometrics::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// The framework's cancel fails: an identify that began ends only with a touch.
void CancelFails(sim::Machine& machine) {
  sim::Fault fault;
  fault.call = "WinBioCancel";
  fault.nth = 0;
  fault.result = static_cast<std::int64_t>(0x80004005U);  // E_FAIL
  machine.AddFault(fault);
}

sim::Touch TouchNow() { return sim::Touch{}; }

class ServerStopTest : public ServerFixture {
 protected:
  ServerStopTest() {
    LoadScenario("two-units.json");
    machine.ClearTouches();
  }
};

TEST_F(ServerStopTest, AnIdentificationThatNeverEndsIsLeftAndLogged) {
  // The machine's clock at its real pace: the library's own 60 s wait would outlast the test.
  CancelFails(machine);
  service::ServerOptions options;
  options.stopTimeout = 400ms;
  Start(options);
  const std::unique_ptr<LineClient> owner = PendingIdentification();
  ASSERT_TRUE(StopServer());
  EXPECT_EQ(ServiceLog("WARN"),
            (std::vector<std::string>{
                "the identification of client 1 did not end within 200 ms of the stop: left "
                "running",
                "1 identification worker(s) still inside the framework's identify, which its "
                "cancel did not end: left to end with the process"}));
  // The owner is told the service is going, once, and then the connection ends.
  EXPECT_EQ(owner->Next().value_or(json())["error"], "shutting_down");
  EXPECT_FALSE(owner->Next().has_value());
  // What was left ends with a touch, and the identification releases what it had.
  machine.AddTouch(TouchNow());
  EXPECT_TRUE(machine.WaitForCalls("WinBioCloseSession", 1, kServerWait));
}

TEST_F(ServerStopTest, AnIdentifyDuringTheStopGetsOneFarewell) {
  CancelFails(machine);
  service::ServerOptions options;
  options.stopTimeout = 1000ms;
  Start(options);
  LineClient late(socket);
  EXPECT_EQ(late.Ask(Request("units"))["reply"], "units");
  // The stop waits for the pending identification, which the failing cancel does not end.
  const std::unique_ptr<LineClient> owner = PendingIdentification();
  AskToStop();
  ASSERT_TRUE(late.Send(Request("identify")));
  EXPECT_EQ(late.Next().value_or(json())["error"], "shutting_down");
  EXPECT_FALSE(late.Next().has_value());
  machine.AddTouch(TouchNow());
  ASSERT_TRUE(StopServer());
}

// A client that never sends and takes every line only at the last moment its writer allows: a
// reader slow enough to use up any limit.
class SlowReader final : public service::Connection {
 public:
  SlowReader() {
    mPeer.admitted = true;
    mPeer.id = "uid:1000";
    mPeer.description = "slow";
  }
  service::ReadStatus ReadLine(std::string* /*line*/, std::size_t /*limit*/,
                               std::chrono::milliseconds timeout) override {
    std::unique_lock<std::mutex> lock(mMutex);
    return mChanged.wait_for(lock, timeout, [this] { return mClosed; })
               ? service::ReadStatus::CLOSED
               : service::ReadStatus::TIMED_OUT;
  }
  bool WriteLine(std::string_view /*line*/, std::chrono::milliseconds timeout) override {
    std::unique_lock<std::mutex> lock(mMutex);
    mChanged.wait_for(lock, timeout, [this] { return mClosed; });
    return false;
  }
  [[nodiscard]] const service::PeerIdentity& Peer() const override { return mPeer; }
  void Close() override {
    const std::lock_guard<std::mutex> lock(mMutex);
    mClosed = true;
    mChanged.notify_all();
  }

 private:
  service::PeerIdentity mPeer;
  std::mutex mMutex;
  std::condition_variable mChanged;
  bool mClosed = false;
};

// Hands out `count` slow readers, then waits until closed.
class SlowReaders final : public service::Listener {
 public:
  explicit SlowReaders(int count) : mLeft(count) {}
  std::unique_ptr<service::Connection> Accept() override {
    std::unique_lock<std::mutex> lock(mMutex);
    if (mLeft > 0 && !mClosed) {
      --mLeft;
      ++mAccepted;
      mChanged.notify_all();
      return std::make_unique<SlowReader>();
    }
    mChanged.wait(lock, [this] { return mClosed; });
    return nullptr;
  }
  void Close() override {
    const std::lock_guard<std::mutex> lock(mMutex);
    mClosed = true;
    mChanged.notify_all();
  }
  [[nodiscard]] std::string Endpoint() const override { return "slow readers"; }
  bool WaitForAll(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mMutex);
    return mChanged.wait_for(lock, limit, [this] { return mLeft == 0; });
  }

 private:
  std::mutex mMutex;
  std::condition_variable mChanged;
  int mLeft;
  int mAccepted = 0;
  bool mClosed = false;
};

TEST_F(ServerStopTest, SlowReadersShareOneFarewellDeadline) {
  SlowReaders listener(40);
  std::optional<service::Server> server(std::in_place);
  std::thread run([&] { server->Run(listener); });
  ASSERT_TRUE(listener.WaitForAll(kServerWait));
  // One by one, a second's farewell each would take 40 s.
  EXPECT_TRUE(server->StopWithin(8s));
  run.join();
  server.reset();
}

}  // namespace
}  // namespace Biometrics::testing
