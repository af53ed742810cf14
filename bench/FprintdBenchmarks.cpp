// Discovery and identification through the Linux backend beside a bare sdbus-c++ program making
// the same D-Bus calls on the same connections, on the real fprintd of a private stack (one
// virtual sensor, the console user enrolled). Alternated call by call, so that the stack's noise
// falls on both alike; the counter "library/bare" is the median ratio.
#include "platform/Platform.h"
#include "platform/fprintd/FprintdPlatform.h"
#include "support/FprintdStack.h"

#include <biometrics/Biometrics.h>

#include <benchmark/benchmark.h>
#include <sdbus-c++/sdbus-c++.h>

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using Biometrics::testing::FprintdStack;
using Clock = std::chrono::steady_clock;

constexpr const char* kFprintd = "net.reactivated.Fprint";
constexpr const char* kDevice = "net.reactivated.Fprint.Device";
constexpr const char* kLogind = "org.freedesktop.login1";

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

double Time(const std::function<void()>& run) {
  const Clock::time_point start = Clock::now();
  run();
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

// Runs both each iteration, in turn first, and reports the library's time as the iteration's.
void SideBySide(benchmark::State& state, const std::function<void()>& library,
                const std::function<void()>& bare) {
  std::vector<double> libraryTimes;
  std::vector<double> bareTimes;
  std::vector<double> ratios;
  bool libraryFirst = true;
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the library's idiom
    double libraryTime = 0;
    double bareTime = 0;
    if (libraryFirst) {
      libraryTime = Time(library);
      bareTime = Time(bare);
    } else {
      bareTime = Time(bare);
      libraryTime = Time(library);
    }
    libraryFirst = !libraryFirst;
    libraryTimes.push_back(libraryTime);
    bareTimes.push_back(bareTime);
    ratios.push_back(libraryTime / bareTime);
    state.SetIterationTime(libraryTime / 1e6);
  }
  state.counters["library/bare"] = Median(ratios);
  state.counters["library us"] = Median(libraryTimes);
  state.counters["bare us"] = Median(bareTimes);
}

std::unique_ptr<sdbus::IConnection> Connect() { return sdbus::createSystemBusConnection(); }

// The console user's uid, as logind tells it: seat0's active session, then its user.
std::uint32_t ConsoleUid(sdbus::IConnection& connection) {
  const auto seat = sdbus::createProxy(connection, kLogind, "/org/freedesktop/login1/seat/seat0");
  const sdbus::Struct<std::string, sdbus::ObjectPath> active =
      seat->getProperty("ActiveSession").onInterface("org.freedesktop.login1.Seat");
  const auto session = sdbus::createProxy(connection, kLogind, std::get<1>(active));
  const sdbus::Struct<std::uint32_t, sdbus::ObjectPath> user =
      session->getProperty("User").onInterface("org.freedesktop.login1.Session");
  return std::get<0>(user);
}

std::vector<sdbus::ObjectPath> Devices(sdbus::IConnection& connection) {
  std::vector<sdbus::ObjectPath> devices;
  sdbus::createProxy(connection, kFprintd, "/net/reactivated/Fprint/Manager")
      ->callMethod("GetDevices")
      .onInterface("net.reactivated.Fprint.Manager")
      .storeResultsTo(devices);
  return devices;
}

// What discovery asks of the bus for one device: the units (one connection), then for the
// enrollment check a session (its own connection), the console session and the user's token
// (a connection each), and the user's enrolled fingers on the session's connection.
void BareDiscovery() {
  std::vector<std::string> names;
  {
    const auto connection = Connect();
    for (const sdbus::ObjectPath& path : Devices(*connection)) {
      const auto device = sdbus::createProxy(*connection, kFprintd, path);
      const std::string name = device->getProperty("name").onInterface(kDevice);
      const std::string scanType = device->getProperty("scan-type").onInterface(kDevice);
      names.push_back(name + scanType);
    }
  }
  const auto session = Connect();
  ConsoleUid(*Connect());
  ConsoleUid(*Connect());
  std::vector<std::string> fingers;
  sdbus::createProxy(*session, kFprintd, "/net/reactivated/Fprint/Device/0")
      ->callMethod("ListEnrolledFingers")
      .onInterface(kDevice)
      .withArguments(std::string("root"))
      .storeResultsTo(fingers);
  benchmark::DoNotOptimize(fingers);
}

