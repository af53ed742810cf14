// A server on a fresh simulated machine, its Unix socket in a directory of its own, its log
// captured, and a client that speaks the protocol line by line.
#pragma once

#include "service/Connection.h"
#include "service/Protocol.h"
#include "service/Server.h"
#include "service/unix/UnixSocket.h"
#include "support/SimulatedMachineTest.h"

#include <gtest/gtest.h>
#include <log4cxx/level.h>
#include <log4cxx/logger.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace Biometrics::testing {

inline constexpr std::chrono::milliseconds kServiceWait{10000};

class SocketDirectory {
 public:
  SocketDirectory() {
    std::string pattern = "/tmp/bio-rules-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
      throw std::runtime_error("mkdtemp failed");
    }
    mPath = pattern;
    // Other accounts' children of the tests must reach the socket inside.
    std::filesystem::permissions(mPath, std::filesystem::perms(0755));
  }
  ~SocketDirectory() {
    std::error_code ignored;
    std::filesystem::remove_all(mPath, ignored);
  }
  SocketDirectory(const SocketDirectory&) = delete;
  SocketDirectory& operator=(const SocketDirectory&) = delete;
  SocketDirectory(SocketDirectory&&) = delete;
  SocketDirectory& operator=(SocketDirectory&&) = delete;

  [[nodiscard]] std::string File(const std::string& name) const { return mPath + "/" + name; }

 private:
  std::string mPath;
};

class RawClient {
 public:
  explicit RawClient(const std::string& endpoint) {
    std::string error;
    mConnection = service::ConnectToService(endpoint, &error);
    if (!mConnection) {
      throw std::runtime_error(error);
    }
  }

  bool Send(const std::string& line) { return mConnection->WriteLine(line, kServiceWait); }
  bool Send(const nlohmann::json& message) { return Send(message.dump()); }

  // The next message, or nullopt once the connection has ended or the limit passed.
  std::optional<nlohmann::json> Next(std::chrono::milliseconds limit = kServiceWait) {
    std::string line;
    if (mConnection->ReadLine(&line, 1 << 20, limit) != service::ReadStatus::LINE) {
      return std::nullopt;
    }
    return nlohmann::json::parse(line);
  }

  // The next message that is not an event.
  std::optional<nlohmann::json> Reply(std::chrono::milliseconds limit = kServiceWait) {
    while (std::optional<nlohmann::json> message = Next(limit)) {
      if (!message->contains("event")) {
        return message;
      }
    }
    return std::nullopt;
  }

  nlohmann::json Ask(const nlohmann::json& request) {
    EXPECT_TRUE(Send(request));
    std::optional<nlohmann::json> reply = Reply();
    EXPECT_TRUE(reply.has_value()) << "no reply to " << request.dump();
    return reply.value_or(nlohmann::json());
  }

  void Close() { mConnection->Close(); }

 private:
  std::unique_ptr<service::Connection> mConnection;
};

inline nlohmann::json Request(const char* name) { return {{"request", name}}; }

class ServiceTest : public SimulatedMachineTest {
 protected:
  ServiceTest() {
    LoadScenario("two-units.json");
    machine.ClearTouches();
    const log4cxx::LoggerPtr logger = log4cxx::Logger::getLogger("BiometricsService");
    logger->setLevel(log4cxx::Level::getInfo());
    logger->setAdditivity(false);
    logger->addAppender(mServiceLog);
  }
  ~ServiceTest() override {
    log4cxx::Logger::getLogger("BiometricsService")->removeAppender(mServiceLog);
  }
  ServiceTest(const ServiceTest&) = delete;
  ServiceTest& operator=(const ServiceTest&) = delete;
  ServiceTest(ServiceTest&&) = delete;
  ServiceTest& operator=(ServiceTest&&) = delete;

  void Start(service::ServerOptions options = {}, std::optional<std::string> group = std::nullopt) {
    mServer.emplace(options);
    mListener = service::UnixSocketListener::Create(socket, group);
    mRun = std::thread([this] { mServer->Run(*mListener); });
  }

  void StopServer() {
    if (mServer) {
      mServer->Stop();
      mRun.join();
      mServer.reset();
      mListener.reset();
    }
  }

  void TearDown() override {
    StopServer();
    SimulatedMachineTest::TearDown();
  }

  // The server's lines at `level` ("INFO", "WARN"), in order.
  [[nodiscard]] std::vector<std::string> ServiceLines(const std::string& level) const {
    std::vector<std::string> lines;
    for (const LogLine& line : mServiceLog->Lines("BiometricsService")) {
      if (line.level == level) {
        lines.push_back(line.text);
      }
    }
    return lines;
  }

  // Waits until the server has logged `count` lines at `level` that begin with `start`.
  [[nodiscard]] bool WaitForServiceLine(const std::string& level, const std::string& start,
                                        std::size_t count = 1) const {
    return mServiceLog->WaitFor(
        "BiometricsService",
        [&](const LogLine& line) { return line.level == level && line.text.rfind(start, 0) == 0; },
        kServiceWait, count);
  }

  SocketDirectory directory;
  const std::string socket = directory.File("s.sock");

 private:
  std::shared_ptr<CapturingAppender> mServiceLog = std::make_shared<CapturingAppender>();
  std::optional<service::Server> mServer;
  std::unique_ptr<service::UnixSocketListener> mListener;
  std::thread mRun;
};

}  // namespace Biometrics::testing
