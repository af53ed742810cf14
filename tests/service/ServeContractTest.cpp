// A few of the wire protocol's rows against a real `biometrics serve` process.
#include "support/RawPeer.h"
#include "tools/ChildProcess.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace Biometrics::testing {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using nlohmann::json;

constexpr std::chrono::milliseconds kLimit = 30s;
constexpr const char* kScenario = BIOMETRICS_TEST_SCENARIOS "/two-units.json";

class ServeProcess {
 public:
  ServeProcess() {
    std::string pattern = "/tmp/bio-con-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
      throw std::runtime_error("mkdtemp failed");
    }
    mDirectory = pattern;
    socket = mDirectory + "/s.sock";
    mServer = std::make_unique<ChildProcess>(
        BIOMETRICS_CLI,
        std::vector<std::string>{"--scenario", kScenario, "serve", "--socket", socket},
        std::map<std::string, std::optional<std::string>>{{"BIOMETRICS_SCENARIO", std::nullopt},
                                                          {"LOG4CXX_CONFIGURATION", std::nullopt}});
    started = mServer->WaitForErrors("serving on", kLimit);
  }
  ~ServeProcess() {
    mServer.reset();
    std::error_code ignored;
    std::filesystem::remove_all(mDirectory, ignored);
  }
  ServeProcess(const ServeProcess&) = delete;
  ServeProcess& operator=(const ServeProcess&) = delete;
  ServeProcess(ServeProcess&&) = delete;
  ServeProcess& operator=(ServeProcess&&) = delete;

  [[nodiscard]] const std::string& Errors() const { return mServer->Errors(); }

  std::string socket;
  bool started = false;

 private:
  std::string mDirectory;
  std::unique_ptr<ChildProcess> mServer;
};

// The units of tests/scenarios/two-units.json, as the units reply gives them.
json TwoUnits() {
  return {{"reply", "units"},
          {"hresult", 0},
          {"hresult_text", "0x0"},
          {"units",
           {{{"unit_id", 1},
             {"pool_type", 1},
             {"biometric_factor", 8},
             {"sensor_subtype", 2},
             {"capabilities", 196609},
             {"device_instance_id", ""},
             {"description", "Synaptics FS7600 Touch Fingerprint Sensor"},
             {"manufacturer", "Synaptics"},
             {"model", "FS7600 Touch Fingerprint Sensor"},
             {"serial_number", "SYN-FS7600-000001"},
             {"firmware_version", {{"major", 1}, {"minor", 0}}},
             {"enrolled", true}},
            {{"unit_id", 2},
             {"pool_type", 1},
             {"biometric_factor", 8},
             {"sensor_subtype", 2},
             {"capabilities", 1},
             {"device_instance_id", ""},
             {"description", "Generic USB Fingerprint Reader"},
             {"manufacturer", "Generic Biometrics"},
             {"model", "USB Fingerprint Reader"},
             {"serial_number", ""},
             {"firmware_version", {{"major", 2}, {"minor", 1}}},
             {"enrolled", false}}}}};
}

std::string HelloOf(std::size_t size) {
  std::string line = R"({"request":"hello","version":1})";
  line.resize(size, ' ');
  return line;
}

struct Row {
  const char* name;
  std::string bytes;  // written at once
  json expected;      // the first message; an error by its code alone
  bool ends;          // the server ends the connection after it
};

TEST(ServeContract, TheServeCommandSpeaksTheProtocol) {
  const ServeProcess serve;
  ASSERT_TRUE(serve.started) << serve.Errors();
  const Row rows[] = {
      {"hello",
       R"({"request":"hello","version":1})"
       "\n",
       {{"reply", "hello"},
        {"version", 1},
        {"server", "biometrics " BIOMETRICS_TEST_PROJECT_VERSION}},
       false},
      {"units",
       R"({"request":"units"})"
       "\n",
       TwoUnits(), false},
      {"cancel",
       R"({"request":"cancel"})"
       "\n",
       {{"reply", "cancel"}, {"cancelled", false}},
       false},
      {"another version",
       R"({"request":"hello","version":2})"
       "\n",
       "unsupported_version", false},
      {"a NUL byte", "{\"request\":\"units\"}\0\n"s, "bad_json", false},
      {"65 536 bytes",
       HelloOf(65536) + "\n",
       {{"reply", "hello"},
        {"version", 1},
        {"server", "biometrics " BIOMETRICS_TEST_PROJECT_VERSION}},
       false},
      {"65 537 bytes", HelloOf(65537) + "\n", "too_long", true},
      {"65 537 bytes and no newline", HelloOf(65537), "too_long", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::unique_ptr<RawPeer> peer = ConnectRawUnix(serve.socket);
    ASSERT_TRUE(peer->Write(row.bytes, kLimit));
    const RawRead read = peer->Read(kLimit);
    ASSERT_EQ(read.kind, RawRead::Kind::LINE);
    const json message = json::parse(read.line);
    if (row.expected.is_string()) {
      EXPECT_EQ(message.value("reply", ""), "error") << read.line;
      EXPECT_EQ(message.value("error", json()), row.expected) << read.line;
      EXPECT_TRUE(message.value("message", json()).is_string()) << read.line;
    } else {
      EXPECT_EQ(message.dump(), row.expected.dump());
    }
    const RawRead next = row.ends ? peer->Read(kLimit) : RawRead{};
    EXPECT_EQ(next.kind, row.ends ? RawRead::Kind::ENDED : RawRead::Kind::TIMED_OUT);
  }
}

}  // namespace
}  // namespace Biometrics::testing
