#include "platform/fprintd/Results.h"

#include <array>
#include <utility>

namespace Biometrics::fprintd {

namespace {

struct VerifyRow {
  std::string_view name;
  VerifyOutcome outcome;
};

// Every result that fprintd documents for VerifyStatus. The retry results come with `done` false:
// fprintd would go on, and the identify ends at the first of them, as a bad capture does.
const std::array<VerifyRow, 8> kVerifyResults = {{
    {"verify-match", {S_OK, std::nullopt}},
    {"verify-no-match", {WINBIO_E_UNKNOWN_ID, std::nullopt}},
    {"verify-retry-scan", {WINBIO_E_BAD_CAPTURE, WINBIO_FP_POOR_QUALITY}},
    {"verify-swipe-too-short", {WINBIO_E_BAD_CAPTURE, WINBIO_FP_TOO_SHORT}},
    {"verify-finger-not-centered", {WINBIO_E_BAD_CAPTURE, WINBIO_FP_TOO_SKEWED}},
    {"verify-remove-and-retry", {WINBIO_E_BAD_CAPTURE, WINBIO_FP_POOR_QUALITY}},
    {"verify-disconnected", {WINBIO_E_DEVICE_FAILURE, std::nullopt}},
    {"verify-unknown-error", {WINBIO_E_DEVICE_FAILURE, std::nullopt}},
}};

const std::array<std::pair<std::string_view, HRESULT>, 21> kErrors = {{
    {"net.reactivated.Fprint.Error.PermissionDenied", E_ACCESSDENIED},
    {"net.reactivated.Fprint.Error.AlreadyInUse", WINBIO_E_DEVICE_BUSY},
    {"net.reactivated.Fprint.Error.ClaimDevice", WINBIO_E_DEVICE_FAILURE},
    {"net.reactivated.Fprint.Error.Internal", WINBIO_E_DEVICE_FAILURE},
    {"net.reactivated.Fprint.Error.NoEnrolledPrints", WINBIO_E_UNKNOWN_ID},
    {"net.reactivated.Fprint.Error.NoSuchDevice", WINBIO_E_INVALID_UNIT},
    {"net.reactivated.Fprint.Error.NoActionInProgress", WINBIO_E_INVALID_DEVICE_STATE},
    {"org.freedesktop.DBus.Error.AccessDenied", E_ACCESSDENIED},
    {"org.freedesktop.DBus.Error.ServiceUnknown", kServiceNotActive},
    {"org.freedesktop.DBus.Error.NameHasNoOwner", kServiceNotActive},
    // What the bus answers for a device object that fprintd does not have.
    {"org.freedesktop.DBus.Error.UnknownObject", WINBIO_E_INVALID_UNIT},
    {"org.freedesktop.DBus.Error.UnknownMethod", WINBIO_E_INVALID_UNIT},
    {"org.freedesktop.DBus.Error.UnknownInterface", WINBIO_E_INVALID_UNIT},
    {"org.freedesktop.DBus.Error.NoReply", kTimeout},
    {"org.freedesktop.DBus.Error.Timeout", kTimeout},
    {"org.freedesktop.DBus.Error.Disconnected", kServerUnavailable},
    {"org.freedesktop.DBus.Error.NoServer", kServerUnavailable},
    // What sd-bus names the errors of a connection that is refused or has broken.
    {"System.Error.ECONNREFUSED", kServerUnavailable},
    {"System.Error.ECONNRESET", kServerUnavailable},
    {"System.Error.ENOTCONN", kServerUnavailable},
    {"System.Error.EPIPE", kServerUnavailable},
}};

}  // namespace

std::optional<VerifyOutcome> OutcomeOfVerifyStatus(std::string_view result) {
  for (const VerifyRow& row : kVerifyResults) {
    if (row.name == result) {
      return row.outcome;
    }
  }
  return std::nullopt;
}

HRESULT ResultOfError(std::string_view errorName) {
  for (const auto& [name, result] : kErrors) {
    if (name == errorName) {
      return result;
    }
  }
  return E_FAIL;
}

WINBIO_BIOMETRIC_SENSOR_SUBTYPE SensorSubTypeOf(std::string_view scanType) {
  if (scanType == "swipe") {
    return WINBIO_FP_SENSOR_SUBTYPE_SWIPE;
  }
  if (scanType == "press") {
    return WINBIO_FP_SENSOR_SUBTYPE_TOUCH;
  }
  return WINBIO_SENSOR_SUBTYPE_UNKNOWN;
}

}  // namespace Biometrics::fprintd
