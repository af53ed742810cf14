// What fprintd's answers become on the seam: its verify results and its D-Bus errors as the
// framework's HRESULTs and reject details. docs/linux.md has the same table for users.
#pragma once

#include "platform/WinApi.h"

#include <optional>
#include <string_view>

namespace Biometrics::fprintd {

// Framework results that fprintd's answers map to, beside those WinBio.h already declares.
constexpr HRESULT WINBIO_E_INVALID_DEVICE_STATE = static_cast<HRESULT>(0x8009800FU);
constexpr HRESULT WINBIO_E_DEVICE_BUSY = static_cast<HRESULT>(0x80098010U);
constexpr HRESULT WINBIO_E_DEVICE_FAILURE = static_cast<HRESULT>(0x80098036U);

// System errors, as HRESULT_FROM_WIN32 gives them.
constexpr HRESULT kServiceNotActive =
    static_cast<HRESULT>(0x80070426U);  // ERROR_SERVICE_NOT_ACTIVE
constexpr HRESULT kServerUnavailable =
    static_cast<HRESULT>(0x800706BAU);                           // RPC_S_SERVER_UNAVAILABLE
constexpr HRESULT kTimeout = static_cast<HRESULT>(0x800705B4U);  // ERROR_TIMEOUT
constexpr HRESULT kNoToken = static_cast<HRESULT>(0x800703F0U);  // ERROR_NO_TOKEN

// The fingerprint reject details (WINBIO_REJECT_DETAIL constants) that fprintd's retry results
// mean.
constexpr WINBIO_REJECT_DETAIL WINBIO_FP_POOR_QUALITY = 7;
constexpr WINBIO_REJECT_DETAIL WINBIO_FP_TOO_SKEWED = 8;
constexpr WINBIO_REJECT_DETAIL WINBIO_FP_TOO_SHORT = 9;

// The sensor sub-types that fprintd's scan-type names.
constexpr WINBIO_BIOMETRIC_SENSOR_SUBTYPE WINBIO_SENSOR_SUBTYPE_UNKNOWN = 0;
constexpr WINBIO_BIOMETRIC_SENSOR_SUBTYPE WINBIO_FP_SENSOR_SUBTYPE_SWIPE = 1;
constexpr WINBIO_BIOMETRIC_SENSOR_SUBTYPE WINBIO_FP_SENSOR_SUBTYPE_TOUCH = 2;

// How one VerifyStatus result ends an identify.
struct VerifyOutcome {
  HRESULT result = S_OK;
  std::optional<WINBIO_REJECT_DETAIL> rejectDetail;  // for a bad capture only
};

// What a VerifyStatus result ends the identify with; nullopt for a name fprintd does not
// document, which ends it with E_FAIL.
std::optional<VerifyOutcome> OutcomeOfVerifyStatus(std::string_view result);

// The HRESULT of a D-Bus error (fprintd's own, the bus's, or sd-bus's), by its name.
HRESULT ResultOfError(std::string_view errorName);

// The sensor sub-type of a scan-type value ("swipe", "press").
WINBIO_BIOMETRIC_SENSOR_SUBTYPE SensorSubTypeOf(std::string_view scanType);

}  // namespace Biometrics::fprintd
