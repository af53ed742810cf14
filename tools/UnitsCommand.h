#pragma once

#include <biometrics/BioFactorTypes.h>
#include <biometrics/CBiometricUnit.h>
#include <biometrics/sim/Machine.h>

#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

namespace Biometrics::Cli {

// The enumerator's name, such as "FINGERPRINT"; the number for a value outside the enumeration.
std::string FactorName(BioFactorTypes factor);

// The exit code of units when the framework could not list its units.
constexpr int kExitEnumerationFailed = 9;

// What the framework answered the enumeration: the journal's line of a failed call, or nothing
// when it succeeded (or no journal tells).
struct UnitsAnswer {
  std::optional<std::string> failure;
};

// Writes the fingerprint units of the installed platform to `out`: a table with a header line, or
// "No fingerprint units."; with `json`, an array of objects (empty when there are none). The
// library gives an empty list for a failed enumeration as for a machine without units; `journal`
// (the calls so far, oldest first) tells them apart: after a failed one nothing is written.
UnitsAnswer ListUnits(std::ostream& out, bool json,
                      const std::function<std::vector<sim::JournalEntry>()>& journal);

// Writes units found elsewhere (through the service) as ListUnits writes its own.
void WriteUnits(std::ostream& out, const std::vector<CBiometricUnit>& units, bool json);

}  // namespace Biometrics::Cli
