// What the service adds: a units round trip through it against discovery in this process, and an
// identification through it against one in this process, on the same simulated machine.
#include "SideBySide.h"

#include "service/Server.h"
#include "service/unix/UnixSocket.h"

#include <biometrics/IdentifyFinger.h>
#include <biometrics/ServiceClient.h>
#include <biometrics/Varnik.h>
#include <biometrics/sim/Machine.h>

#include <benchmark/benchmark.h>
#include <log4cxx/level.h>
#include <log4cxx/logger.h>

#include <unistd.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using Biometrics::WINBIO_UNIT_ID;
using Biometrics::bench::RunSideBySide;

constexpr const char* kConsoleUser = "S-1-5-21-1-2-3-1001";

Biometrics::sim::Machine TwoUnitMachine() {
  Biometrics::sim::Machine machine;
  machine.SetConsoleUser(std::string(kConsoleUser));
  for (Biometrics::WINBIO_UNIT_ID unitId = 1; unitId <= 2; ++unitId) {
    Biometrics::sim::UnitDescription unit;
    unit.unitId = unitId;
    unit.capabilities = 0x10000;
    unit.manufacturer = L"Synaptics";
    machine.AddUnit(unit);
    machine.Enroll(unitId, kConsoleUser, {2});
  }
  Biometrics::sim::Touch touch;
  touch.repeat = true;
  machine.AddTouch(touch);
  return machine;
}

// The server on a socket of its own, for the benchmark's life.
class RunningService {
 public:
  RunningService()
      : mSocket("/tmp/bio-bench-" + std::to_string(::getpid()) + ".sock"),
        mListener(Biometrics::service::UnixSocketListener::Create(mSocket, std::nullopt)),
        mRun([this] { mServer.Run(*mListener); }) {}
  ~RunningService() {
    mServer.Stop();
    mRun.join();
  }
  RunningService(const RunningService&) = delete;
  RunningService& operator=(const RunningService&) = delete;
  RunningService(RunningService&&) = delete;
  RunningService& operator=(RunningService&&) = delete;

  [[nodiscard]] const std::string& Socket() const { return mSocket; }

 private:
  std::string mSocket;
  Biometrics::service::Server mServer;
  std::unique_ptr<Biometrics::service::UnixSocketListener> mListener;
  std::thread mRun;
};

// The loggers at INFO, so the library's debug lines cost what they cost in production.
class QuietLoggers {
 public:
  QuietLoggers() { Set(log4cxx::Level::getInfo()); }
  ~QuietLoggers() { Set(nullptr); }
  QuietLoggers(const QuietLoggers&) = delete;
  QuietLoggers& operator=(const QuietLoggers&) = delete;
  QuietLoggers(QuietLoggers&&) = delete;
  QuietLoggers& operator=(QuietLoggers&&) = delete;

 private:
  static void Set(const log4cxx::LevelPtr& level) {
    for (const char* name : {"Biometrics", "IdentifyFinger", "BiometricsService"}) {
      log4cxx::Logger::getLogger(name)->setLevel(level);
    }
  }
};

void ServiceUnits(benchmark::State& state) {
  Biometrics::sim::Machine machine = TwoUnitMachine();
  const Biometrics::sim::MachineScope scope(machine);
  const QuietLoggers loggers;
  const RunningService service;
  Biometrics::ServiceVarnik remote(service.Socket());
  Biometrics::Varnik local;
  RunSideBySide(state, machine,
                {{"service", [&] { benchmark::DoNotOptimize(remote.GetFingerPrintUnits()); }},
                 {"in-process", [&] { benchmark::DoNotOptimize(local.GetFingerPrintUnits()); }}},
                /*sameCalls=*/false);
}
BENCHMARK(ServiceUnits)->UseManualTime();

void ServiceIdentify(benchmark::State& state) {
  Biometrics::sim::Machine machine = TwoUnitMachine();
  const Biometrics::sim::MachineScope scope(machine);
  const QuietLoggers loggers;
  const RunningService service;
  Biometrics::ServiceIdentifyFinger remote(service.Socket());
  Biometrics::IdentifyFinger local;
  const std::vector<double> microseconds =
      RunSideBySide(state, machine,
                    {{"service", [&] { benchmark::DoNotOptimize(remote.Identify()); }},
                     {"in-process", [&] { benchmark::DoNotOptimize(local.Identify()); }}});
  if (microseconds.size() == 2) {
    state.counters["added us"] = microseconds[0] - microseconds[1];
  }
}
BENCHMARK(ServiceIdentify)->UseManualTime();

}  // namespace
