#pragma once

#include <cstdint>

namespace Biometrics {

// The outcome of one identification. Success says only that the framework identified the finger,
// not whose it was.
enum IdentifyStatus : std::int32_t {
  F_SUCCESS = 0,      // the framework identified the finger
  F_TIMEOUT = -1,     // nothing within 60 000 ms; the identification was cancelled
  F_INTERNAL = -2,    // the session, the worker, the wait or the focus failed, or another error
  F_RETRY = -3,       // the sensor could not read the finger: touch again
  F_UNKNOWN_ID = -4,  // the finger belongs to nobody enrolled
  F_CANCELED = -5,    // the identification was cancelled
};

// The enumerator's name, such as "F_SUCCESS"; "unknown" for a value that is none of them.
constexpr const char* IdentifyStatusName(IdentifyStatus status) noexcept {
  switch (status) {
    case F_SUCCESS:
      return "F_SUCCESS";
    case F_TIMEOUT:
      return "F_TIMEOUT";
    case F_INTERNAL:
      return "F_INTERNAL";
    case F_RETRY:
      return "F_RETRY";
    case F_UNKNOWN_ID:
      return "F_UNKNOWN_ID";
    case F_CANCELED:
      return "F_CANCELED";
  }
  return "unknown";
}

}  // namespace Biometrics