void FprintdDiscovery(benchmark::State& state) {
  FprintdStack stack;
  const Biometrics::testing::ScopedSystemBus bus(stack.BusAddress());
  stack.Enroll(FprintdStack::UserA, "right-index-finger");
  Biometrics::fprintd::FprintdPlatform platform;
  const Biometrics::ScopedPlatformOverride scope(platform);
  Biometrics::Varnik discovery;
  SideBySide(
      state, [&] { benchmark::DoNotOptimize(discovery.GetFingerPrintUnits()); }, BareDiscovery);
}
BENCHMARK(FprintdDiscovery)->UseManualTime()->Iterations(40);

// One identification through the platform seam with the sensor touched at once, beside the same
// D-Bus conversation made bare: claim, verify, the status signal, stop, release.
void FprintdIdentify(benchmark::State& state) {
  FprintdStack stack;
  const Biometrics::testing::ScopedSystemBus bus(stack.BusAddress());
  stack.Enroll(FprintdStack::UserA, "right-index-finger");
  Biometrics::fprintd::FprintdPlatform platform;
  const auto touch = [&stack] { stack.Scan(FprintdStack::UserA, "right-index-finger"); };
  const auto library = [&] {
    Biometrics::WINBIO_SESSION_HANDLE session = 0;
    platform.WinBioOpenSession(Biometrics::WINBIO_TYPE_FINGERPRINT, Biometrics::WINBIO_POOL_SYSTEM,
                               Biometrics::WINBIO_FLAG_DEFAULT, nullptr, 0, nullptr, &session);
    std::future<void> touched = std::async(std::launch::async, touch);
    Biometrics::WINBIO_UNIT_ID unit = 0;
    Biometrics::WINBIO_IDENTITY identity{};
    Biometrics::WINBIO_BIOMETRIC_SUBTYPE subFactor = 0;
    Biometrics::WINBIO_REJECT_DETAIL detail = 0;
    benchmark::DoNotOptimize(
        platform.WinBioIdentify(session, &unit, &identity, &subFactor, &detail));
    touched.get();
    platform.WinBioCloseSession(session);
  };
  const auto bare = [&] {
    const auto connection = Connect();
    // The touch comes as the identify begins, as for the library.
    std::future<void> touched = std::async(std::launch::async, touch);
    bool gone = false;
    const sdbus::Slot ownerWatch = connection->addMatch(
        "type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',"
        "member='NameOwnerChanged',arg0='net.reactivated.Fprint'",
        [&](sdbus::Message& /*message*/) { gone = true; });
    ConsoleUid(*connection);
    const std::vector<sdbus::ObjectPath> devices = Devices(*connection);
    const auto device = sdbus::createProxy(*connection, kFprintd, devices.at(0));
    std::vector<std::string> fingers;
    device->callMethod("ListEnrolledFingers")
        .onInterface(kDevice)
        .withArguments(std::string("root"))
        .storeResultsTo(fingers);
    std::optional<std::string> status;
    std::optional<std::string> finger;
    device->uponSignal("VerifyFingerSelected")
        .onInterface(kDevice)
        .call([&](const std::string& name) { finger = name; });
    device->uponSignal("VerifyStatus")
        .onInterface(kDevice)
        .call([&](const std::string& result, bool) { status = result; });
    device->finishRegistration();
    device->callMethod("Claim").onInterface(kDevice).withArguments(std::string("root"));
    device->callMethod("VerifyStart").onInterface(kDevice).withArguments(std::string("any"));
    while (!status && !gone) {
      if (!connection->processPendingRequest()) {
        const sdbus::IConnection::PollData wait = connection->getEventLoopPollData();
        pollfd descriptor{wait.fd, wait.events, 0};
        ::poll(&descriptor, 1, wait.getPollTimeout());
      }
    }
    device->callMethod("VerifyStop").onInterface(kDevice);
    device->callMethod("Release").onInterface(kDevice);
    touched.get();
  };
  SideBySide(state, library, bare);
}
BENCHMARK(FprintdIdentify)->UseManualTime()->Iterations(20);

}  // namespace
