// What each public call costs beside its floor: the same platform calls made directly, with and
// without the logging that the library's behaviour obliges. Each benchmark runs the library and
// one direct version alternately on one simulated machine; its counter "library/floor" or
// "library/bare" is the ratio. scripts/bench.sh prints them as a table.
#include "DirectCalls.h"
#include "SideBySide.h"
#include "platform/Format.h"
#include "platform/Platform.h"

#include <biometrics/Biometrics.h>
#include <biometrics/sim/Machine.h>

#include <benchmark/benchmark.h>
#include <log4cxx/level.h>
#include <log4cxx/logger.h>

#include <string>

namespace {

using Biometrics::HRESULT;
using Biometrics::Platform;
using Biometrics::WINBIO_E_UNKNOWN_ID;
using Biometrics::WINBIO_UNIT_ID;
using Biometrics::bench::DirectDiscovery;
using Biometrics::bench::DirectIdentify;
using Biometrics::bench::Messages;
using Biometrics::bench::RunSideBySide;
using Biometrics::sim::Machine;
using Biometrics::sim::MachineScope;

constexpr const char* kConsoleUser = "S-1-5-21-1004336348-1177238915-682003330-1001";

// As a host that follows the README sets them: the debug messages are composed, and dropped.
void SetLoggerLevels(const log4cxx::LevelPtr& level) {
  log4cxx::Logger::getLogger("Biometrics")->setLevel(level);
  log4cxx::Logger::getLogger("IdentifyFinger")->setLevel(level);
}

class LoggerLevels {
 public:
  explicit LoggerLevels(const log4cxx::LevelPtr& level) { SetLoggerLevels(level); }
  ~LoggerLevels() { SetLoggerLevels(nullptr); }
  LoggerLevels(const LoggerLevels&) = delete;
  LoggerLevels& operator=(const LoggerLevels&) = delete;
  LoggerLevels(LoggerLevels&&) = delete;
  LoggerLevels& operator=(LoggerLevels&&) = delete;
};

// Secure units, each with the console user enrolled, and a finger of that user on the sensor
// from the start of every identify.
Machine MachineWithUnits(int unitCount) {
  Machine machine;
  machine.SetConsoleUser(std::string(kConsoleUser));
  for (int index = 0; index < unitCount; ++index) {
    Biometrics::sim::UnitDescription unit;
    unit.unitId = static_cast<WINBIO_UNIT_ID>(index + 1);
    unit.capabilities = 0x10000;
    unit.manufacturer = L"Synaptics";
    unit.model = L"Benchmark Sensor " + std::to_wstring(index + 1);
    machine.AddUnit(unit);
    machine.Enroll(unit.unitId, kConsoleUser, {2});
  }
  Biometrics::sim::Touch touch;
  touch.repeat = true;
  machine.AddTouch(touch);
  return machine;
}

const char* NameOf(Messages messages) { return messages == Messages::None ? "bare" : "floor"; }

void GetFingerPrintUnits(benchmark::State& state, Messages messages) {
  const int unitCount = static_cast<int>(state.range(0));
  Machine machine = MachineWithUnits(unitCount);
  const MachineScope scope(machine);
  const LoggerLevels levels(log4cxx::Level::getInfo());
  Biometrics::Varnik discovery;
  const log4cxx::LoggerPtr log = log4cxx::Logger::getLogger("Biometrics");
  Platform& platform = Platform::Current();

  const std::vector<double> microseconds = RunSideBySide(
      state, machine,
      {{"library", [&] { benchmark::DoNotOptimize(discovery.GetFingerPrintUnits()); }},
       {NameOf(messages),
        [&] { benchmark::DoNotOptimize(DirectDiscovery(platform, log, messages)); }}});
  if (!microseconds.empty()) {
    state.counters["library us/unit"] = microseconds.front() / unitCount;
  }
}
BENCHMARK_CAPTURE(GetFingerPrintUnits, floor, Messages::Obliged)
    ->ArgName("units")
    ->Arg(1)
    ->Arg(16)
    ->Arg(256)
    ->UseManualTime();
BENCHMARK_CAPTURE(GetFingerPrintUnits, bare, Messages::None)
    ->ArgName("units")
    ->Arg(1)
    ->Arg(16)
    ->Arg(256)
    ->UseManualTime();

void Identify(benchmark::State& state, Messages messages) {
  Machine machine = MachineWithUnits(1);
  const MachineScope scope(machine);
  const LoggerLevels levels(log4cxx::Level::getInfo());
  Biometrics::IdentifyFinger identification;
  const log4cxx::LoggerPtr log = log4cxx::Logger::getLogger("IdentifyFinger");
  Platform& platform = Platform::Current();

  RunSideBySide(state, machine,
                {{"library", [&] { benchmark::DoNotOptimize(identification.Identify()); }},
                 {NameOf(messages),
                  [&] { benchmark::DoNotOptimize(DirectIdentify(platform, log, messages)); }}});
}
BENCHMARK_CAPTURE(Identify, floor, Messages::Obliged)->UseManualTime();
BENCHMARK_CAPTURE(Identify, bare, Messages::None)->UseManualTime();

// The library with both loggers' levels unset (as in a host that never configures log4cxx, where
// they inherit DEBUG from the root) beside the library with them set to INFO.
void LevelsUnset(benchmark::State& state, bool identify) {
  Machine machine = MachineWithUnits(identify ? 1 : 16);
  const MachineScope scope(machine);
  const LoggerLevels levels(log4cxx::Level::getInfo());
  Biometrics::Varnik discovery;
  Biometrics::IdentifyFinger identification;
  const auto call = [&] {
    if (identify) {
      benchmark::DoNotOptimize(identification.Identify());
    } else {
      benchmark::DoNotOptimize(discovery.GetFingerPrintUnits());
    }
  };
  RunSideBySide(state, machine,
                {{"unset", call, [] { SetLoggerLevels(nullptr); }},
                 {"set", call, [] { SetLoggerLevels(log4cxx::Level::getInfo()); }}});
}
BENCHMARK_CAPTURE(LevelsUnset, GetFingerPrintUnits_16_units, false)->UseManualTime();
BENCHMARK_CAPTURE(LevelsUnset, Identify, true)->UseManualTime();

void FormatHex(benchmark::State& state) {
  HRESULT value = WINBIO_E_UNKNOWN_ID;
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the library's idiom
    benchmark::DoNotOptimize(Biometrics::Format::Hex(value));
    ++value;
  }
}
BENCHMARK(FormatHex);

}  // namespace
