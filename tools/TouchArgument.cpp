#include "TouchArgument.h"

#include <biometrics/sim/Fingers.h>

#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>

namespace Biometrics::Cli {
namespace {

constexpr std::string_view kMarkers = ":@#+";
constexpr std::string_view kOrder =
    "the parts go in the order finger:SID@UNIT#SUBFACTOR+MS, each at most once";

[[noreturn]] void Reject(std::string_view text, const std::string& problem) {
  throw std::invalid_argument("\"" + std::string(text) + "\": " + problem);
}

// Plain decimal digits only: for an unsigned value from_chars takes no sign, blank or prefix.
std::optional<std::uint64_t> ParseDecimal(std::string_view text, std::uint64_t maximum) {
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value > maximum) {
    return std::nullopt;
  }
  return value;
}

}  // namespace

sim::Touch ParseTouchArgument(std::string_view text) {
  const std::size_t kindEnd = text.find_first_of(kMarkers);
  const std::string_view kind = text.substr(0, kindEnd);
  sim::Touch touch;
  if (kind == "finger") {
    touch.kind = sim::TouchKind::Finger;
  } else if (kind == "bad_capture") {
    touch.kind = sim::TouchKind::BadCapture;
  } else if (kind == "unknown_finger") {
    touch.kind = sim::TouchKind::UnknownFinger;
  } else if (kind.empty()) {
    Reject(text, "expected a touch kind first: finger, bad_capture or unknown_finger");
  } else {
    Reject(text, "unknown touch kind \"" + std::string(kind) +
                     "\"; expected finger, bad_capture or unknown_finger");
  }

  // Each part runs from its marker to the next marker; a marker that does not come after the
  // previous one in kMarkers is out of order or repeated.
  std::size_t position = kindEnd;
  std::size_t lastMarker = 0;
  bool first = true;
  while (position != std::string_view::npos) {
    const char marker = text[position];
    const std::size_t markerRank = kMarkers.find(marker);
    if (!first && markerRank <= lastMarker) {
      Reject(text, "unexpected \"" + std::string(1, marker) + "\": " + std::string(kOrder));
    }
    if (touch.kind != sim::TouchKind::Finger && marker != '+') {
      Reject(text,
             std::string(kind) + R"( takes only "+MS", not ")" + std::string(1, marker) + "\"");
    }
    first = false;
    lastMarker = markerRank;
    const std::size_t end = text.find_first_of(kMarkers, position + 1);
    const std::string_view value = text.substr(
        position + 1, end == std::string_view::npos ? std::string_view::npos : end - position - 1);
    switch (marker) {
      case ':':
        if (!sim::IsSid(value)) {
          Reject(text, R"(expected a SID such as "S-1-5-21-1-2-3-1001" after ":")");
        }
        touch.user = std::string(value);
        break;
      case '@': {
        const auto unit = ParseDecimal(value, (std::numeric_limits<WINBIO_UNIT_ID>::max)());
        if (!unit || *unit == 0) {
          Reject(text, "expected a unit id (a decimal number from 1 to 4294967295) after \"@\"");
        }
        touch.unitId = static_cast<WINBIO_UNIT_ID>(*unit);
        break;
      }
      case '#': {
        if (const auto finger = sim::SubFactorOfFinger(value)) {
          touch.subFactor = *finger;
          break;
        }
        const auto subFactor =
            ParseDecimal(value, (std::numeric_limits<WINBIO_BIOMETRIC_SUBTYPE>::max)());
        if (!subFactor) {
          Reject(text,
                 "expected a sub-factor (a decimal number from 0 to 255) or a finger's name (" +
                     sim::FingerNames() + ") after \"#\"");
        }
        touch.subFactor = static_cast<WINBIO_BIOMETRIC_SUBTYPE>(*subFactor);
        break;
      }
      default: {
        const auto after = ParseDecimal(value, (std::numeric_limits<std::uint32_t>::max)());
        if (!after) {
          Reject(text, "expected milliseconds (a decimal number from 0 to 4294967295) after \"+\"");
        }
        touch.after = std::chrono::milliseconds(static_cast<std::int64_t>(*after));
        break;
      }
    }
    position = end;
  }
  return touch;
}

}  // namespace Biometrics::Cli
