// The service's wire protocol as docs/service.md gives it, checked byte by byte through a raw peer
// against a server on a simulated machine, whatever the transport: each test program instantiates
// the suite (ProtocolContractTest.cpp) with the transports it has.
#pragma once

#include "service/Connection.h"
#include "service/Server.h"
#include "support/RawPeer.h"

#include <biometrics/sim/Machine.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>

namespace Biometrics::testing {

inline constexpr std::chrono::milliseconds kContractWait{10000};

struct ContractTransport {
  const char* name;
  // A listener on an endpoint of its own.
  std::function<std::unique_ptr<service::Listener>()> listen;
  std::function<std::unique_ptr<RawPeer>(const std::string& endpoint)> connect;
  // The account of this process as the server names a client's: what `verify` compares.
  std::function<std::string()> ownSid;
  // Whether this process is privileged (root; SYSTEM or an Administrator): its reserve.
  std::function<bool()> privileged;
};

inline void PrintTo(const ContractTransport& transport, std::ostream* out) {
  *out << transport.name;
}

// A server over the transport on a simulated machine that the test sets up first.
class ProtocolContract : public ::testing::TestWithParam<ContractTransport> {
 protected:
  ProtocolContract();
  ~ProtocolContract() override;
  ProtocolContract(const ProtocolContract&) = delete;
  ProtocolContract& operator=(const ProtocolContract&) = delete;
  ProtocolContract(ProtocolContract&&) = delete;
  ProtocolContract& operator=(ProtocolContract&&) = delete;

  // The machine of two units, one of them enrolled by the console user and by this client.
  void SetUp() override;
  void TearDown() override;

  // Replaces the machine (before Start).
  void LoadMachine(const nlohmann::json& scenario);
  void Start(service::ServerOptions options = {});
  bool StopServer();
  void AskToStop();

  [[nodiscard]] const std::string& Endpoint() const { return mEndpoint; }
  std::unique_ptr<RawPeer> Connect();
  // A connection whose first request has been answered: the server has taken it.
  std::unique_ptr<RawPeer> Served();

  sim::Machine machine;

 private:
  std::optional<sim::MachineScope> mScope;
  std::optional<service::Server> mServer;
  std::unique_ptr<service::Listener> mListener;
  std::string mEndpoint;
  std::thread mRun;
};

}  // namespace Biometrics::testing
