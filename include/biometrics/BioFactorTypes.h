#pragma once

#include <cstdint>

namespace Biometrics {

// The biometric factor of a unit, as the host sees it.
enum BioFactorTypes : std::int32_t {
  FINGERPRINT = 1,
  IRIS = 2,
  FACE = 3,
  VOICE = 4,
  UNKNOWN_FACTOR = 100,
};

// The enumerator's name, such as "FINGERPRINT"; "unknown" for a value that is none of them.
constexpr const char* BioFactorTypesName(BioFactorTypes factor) noexcept {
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
  return "unknown";
}

}  // namespace Biometrics
