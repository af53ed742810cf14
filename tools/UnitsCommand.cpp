#include "UnitsCommand.h"

#include <biometrics/CBiometricUnit.h>
#include <biometrics/Varnik.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cstddef>
#include <ostream>
#include <vector>

namespace Biometrics::Cli {
namespace {

const char* YesNo(bool flag) { return flag ? "yes" : "no"; }

void PrintTable(std::ostream& out, const std::vector<CBiometricUnit>& units) {
  constexpr std::size_t kColumns = 5;
  using Row = std::array<std::string, kColumns>;
  std::vector<Row> rows{{"index", "factor", "enrolled", "secure", "enabled"}};
  for (std::size_t index = 0; index < units.size(); ++index) {
    const CBiometricUnit& unit = units[index];
    rows.push_back({std::to_string(index), FactorName(unit.getFactorType()),
                    YesNo(unit.isEnrolled()), YesNo(unit.isSecure()), YesNo(unit.isEnabled())});
  }
  std::array<std::size_t, kColumns> widths{};
  for (const Row& row : rows) {
    for (std::size_t column = 0; column < kColumns; ++column) {
      widths[column] = std::max(widths[column], row[column].size());
    }
  }
  for (const Row& row : rows) {
    std::string line;
    for (std::size_t column = 0; column < kColumns; ++column) {
      line += row[column];
      if (column + 1 < kColumns) {
        line.append(widths[column] - row[column].size() + 2, ' ');
      }
    }
    out << line << '\n';
  }
}

}  // namespace

std::string FactorName(BioFactorTypes factor) {
  switch (factor) {
    case FINGERPRINT:
      return "FINGERPRINT";
    case IRIS:
      return "IRIS";
    case FACE:
      return "FACE";
    case VOICE:
      return "VOICE";
    case UNKNOWN_FACTOR:
      return "UNKNOWN_FACTOR";
  }
  return std::to_string(static_cast<std::int32_t>(factor));
}

void ListUnits(std::ostream& out, bool json) {
  Varnik discovery;
  WriteUnits(out, discovery.GetFingerPrintUnits(), json);
}

void WriteUnits(std::ostream& out, const std::vector<CBiometricUnit>& units, bool json) {
  if (json) {
    // Ordered, so that the fields read as the table's columns do.
    nlohmann::ordered_json array = nlohmann::ordered_json::array();
    for (std::size_t index = 0; index < units.size(); ++index) {
      const CBiometricUnit& unit = units[index];
      array.push_back({{"index", index},
                       {"factor", FactorName(unit.getFactorType())},
                       {"enrolled", unit.isEnrolled()},
                       {"secure", unit.isSecure()},
                       {"enabled", unit.isEnabled()}});
    }
    out << array.dump(2) << '\n';
  } else if (units.empty()) {
    out << "No fingerprint units.\n";
  } else {
    PrintTable(out, units);
  }
}

}  // namespace Biometrics::Cli
