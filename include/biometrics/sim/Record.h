// A recording of the machine in effect (the real framework on Windows) as a scenario that the
// simulated machine loads: the units, the console session and its user, that user's enrolled
// sub-factors per unit, the focus answer, and the failures met on the way, as the scenario's
// faults. The machine is read through the same platform calls that discovery makes.
#pragma once

#include <biometrics/Export.h>

#include <string>
#include <vector>

namespace Biometrics::sim {

struct Recording {
  std::string scenario;               // scenario text, as Machine::ToScenarioText writes it
  std::vector<std::string> captured;  // what it holds from the machine, a line each, for the user
};

// With `anonymize`, every SID becomes a synthetic one (the same one wherever it appears) and every
// serial number is blanked. The scenario always loads: throws ScenarioError (source "the
// recording", with the loader's field and words) when what the machine answered does not make a
// machine the simulator loads, such as units that share a unit ID. A console user whose SID
// cannot be read is recorded as the synthetic S-1-5-21-1000-1000-1000-1000 with the failure as a
// fault, so that a replay fails at the same call with the same last error.
BIOMETRICS_EXPORT Recording RecordMachine(bool anonymize);

}  // namespace Biometrics::sim
