// A stop ends within its time, whatever the framework and the clients do, and says what it left.
#include "service/Protocol.h"
#include "service/ServerFixture.h"

#include <biometrics/ServiceClient.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <string>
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

TEST_F(ServerStopTest, SlowReadersShareOneFarewellDeadline) {
  // Each client asked for more than its socket holds and reads nothing: the server's writes to
  // it block until the write time-out.
  Start();
  std::string requests;
  for (int count = 0; count < 3000; ++count) {
    requests += R"({"request":"units"})"
                "\n";
  }
  requests.pop_back();
  std::vector<std::unique_ptr<LineClient>> deaf;
  for (int index = 0; index < 12; ++index) {
    deaf.push_back(std::make_unique<LineClient>(socket));
    static_cast<void>(deaf.back()->Send(requests));
  }
  EXPECT_EQ(LineClient(socket).Ask(Request("units"))["reply"], "units");
  // One by one, with the write time-out and a farewell's second each, they would take 72 s.
  EXPECT_TRUE(StopServer(8s));
}

}  // namespace
}  // namespace Biometrics::testing
