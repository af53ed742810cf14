// biometrics scenario check FILE, biometrics scenario dump: scenario files on the command line.
#pragma once

#include <biometrics/sim/Machine.h>

#include <iosfwd>
#include <string>
#include <vector>

namespace Biometrics::Cli {

// Something a scenario describes validly that cannot work as it reads.
struct ScenarioWarning {
  std::string field;  // a JSON pointer, such as "/touches/0/unit_id"
  std::string text;
};

// What in the machine's model cannot work: a finger touch on a unit the machine lacks, of a user
// with no finger enrolled there (or anywhere), or of nobody; a touch that lands at or after the
// library's 60 000 ms wait; a touch queued behind one that repeats; an enrollment on a unit that is
// not a fingerprint unit. Touches are named by their place in the queue.
std::vector<ScenarioWarning> ScenarioWarnings(const sim::Machine& machine);

// Loads `file` and writes one line per warning to `out`, then a summary line. Throws
// sim::ScenarioError when the file is not a scenario.
void CheckScenario(std::ostream& out, const std::string& file);

// Writes the machine as a scenario file.
void DumpScenario(std::ostream& out, const sim::Machine& machine);

}  // namespace Biometrics::Cli
