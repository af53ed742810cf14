// The wire protocol, read from docs/service.md and nothing else: requests written as bytes, replies
// parsed with nlohmann::json and compared whole, so that a field renamed, retyped or swapped on
// both sides of the library still fails here. Every transport runs the same rows.
#include "service/ProtocolContract.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace Biometrics::testing {

using nlohmann::json;

ProtocolContract::ProtocolContract() = default;

ProtocolContract::~ProtocolContract() = default;

void ProtocolContract::LoadMachine(const json& scenario) {
  mScope.reset();
  machine = sim::Machine::FromScenarioText(scenario.dump(), "contract");
  mScope.emplace(machine);
}

void ProtocolContract::Start(service::ServerOptions options) {
  mServer.emplace(options);
  mListener = GetParam().listen();
  mEndpoint = mListener->Endpoint();
  mRun = std::thread([this] { mServer->Run(*mListener); });
}

bool ProtocolContract::StopServer() {
  if (!mServer) {
    return true;
  }
  const bool stopped = mServer->StopWithin(kContractWait);
  if (stopped) {
    mRun.join();
    mServer.reset();
    mListener.reset();
  }
  return stopped;
}

void ProtocolContract::AskToStop() { mServer->Stop(); }

void ProtocolContract::TearDown() {
  if (!StopServer()) {
    ADD_FAILURE() << "the server did not stop";
    mRun.join();
    mServer.reset();
    mListener.reset();
  }
  EXPECT_TRUE(service::Server::WaitForThreadsToEnd(kContractWait));
  EXPECT_TRUE(machine.WaitForThreadsToEnd(kContractWait));
  mScope.reset();
}

std::unique_ptr<RawPeer> ProtocolContract::Connect() { return GetParam().connect(mEndpoint); }

