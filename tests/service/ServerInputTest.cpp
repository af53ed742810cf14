// Lines a hostile client sends: each gets its error, and the connection goes on.
#include "service/Protocol.h"
#include "service/ServerFixture.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

namespace Biometrics::testing {
namespace {

using nlohmann::json;
using namespace std::string_literals;

class ServerInputTest : public ServerFixture {
 protected:
  ServerInputTest() { LoadScenario("two-units.json"); }
};

TEST_F(ServerInputTest, ANulByteMakesTheLineBadJson) {
  struct Row {
    const char* name;
    std::string line;
  };
  const Row rows[] = {
      {"text after a NUL", "{\"request\":\"units\"}\0 not json"s},
      {"a NUL at the end", "{\"request\":\"units\"}\0"s},
      {"a NUL inside a string", "{\"request\":\"un\0its\"}"s},
  };
  Start();
  LineClient client(socket);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(client.Send(row.line));
    EXPECT_EQ(client.Reply().value_or(json()), (json{{"reply", "error"},
                                                     {"error", "bad_json"},
                                                     {"message", "the line holds a NUL byte"}}));
  }
  EXPECT_EQ(client.Ask(Request("units"))["reply"], "units");
}

}  // namespace
}  // namespace Biometrics::testing
