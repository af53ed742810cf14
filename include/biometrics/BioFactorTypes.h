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

}  // namespace Biometrics
