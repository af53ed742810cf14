// What a host pays for each public call on the simulated machine, and for the message formatter
// that every log line goes through.
#include "platform/Format.h"

#include <biometrics/Biometrics.h>
#include <biometrics/sim/Machine.h>

#include <benchmark/benchmark.h>

#include <string>

namespace {

using Biometrics::sim::Machine;
using Biometrics::sim::MachineScope;

constexpr const char* kConsoleUser = "S-1-5-21-1004336348-1177238915-682003330-1001";

Machine MachineWithUnits(int unitCount) {
  Machine machine;
  machine.SetConsoleUser(std::string(kConsoleUser));
  for (int index = 0; index < unitCount; ++index) {
    Biometrics::sim::UnitDescription unit;
    unit.unitId = static_cast<WINBIO_UNIT_ID>(index + 1);
    unit.capabilities = 0x10000;
    unit.manufacturer = L"Synaptics";
    unit.model = L"Benchmark Sensor";
    machine.AddUnit(unit);
    machine.Enroll(unit.unitId, kConsoleUser, {2});
  }
  return machine;
}

void GetFingerPrintUnits(benchmark::State& state) {
  Machine machine = MachineWithUnits(static_cast<int>(state.range(0)));
  const MachineScope scope(machine);
  Biometrics::Varnik discovery;
  for (auto _ : state) {
    benchmark::DoNotOptimize(discovery.GetFingerPrintUnits());
    state.PauseTiming();
    machine.ClearJournal();  // keeps the journal from growing over the run
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(GetFingerPrintUnits)->Arg(1)->Arg(4)->Arg(32);

void IdentifyWithImmediateTouch(benchmark::State& state) {
  Machine machine = MachineWithUnits(1);
  Biometrics::sim::Touch touch;
  touch.repeat = true;
  machine.AddTouch(touch);
  const MachineScope scope(machine);
  Biometrics::IdentifyFinger identification;
  for (auto _ : state) {
    benchmark::DoNotOptimize(identification.Identify());
    state.PauseTiming();
    machine.ClearJournal();
    state.ResumeTiming();
  }
}
BENCHMARK(IdentifyWithImmediateTouch)->UseRealTime();

void FormatHex(benchmark::State& state) {
  HRESULT value = WINBIO_E_UNKNOWN_ID;
  for (auto _ : state) {
    benchmark::DoNotOptimize(Biometrics::Format::Hex(value));
    ++value;
  }
}
BENCHMARK(FormatHex);

}  // namespace
