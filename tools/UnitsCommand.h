#pragma once

#include <biometrics/BioFactorTypes.h>
#include <biometrics/CBiometricUnit.h>

#include <iosfwd>
#include <string>
#include <vector>

namespace Biometrics::Cli {

// The enumerator's name, such as "FINGERPRINT"; the number for a value outside the enumeration.
std::string FactorName(BioFactorTypes factor);

// Writes the fingerprint units of the installed platform to `out`: a table with a header line, or
// "No fingerprint units."; with `json`, an array of objects (empty when there are none).
void ListUnits(std::ostream& out, bool json);

// Writes units found elsewhere (through the service) as ListUnits writes its own.
void WriteUnits(std::ostream& out, const std::vector<CBiometricUnit>& units, bool json);

}  // namespace Biometrics::Cli
