// Small helpers shared by the discovery tests: a console user, units, and journal queries.
#pragma once

#include <biometrics/sim/Machine.h>

#include <log4cxx/logger.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <string>
#include <vector>

namespace Biometrics::testing {

// A gtest name for a table row: its words joined, every other character dropped.
inline std::string RowName(const std::string& words) {
  std::string name;
  bool upper = true;
  for (const char c : words) {
    if (std::isalnum(static_cast<unsigned char>(c)) != 0) {
      name.push_back(upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c);
      upper = false;
    } else {
      upper = true;
    }
  }
  return name;
}

inline constexpr const char* kConsoleUser = "S-1-5-21-1-2-3-1001";

// The logger the discovery operations are given by Varnik.
inline log4cxx::LoggerPtr BiometricsLogger() { return log4cxx::Logger::getLogger("Biometrics"); }

inline sim::UnitDescription FingerprintUnit(WINBIO_UNIT_ID unitId,
                                            std::wstring manufacturer = L"Contoso",
                                            WINBIO_CAPABILITIES capabilities = 0) {
  sim::UnitDescription unit;
  unit.unitId = unitId;
  unit.biometricFactor = WINBIO_TYPE_FINGERPRINT;
  unit.capabilities = capabilities;
  unit.manufacturer = std::move(manufacturer);
  unit.model = L"Model " + std::to_wstring(unitId);
  return unit;
}

inline std::vector<sim::JournalEntry> CallsOf(const sim::Machine& machine,
                                              const std::string& call) {
  std::vector<sim::JournalEntry> entries;
  for (sim::JournalEntry& entry : machine.Journal()) {
    if (entry.call == call) {
      entries.push_back(std::move(entry));
    }
  }
  return entries;
}

inline std::size_t CountOf(const sim::Machine& machine, const std::string& call) {
  const std::vector<std::string> names = machine.CallNames();
  return static_cast<std::size_t>(std::count(names.begin(), names.end(), call));
}

// The argument at `index` of every call named `call`, in journal order.
inline std::vector<std::string> ArgumentOf(const sim::Machine& machine, const std::string& call,
                                           std::size_t index) {
  std::vector<std::string> values;
  for (const sim::JournalEntry& entry : CallsOf(machine, call)) {
    values.push_back(index < entry.arguments.size() ? entry.arguments[index] : "<missing>");
  }
  return values;
}

}  // namespace Biometrics::testing
