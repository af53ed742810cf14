// Fingers by name, as the Linux fingerprint tools spell them, for the framework's sub-factors
// (the WINBIO_ANSI_381_POS_* positions): "right-thumb" is 1 ... "left-little-finger" is 10.
// Touches on the command line and in scenario files take either form; the machine keeps and
// writes the numbers.
#pragma once

#include <biometrics/Export.h>
#include <biometrics/platform/WinBio.h>

#include <optional>
#include <string>
#include <string_view>

namespace Biometrics::sim {

// The sub-factor that `name` names; nullopt for anything but the ten names.
BIOMETRICS_EXPORT std::optional<WINBIO_BIOMETRIC_SUBTYPE> SubFactorOfFinger(std::string_view name);

// The ten names in sub-factor order, joined by ", ", for messages.
BIOMETRICS_EXPORT std::string FingerNames();

}  // namespace Biometrics::sim
