// A bare sd-bus client of a private bus for the fixture's own tests: the few calls and reads they
// make of fprintd and logind, each with a bounded time-out. The library's backend is tested
// through the library.
#pragma once

#include <systemd/sd-bus.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace Biometrics::testing {

struct BusCloser {
  void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
struct MessageUnref {
  void operator()(sd_bus_message* message) const { sd_bus_message_unref(message); }
};
struct SlotUnref {
  void operator()(sd_bus_slot* slot) const { sd_bus_slot_unref(slot); }
};
using MessagePtr = std::unique_ptr<sd_bus_message, MessageUnref>;
using SlotPtr = std::unique_ptr<sd_bus_slot, SlotUnref>;

class BusError {
 public:
  BusError() = default;
  ~BusError() { sd_bus_error_free(&mError); }
  BusError(const BusError&) = delete;
  BusError& operator=(const BusError&) = delete;
  BusError(BusError&&) = delete;
  BusError& operator=(BusError&&) = delete;
  sd_bus_error* get() { return &mError; }
  [[nodiscard]] std::string Name() const { return mError.name != nullptr ? mError.name : ""; }

 private:
  sd_bus_error mError = SD_BUS_ERROR_NULL;
};

// The answer of one call: the error's D-Bus name (empty on success) and the reply.
struct CallResult {
  std::string error;
  MessagePtr reply;
};

class SdBusClient {
 public:
  static constexpr std::uint64_t CallMicroseconds = 10'000'000;

  explicit SdBusClient(const std::string& address) {
    sd_bus* raw = nullptr;
    Check(sd_bus_new(&raw), "sd_bus_new");
    mBus.reset(raw);
    Check(sd_bus_set_address(raw, address.c_str()), "sd_bus_set_address");
    Check(sd_bus_set_bus_client(raw, 1), "sd_bus_set_bus_client");
    Check(sd_bus_set_method_call_timeout(raw, CallMicroseconds), "sd_bus_set_method_call_timeout");
    Check(sd_bus_start(raw), "sd_bus_start " + address);
  }

  sd_bus* get() { return mBus.get(); }

  template <typename... Arguments>
  CallResult Call(const std::string& destination, const std::string& path,
                  const std::string& interface, const std::string& method, const char* types,
                  Arguments... arguments) {
    BusError error;
    sd_bus_message* reply = nullptr;
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg): sd-bus's call is variadic
    const int result =
        sd_bus_call_method(mBus.get(), destination.c_str(), path.c_str(), interface.c_str(),
                           method.c_str(), error.get(), &reply, types, arguments...);
    CallResult answer{
        result < 0 ? (error.Name().empty() ? "errno " + std::to_string(-result) : error.Name())
                   : std::string(),
        MessagePtr(reply)};
    return answer;
  }

  // Reads an array of strings or object paths (`type` 's' or 'o') from `message`.
  static std::vector<std::string> Strings(sd_bus_message* message, char type) {
    const char arrayType[2] = {type, '\0'};
    std::vector<std::string> strings;
    Check(sd_bus_message_enter_container(message, SD_BUS_TYPE_ARRAY, arrayType), "enter array");
    const char* text = nullptr;
    int read = 0;
    while ((read = sd_bus_message_read_basic(message, type, &text)) > 0) {
      strings.emplace_back(text);
    }
    Check(read, "read array");
    Check(sd_bus_message_exit_container(message), "exit array");
    return strings;
  }

  // Runs the bus until `done()` holds or `limit` passes; false on the limit.
  template <typename Done>
  bool RunUntil(Done done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      const int processed = sd_bus_process(mBus.get(), nullptr);
      Check(processed, "sd_bus_process");
      if (processed > 0) {
        continue;
      }
      const auto left = std::chrono::duration_cast<std::chrono::microseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        return done();
      }
      const int waited = sd_bus_wait(mBus.get(), static_cast<std::uint64_t>(left.count()));
      if (waited < 0 && waited != -EINTR) {
        Check(waited, "sd_bus_wait");
      }
    }
    return true;
  }

  static void Check(int result, const std::string& what) {
    if (result < 0) {
      throw std::runtime_error(what + " failed: errno " + std::to_string(-result));
    }
  }

 private:
  std::unique_ptr<sd_bus, BusCloser> mBus;
};

}  // namespace Biometrics::testing
