// Runs versions of one call side by side on one simulated machine, so that the machine's noise
// (other builds, frequency changes, the allocator's state) falls on all of them alike.
#pragma once

#include <biometrics/sim/Machine.h>

#include <benchmark/benchmark.h>

#include <functional>
#include <string>
#include <vector>

namespace Biometrics::bench {

struct Contender {
  std::string name;
  std::function<void()> run;
  std::function<void()> prepare = {};  // untimed, before each run
};

// The journal as lines, with what differs from one run to the next (session numbers, handles,
// thread ids) renamed by order of first appearance, so two runs that make the same calls with
// the same arguments read the same.
std::vector<std::string> ComparableJournal(const sim::Machine& machine);

// Checks once that every contender makes exactly the first one's platform calls; then, each
// iteration, runs every contender once, in each of their orders in turn, each
// timed alone, with the journal cleared between runs. The iteration's time is the first
// contender's (register the benchmark with UseManualTime). Sets the counters "<first>/<other>",
// the median over the iterations of the first contender's time over the other's, and
// "<name> us", each one's median microseconds per call. Returns those medians, in the
// contenders' order; empty after an error, which it reports through `state`.
// `sameCalls` false skips that check, for contenders that do more than the first's calls by design
// (a service's client, which builds records of its own in this process too).
std::vector<double> RunSideBySide(benchmark::State& state, sim::Machine& machine,
                                  const std::vector<Contender>& contenders, bool sameCalls = true);

}  // namespace Biometrics::bench
