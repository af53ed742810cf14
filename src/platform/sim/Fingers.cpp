#include <biometrics/sim/Fingers.h>

#include <array>
#include <cstddef>

namespace Biometrics::sim {
namespace {

// In sub-factor order from 1.
constexpr std::array<std::string_view, 10> kFingers{
    "right-thumb",         "right-index-finger", "right-middle-finger", "right-ring-finger",
    "right-little-finger", "left-thumb",         "left-index-finger",   "left-middle-finger",
    "left-ring-finger",    "left-little-finger",
};

}  // namespace

std::optional<WINBIO_BIOMETRIC_SUBTYPE> SubFactorOfFinger(std::string_view name) {
  for (std::size_t index = 0; index < kFingers.size(); ++index) {
    if (kFingers[index] == name) {
      return static_cast<WINBIO_BIOMETRIC_SUBTYPE>(index + 1);
    }
  }
  return std::nullopt;
}

std::string FingerNames() {
  std::string names;
  for (const std::string_view finger : kFingers) {
    names += (names.empty() ? "" : ", ") + std::string(finger);
  }
  return names;
}

}  // namespace Biometrics::sim