namespace {

constexpr std::size_t kLineLimit = 65536;
constexpr const char* kConsole = "S-1-5-21-3623811015-3361044348-30300820-1013";
constexpr const char* kHello = R"({"request":"hello","version":1})";

// The next message, parsed; null JSON (and a failure) when none came or it is no JSON.
json Next(RawPeer& peer) {
  const RawRead read = peer.Read(kContractWait);
  if (read.kind != RawRead::Kind::LINE) {
    ADD_FAILURE() << (read.kind == RawRead::Kind::ENDED ? "the connection ended" : "no line came");
    return {};
  }
  json message = json::parse(read.line, nullptr, false);
  EXPECT_FALSE(message.is_discarded()) << read.line;
  return message;
}

json Ask(RawPeer& peer, const std::string& line) {
  EXPECT_TRUE(peer.Write(line + "\n", kContractWait));
  return Next(peer);
}

// True once the server has ended the connection; any line before that is a failure.
bool Ends(RawPeer& peer) {
  const RawRead read = peer.Read(kContractWait);
  EXPECT_EQ(read.line, "") << "after the connection's last message";
  return read.kind == RawRead::Kind::ENDED;
}

// An error exactly as the protocol shapes it: three fields, two of them fixed.
void ExpectError(const json& message, const char* code) {
  ASSERT_TRUE(message.is_object()) << message.dump();
  EXPECT_EQ(message.size(), 3U) << message.dump();
  EXPECT_EQ(message.value("reply", json()), "error") << message.dump();
  EXPECT_EQ(message.value("error", json()), code) << message.dump();
  const json text = message.value("message", json());
  EXPECT_TRUE(text.is_string() && !text.get<std::string>().empty()) << message.dump();
}

// The connection is still served: a hello after it is answered.
void ExpectServed(RawPeer& peer) {
  const json reply = Ask(peer, kHello);
  EXPECT_EQ(reply.value("reply", json()), "hello") << reply.dump();
}

// Dumps compare types too: 1 and 1.0 and "1" differ, as do true and 1.
void ExpectSame(const json& actual, const json& expected) {
  EXPECT_EQ(actual.dump(), expected.dump());
}

// Takes elapsed_ms out of an identification's reply after checking it is a count of milliseconds.
json WithoutElapsed(json reply) {
  const auto elapsed = reply.find("elapsed_ms");
  if (elapsed == reply.end()) {
    ADD_FAILURE() << "no elapsed_ms in " << reply.dump();
    return reply;
  }
  EXPECT_TRUE(elapsed->is_number_integer() && elapsed->get<std::int64_t>() >= 0) << reply.dump();
  reply.erase("elapsed_ms");
  return reply;
}

std::string Text(std::size_t length, char first) {
  std::string text(length, ' ');
  for (std::size_t index = 0; index < length; ++index) {
    text[index] = static_cast<char>('A' + (static_cast<std::size_t>(first - 'A') + index) % 26);
  }
  return text;
}

// A unit as the scenario describes it, and as the units reply must give it back.
// NOLINTNEXTLINE(bugprone-exception-escape): json's moves are noexcept
struct Unit {
  json scenario;
  json reply;
};

Unit MakeUnit(unsigned id, unsigned subtype, std::uint32_t capabilities, std::string device,
              std::string description, std::string manufacturer, std::string model,
              std::string serial, unsigned major, unsigned minor, bool enrolled) {
  Unit unit;
  unit.scenario = {{"unit_id", id},
                   {"sensor_subtype", subtype},
                   {"capabilities", capabilities},
                   {"device_instance_id", device},
                   {"description", description},
                   {"manufacturer", manufacturer},
                   {"model", model},
                   {"serial_number", serial},
                   {"firmware", {{"major", major}, {"minor", minor}}}};
  unit.reply = {{"unit_id", id},
                {"pool_type", 1},
                {"biometric_factor", 8},
                {"sensor_subtype", subtype},
                {"capabilities", capabilities},
                {"device_instance_id", std::move(device)},
                {"description", std::move(description)},
                {"manufacturer", std::move(manufacturer)},
                {"model", std::move(model)},
                {"serial_number", std::move(serial)},
                {"firmware_version", {{"major", major}, {"minor", minor}}},
                {"enrolled", enrolled}};
  return unit;
}

// Two units: every field distinct from every other, and the second's texts of exactly 256
// characters, which fill the schema's arrays with no terminator.
Unit FirstUnit() {
  return MakeUnit(1, 2, 0x00030001, R"(USB\VID_06CB&PID_00BD\1)",
                  "Synaptics FS7600 Touch Fingerprint Sensor", "Synaptics",
                  "FS7600 Touch Fingerprint Sensor", "SYN-FS7600-000001", 1, 0, true);
}
Unit SecondUnit() {
  return MakeUnit(7, 3, 0x5, Text(256, 'D'), Text(256, 'E'), Text(256, 'M'), Text(256, 'O'),
                  Text(256, 'S'), 4, 9, false);
}

json Scenario(const std::vector<Unit>& units, const std::string& ownSid) {
  json list = json::array();
  for (const Unit& unit : units) {
    list.push_back(unit.scenario);
  }
  json scenario = {{"console", {{"session_id", 1}, {"user", kConsole}}}, {"units", list}};
  scenario["enrollments"] = json::array();
  for (const Unit& unit : units) {
    if (unit.reply["enrolled"].get<bool>()) {
      scenario["enrollments"].push_back(
          {{"unit_id", unit.reply["unit_id"]}, {"user", kConsole}, {"subfactors", {2, 7}}});
      scenario["enrollments"].push_back(
          {{"unit_id", unit.reply["unit_id"]}, {"user", ownSid}, {"subfactors", {3}}});
    }
  }
  return scenario;
}

json UnitsReply(const std::vector<Unit>& units) {
  json list = json::array();
  for (const Unit& unit : units) {
    list.push_back(unit.reply);
  }
  return {{"reply", "units"}, {"hresult", 0}, {"hresult_text", "0x0"}, {"units", list}};
}

}  // namespace

void ProtocolContract::SetUp() {
  LoadMachine(Scenario({FirstUnit(), SecondUnit()}, GetParam().ownSid()));
}

std::unique_ptr<RawPeer> ProtocolContract::Served() {
  std::unique_ptr<RawPeer> peer = Connect();
  ExpectServed(*peer);
  return peer;
}

