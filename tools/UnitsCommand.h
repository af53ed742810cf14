#pragma once

#include <biometrics/BioFactorTypes.h>

#include <iosfwd>
#include <string>

namespace Biometrics::Cli {

// The enumerator's name, such as "FINGERPRINT"; the number for a value outside the enumeration.
std::string FactorName(BioFactorTypes factor);

// Writes the fingerprint units of the installed platform to `out`: a table with a header line, or
// "No fingerprint units."; with `json`, an array of objects (empty when there are none).
void ListUnits(std::ostream& out, bool json);

}  // namespace Biometrics::Cli