namespace {

// The bounds docs/service.md names, which a real service keeps (the rows above shorten them).
TEST(ProtocolContractBounds, TheServersDefaultsAreTheDocumentedOnes) {
  const service::ServerOptions options;
  EXPECT_EQ(options.idleTimeout, std::chrono::milliseconds(30000));
  EXPECT_EQ(options.writeTimeout, std::chrono::milliseconds(5000));
  EXPECT_EQ(options.maxConnections, 128U);
  EXPECT_EQ(options.privilegedReserve, 8U);
  EXPECT_EQ(options.maxConnectionsPerAccount, 16U);
  EXPECT_EQ(options.stopTimeout, std::chrono::milliseconds(3000));
}

// --- hello, units, doctor --------------------------------------------------------------------

TEST_P(ProtocolContract, HelloNamesTheVersionAndTheServer) {
  Start();
  const auto peer = Connect();
  const json reply = Ask(*peer, kHello);
  ASSERT_TRUE(reply.is_object());
  EXPECT_EQ(reply.size(), 3U) << reply.dump();
  EXPECT_EQ(reply.value("reply", json()), "hello");
  ExpectSame(reply.value("version", json()), 1);
  const json server = reply.value("server", json());
  ASSERT_TRUE(server.is_string()) << reply.dump();
  EXPECT_EQ(server.get<std::string>().rfind("biometrics ", 0), 0U) << reply.dump();
}

TEST_P(ProtocolContract, UnitsGiveEverySchemaFieldByItsNameAndType) {
  Start();
  const auto peer = Connect();
  ExpectSame(Ask(*peer, R"({"request":"units"})"), UnitsReply({FirstUnit(), SecondUnit()}));
}

TEST_P(ProtocolContract, UnitsOfAFailedEnumerationGiveItsHResultAndNoUnits) {
  sim::Fault fault;
  fault.call = "WinBioEnumBiometricUnits";
  fault.nth = 0;
  fault.result = static_cast<std::int32_t>(0x80004005);  // E_FAIL
  machine.AddFault(fault);
  Start();
  const auto peer = Connect();
  ExpectSame(Ask(*peer, R"({"request":"units"})"), {{"reply", "units"},
                                                    {"hresult", -2147467259},
                                                    {"hresult_text", "0x80004005"},
                                                    {"units", json::array()}});
}

const std::set<std::string> kCheckKinds{"backend",    "framework", "units", "console_session",
                                        "user_token", "user_sid",  "unit",  "identification",
                                        "focus"};
const std::set<std::string> kOutcomes{"ok", "warning", "failed", "skipped"};
const std::set<std::string> kAnswerKinds{"none", "hresult", "system_error", "value"};

std::set<std::string> Keys(const json& object) {
  std::set<std::string> keys;
  for (const auto& item : object.items()) {
    keys.insert(item.key());
  }
  return keys;
}

TEST_P(ProtocolContract, DoctorGivesEveryCheckWithItsAnswerAndUnit) {
  Start();
  const auto peer = Connect();
  const json reply = Ask(*peer, R"({"request":"doctor"})");
  EXPECT_EQ(Keys(reply), (std::set<std::string>{"reply", "report"})) << reply.dump();
  EXPECT_EQ(reply.value("reply", json()), "doctor");
  const json report = reply.value("report", json::object());
  EXPECT_EQ(Keys(report), (std::set<std::string>{"ready", "console_user", "checks"}));
  EXPECT_TRUE(report.value("ready", json()).is_boolean()) << report.dump();
  ExpectSame(report.value("console_user", json()), kConsole);
  const json checks = report.value("checks", json::array());
  ASSERT_TRUE(checks.is_array() && !checks.empty()) << report.dump();
  std::vector<json> units;
  for (const json& check : checks) {
    SCOPED_TRACE(check.dump());
    EXPECT_EQ(Keys(check), (std::set<std::string>{"kind", "name", "outcome", "answer", "cause",
                                                  "remedy", "unit"}));
    EXPECT_EQ(kCheckKinds.count(check.value("kind", "")), 1U);
    EXPECT_EQ(kOutcomes.count(check.value("outcome", "")), 1U);
    EXPECT_TRUE(check.value("name", json()).is_string());
    EXPECT_TRUE(check.value("cause", json()).is_string());
    EXPECT_TRUE(check.value("remedy", json()).is_string());
    const json answer = check.value("answer", json::object());
    EXPECT_EQ(Keys(answer), (std::set<std::string>{"call", "kind", "code", "text", "as_hresult"}));
    EXPECT_EQ(kAnswerKinds.count(answer.value("kind", "")), 1U);
    EXPECT_TRUE(answer.value("call", json()).is_string());
    EXPECT_TRUE(answer.value("code", json()).is_number_unsigned());
    EXPECT_TRUE(answer.value("text", json()).is_string());
    EXPECT_TRUE(answer.value("as_hresult", json()).is_string());
    const json unit = check.value("unit", json());
    EXPECT_EQ(unit.is_null(), check.value("kind", "") != "unit");
    if (!unit.is_null()) {
      units.push_back(unit);
    }
  }
  EXPECT_EQ(checks.front().value("kind", ""), "backend");
  ASSERT_EQ(units.size(), 2U);
  for (std::size_t index = 0; index < units.size(); ++index) {
    const json& unit = units[index];
    const json& expected = (index == 0 ? FirstUnit() : SecondUnit()).reply;
    SCOPED_TRACE(unit.dump());
    EXPECT_EQ(Keys(unit),
              (std::set<std::string>{"unit_id", "description", "manufacturer", "model",
                                     "capabilities", "secure", "secure_reason", "enrolled"}));
    for (const char* field : {"unit_id", "description", "manufacturer", "model", "capabilities"}) {
      ExpectSame(unit.value(field, json()), expected[field]);
    }
    EXPECT_TRUE(unit.value("secure", json()).is_boolean());
    EXPECT_TRUE(unit.value("secure_reason", json()).is_string());
    const json fingers = unit.value("enrolled", json());
    ASSERT_TRUE(fingers.is_array());
    for (const json& finger : fingers) {
      EXPECT_EQ(Keys(finger), (std::set<std::string>{"sub_factor", "name"}));
      EXPECT_TRUE(finger.value("sub_factor", json()).is_number_unsigned());
      EXPECT_TRUE(finger.value("name", json()).is_string());
    }
  }
  // The first unit holds the console user's two fingers; the second none.
  EXPECT_EQ(units[0].value("enrolled", json()).size(), 2U);
  EXPECT_EQ(units[1].value("enrolled", json()).size(), 0U);
}

// --- identify and verify -------------------------------------------------------------------------

const json kIdentifying = {{"event", "identifying"}, {"limit_ms", 60000}};

sim::Touch Finger(const std::string& user) {
  sim::Touch touch;
  touch.user = user;
  touch.unitId = 1;
  return touch;
}

sim::Touch Kind(sim::TouchKind kind) {
  sim::Touch touch;
  touch.kind = kind;
  touch.rejectDetail = kind == sim::TouchKind::BadCapture ? 6 : 0;
  return touch;
}

struct IdentifyRow {
  const char* name;
  const char* request;
  std::optional<sim::Touch> touch;  // none: the identification times out
  json expected;                    // without elapsed_ms; "OWN" stands for the client's SID
};

TEST_P(ProtocolContract, IdentifyAndVerifyAnnounceThenReplyWithTheOutcome) {
  const std::string own = GetParam().ownSid();
  const json ownMatch = {{"unit_id", 1}, {"user", own}, {"subfactor", 3}};
  const json consoleMatch = {{"unit_id", 1}, {"user", kConsole}, {"subfactor", 2}};
  const IdentifyRow rows[] = {
      {"identify, an enrolled finger",
       "identify",
       Finger(kConsole),
       {{"reply", "identify"}, {"status", "F_SUCCESS"}, {"value", 0}, {"match", consoleMatch}}},
      {"identify, a finger nobody enrolled",
       "identify",
       Kind(sim::TouchKind::UnknownFinger),
       {{"reply", "identify"}, {"status", "F_UNKNOWN_ID"}, {"value", -4}}},
      {"identify, a bad capture",
       "identify",
       Kind(sim::TouchKind::BadCapture),
       {{"reply", "identify"}, {"status", "F_RETRY"}, {"value", -3}, {"reject_detail", 6}}},
      {"identify, no touch",
       "identify",
       std::nullopt,
       {{"reply", "identify"}, {"status", "F_TIMEOUT"}, {"value", -1}}},
      {"verify, the client's own finger",
       "verify",
       Finger(own),
       {{"reply", "verify"},
        {"status", "F_SUCCESS"},
        {"value", 0},
        {"own", true},
        {"match", ownMatch}}},
      {"verify, another account's finger",
       "verify",
       Finger(kConsole),
       {{"reply", "verify"}, {"status", "F_UNKNOWN_ID"}, {"value", -4}, {"own", false}}},
      {"verify, a bad capture",
       "verify",
       Kind(sim::TouchKind::BadCapture),
       {{"reply", "verify"},
        {"status", "F_RETRY"},
        {"value", -3},
        {"own", false},
        {"reject_detail", 6}}},
  };
  // The identification's 60 s pass in 60 ms.
  machine.SetClockScale(0.001);
  Start();
  const auto peer = Connect();
  for (const IdentifyRow& row : rows) {
    SCOPED_TRACE(row.name);
    machine.ClearTouches();
    if (row.touch) {
      machine.AddTouch(*row.touch);
    }
    ExpectSame(Ask(*peer, json{{"request", row.request}}.dump()), kIdentifying);
    ExpectSame(WithoutElapsed(Next(*peer)), row.expected);
  }
}

TEST_P(ProtocolContract, OneIdentificationAtATimeAndItsCancel) {
  Start();
  const auto owner = Served();
  const auto other = Served();
  ExpectSame(Ask(*other, R"({"request":"cancel"})"), {{"reply", "cancel"}, {"cancelled", false}});
  ExpectSame(Ask(*owner, R"({"request":"identify"})"), kIdentifying);
  ASSERT_TRUE(machine.WaitForPendingIdentify(kContractWait));
  ExpectError(Ask(*owner, R"({"request":"identify"})"), "identifying");
  ExpectError(Ask(*owner, R"({"request":"verify"})"), "identifying");
  ExpectError(Ask(*other, R"({"request":"identify"})"), "busy");
  ExpectError(Ask(*other, R"({"request":"verify"})"), "busy");
  ExpectServed(*owner);
  ExpectServed(*other);
  // Another connection of the same account may cancel it.
  ExpectSame(Ask(*other, R"({"request":"cancel"})"), {{"reply", "cancel"}, {"cancelled", true}});
  ExpectSame(WithoutElapsed(Next(*owner)),
             {{"reply", "identify"}, {"status", "F_CANCELED"}, {"value", -5}});
  // The connection is kept: the next identification is its own again.
  machine.AddTouch(Finger(kConsole));
  ExpectSame(Ask(*owner, R"({"request":"identify"})"), kIdentifying);
  EXPECT_EQ(Next(*owner).value("status", json()), "F_SUCCESS");
}

TEST_P(ProtocolContract, ManyRequestsInOneWriteAreAnsweredInTheirOrder) {
  Start();
  const auto peer = Connect();
  ASSERT_TRUE(peer->Write(std::string(kHello) + "\n" + R"({"request":"units"})" + "\n" +
                              R"({"request":"doctor"})" + "\n" + R"({"request":"cancel"})" + "\n",
                          kContractWait));
  for (const char* reply : {"hello", "units", "doctor", "cancel"}) {
    EXPECT_EQ(Next(*peer).value("reply", json()), reply);
  }
}

// --- errors that leave the connection open -------------------------------------------------------

struct ErrorRow {
  const char* name;
  std::string line;
  const char* error;
};

TEST_P(ProtocolContract, EachBadRequestGetsItsErrorAndTheConnectionGoesOn) {
  using namespace std::string_literals;
  const ErrorRow rows[] = {
      {"not JSON", "hello", "bad_json"},
      {"an empty line", "", "bad_json"},
      {"an array", R"(["request","hello"])", "bad_json"},
      {"a string", R"("hello")", "bad_json"},
      {"a NUL byte after the object", "{\"request\":\"hello\",\"version\":1}\0"s, "bad_json"},
      {"a NUL byte inside a string", "{\"request\":\"hel\0lo\",\"version\":1}"s, "bad_json"},
      {"no request", R"({"version":1})", "bad_request"},
      {"a request that is no string", R"({"request":5})", "bad_request"},
      {"a null request", R"({"request":null})", "bad_request"},
      {"hello without a version", R"({"request":"hello"})", "bad_request"},
      {"hello with a version in a string", R"({"request":"hello","version":"1"})", "bad_request"},
      {"hello with a fractional version", R"({"request":"hello","version":1.5})", "bad_request"},
      {"hello with version 2", R"({"request":"hello","version":2})", "unsupported_version"},
      {"hello with version 0", R"({"request":"hello","version":0})", "unsupported_version"},
      {"hello with version -1", R"({"request":"hello","version":-1})", "unsupported_version"},
      {"a request of another case", R"({"request":"HELLO","version":1})", "unknown_request"},
      {"a request of none of the six", R"({"request":"enroll"})", "unknown_request"},
  };
  Start();
  const auto peer = Connect();
  for (const ErrorRow& row : rows) {
    SCOPED_TRACE(row.name);
    ExpectError(Ask(*peer, row.line), row.error);
    ExpectServed(*peer);
  }
}

// --- the line limit ------------------------------------------------------------------------------

// A hello of exactly `size` bytes: the JSON object, then blanks, which JSON allows.
std::string HelloOf(std::size_t size) {
  std::string line(kHello);
  line.resize(size, ' ');
  return line;
}

TEST_P(ProtocolContract, ALineOfTheLimitIsReadAndOneByteMoreEndsTheConnection) {
  Start();
  {
    SCOPED_TRACE("65 536 bytes, then its newline in a write of its own");
    const auto peer = Connect();
    ASSERT_TRUE(peer->Write(HelloOf(kLineLimit), kContractWait));
    ExpectSame(Ask(*peer, "").value("reply", json()), "hello");
    ExpectSame(Ask(*peer, HelloOf(kLineLimit)).value("reply", json()), "hello");
  }
  {
    SCOPED_TRACE("65 537 bytes and a newline");
    const auto peer = Served();
    ExpectError(Ask(*peer, HelloOf(kLineLimit + 1)), "too_long");
    EXPECT_TRUE(Ends(*peer));
  }
  {
    // It must not be buffered until a newline that never comes.
    SCOPED_TRACE("65 537 bytes and no newline");
    const auto peer = Served();
    ASSERT_TRUE(peer->Write(HelloOf(kLineLimit + 1), kContractWait));
    ExpectError(Next(*peer), "too_long");
    EXPECT_TRUE(Ends(*peer));
  }
  {
    SCOPED_TRACE("far more than the limit, and no newline");
    const auto peer = Served();
    // The server stops reading at the limit: what it never reads may not all be taken.
    static_cast<void>(peer->Write(std::string(4 * kLineLimit, ' '), kContractWait));
    ExpectError(Next(*peer), "too_long");
    EXPECT_TRUE(Ends(*peer));
  }
}

// Units whose units reply takes exactly `size` bytes: long texts, the last ones shortened.
std::vector<Unit> UnitsOfAReply(std::size_t size) {
  std::vector<Unit> units;
  auto make = [](unsigned id, std::size_t length) {
    const char first = static_cast<char>('A' + id % 26);
    return MakeUnit(id, 2, 1, Text(length, first), Text(length, first), Text(length, first),
                    Text(length, first), Text(length, first), 1, 0, false);
  };
  while (UnitsReply(units).dump().size() < size) {
    units.push_back(make(static_cast<unsigned>(units.size() + 1), 256));
  }
  // Each text character is one byte of the reply: take the excess off the last units' texts.
  std::size_t excess = UnitsReply(units).dump().size() - size;
  for (auto unit = units.rbegin(); unit != units.rend() && excess > 0; ++unit) {
    for (const char* field :
         {"device_instance_id", "description", "manufacturer", "model", "serial_number"}) {
      std::string text = unit->reply[field].get<std::string>();
      const std::size_t cut = std::min(excess, text.size());
      text.resize(text.size() - cut);
      excess -= cut;
      unit->reply[field] = text;
      unit->scenario[field] = text;
    }
  }
  return units;
}

struct SizeRow {
  const char* name;
  std::size_t size;
  bool fits;
};

TEST_P(ProtocolContract, AReplyOfTheLimitIsSentAndOneByteMoreIsReplyTooLarge) {
  const SizeRow rows[] = {
      {"65 536 bytes", kLineLimit, true},
      {"65 537 bytes", kLineLimit + 1, false},
  };
  for (const SizeRow& row : rows) {
    SCOPED_TRACE(row.name);
    const std::vector<Unit> units = UnitsOfAReply(row.size);
    ASSERT_EQ(UnitsReply(units).dump().size(), row.size);
    ASSERT_TRUE(StopServer());
    LoadMachine(Scenario(units, GetParam().ownSid()));
    Start();
    const auto peer = Connect();
    ASSERT_TRUE(peer->Write(R"({"request":"units"})"
                            "\n",
                            kContractWait));
    const RawRead read = peer->Read(kContractWait);
    ASSERT_EQ(read.kind, RawRead::Kind::LINE);
    if (row.fits) {
      EXPECT_EQ(read.line.size(), row.size);
      ExpectSame(json::parse(read.line), UnitsReply(units));
    } else {
      ExpectError(json::parse(read.line), "reply_too_large");
    }
    ExpectServed(*peer);
  }
}

// --- errors that end the connection --------------------------------------------------------------

TEST_P(ProtocolContract, ASilentConnectionIsToldItIsIdleAndEnded) {
  service::ServerOptions options;
  options.idleTimeout = std::chrono::milliseconds(300);
  Start(options);
  const auto peer = Served();
  ExpectError(Next(*peer), "idle");
  EXPECT_TRUE(Ends(*peer));
}

TEST_P(ProtocolContract, APendingIdentificationIsNotIdleTime) {
  service::ServerOptions options;
  options.idleTimeout = std::chrono::milliseconds(500);
  Start(options);
  const auto owner = Served();
  ExpectSame(Ask(*owner, R"({"request":"identify"})"), kIdentifying);
  ASSERT_TRUE(machine.WaitForPendingIdentify(kContractWait));
  // A connection that began to wait after the owner's last line: once it is idle, so would the
  // owner be, had its identification counted.
  const auto witness = Served();
  ExpectError(Next(*witness), "idle");
  EXPECT_TRUE(Ends(*witness));
  ASSERT_TRUE(owner->Write(R"({"request":"cancel"})"
                           "\n",
                           kContractWait));
  std::vector<json> replies{Next(*owner), Next(*owner)};
  for (json& reply : replies) {
    if (reply.contains("elapsed_ms")) {
      reply = WithoutElapsed(reply);
    }
  }
  std::sort(replies.begin(), replies.end(),
            [](const json& a, const json& b) { return a.dump() < b.dump(); });
  ExpectSame(replies, {{{"reply", "cancel"}, {"cancelled", true}},
                       {{"reply", "identify"}, {"status", "F_CANCELED"}, {"value", -5}}});
}

struct MostRow {
  const char* name;
  std::size_t most;
  std::size_t reserve;
};

TEST_P(ProtocolContract, AClientBeyondTheMostIsToldAtOnceAndEnded) {
  const MostRow rows[] = {{"no reserve", 2, 0}, {"a reserve of one", 2, 1}};
  for (const MostRow& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(StopServer());
    service::ServerOptions options;
    options.maxConnections = row.most;
    options.privilegedReserve = row.reserve;
    Start(options);
    // This process is privileged (root, an Administrator) where the suite runs as such.
    const std::size_t served = row.most + (GetParam().privileged() ? row.reserve : 0);
    std::vector<std::unique_ptr<RawPeer>> peers;
    for (std::size_t index = 0; index < served; ++index) {
      peers.push_back(Served());
    }
    const auto beyond = Connect();
    // The pipe hands a client to the server only once it has written: so does every client.
    static_cast<void>(beyond->Write(std::string(kHello) + "\n", kContractWait));
    ExpectError(Next(*beyond), "too_many_clients");
    EXPECT_TRUE(Ends(*beyond));
    ExpectServed(*peers.front());
  }
}

TEST_P(ProtocolContract, ACancelBeforeTheFrameworksIdentifyHasBegunIsNotLost) {
  Start();
  const auto owner = Served();
  // The identification's worker waits before it has called anything.
  machine.HoldNewThreads(true);
  ExpectSame(Ask(*owner, R"({"request":"identify"})"), kIdentifying);
  ASSERT_TRUE(machine.WaitForHeldThreads(kContractWait));
  const auto other = Served();
  ExpectSame(Ask(*other, R"({"request":"cancel"})"), {{"reply", "cancel"}, {"cancelled", true}});
  machine.HoldNewThreads(false);
  machine.ReleaseHeldThreads();
  ExpectSame(WithoutElapsed(Next(*owner)),
             {{"reply", "identify"}, {"status", "F_CANCELED"}, {"value", -5}});
}

TEST_P(ProtocolContract, AStopSaysShuttingDownOnceAfterTheOwnersReply) {
  Start();
  const auto owner = Served();
  const auto idle = Served();
  ExpectSame(Ask(*owner, R"({"request":"identify"})"), kIdentifying);
  ASSERT_TRUE(machine.WaitForPendingIdentify(kContractWait));
  AskToStop();
  ExpectSame(WithoutElapsed(Next(*owner)),
             {{"reply", "identify"}, {"status", "F_CANCELED"}, {"value", -5}});
  ExpectError(Next(*owner), "shutting_down");
  EXPECT_TRUE(Ends(*owner));
  ExpectError(Next(*idle), "shutting_down");
  EXPECT_TRUE(Ends(*idle));
}

}  // namespace
}  // namespace Biometrics::testing
