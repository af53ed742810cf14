#include "platform/Utf8.h"

#include <cstdint>
#include <type_traits>

namespace Biometrics {

namespace {

constexpr std::uint32_t kReplacement = 0xFFFDU;

bool IsHighSurrogate(std::uint32_t unit) { return unit >= 0xD800U && unit <= 0xDBFFU; }
bool IsLowSurrogate(std::uint32_t unit) { return unit >= 0xDC00U && unit <= 0xDFFFU; }

void Append(std::string& out, std::uint32_t code) {
  const auto byte = [&out](std::uint32_t value) { out.push_back(static_cast<char>(value)); };
  if (code < 0x80U) {
    byte(code);
  } else if (code < 0x800U) {
    byte(0xC0U | (code >> 6U));
    byte(0x80U | (code & 0x3FU));
  } else if (code < 0x10000U) {
    byte(0xE0U | (code >> 12U));
    byte(0x80U | ((code >> 6U) & 0x3FU));
    byte(0x80U | (code & 0x3FU));
  } else {
    byte(0xF0U | (code >> 18U));
    byte(0x80U | ((code >> 12U) & 0x3FU));
    byte(0x80U | ((code >> 6U) & 0x3FU));
    byte(0x80U | (code & 0x3FU));
  }
}

}  // namespace

std::string ToUtf8(std::wstring_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t index = 0; index < text.size(); ++index) {
    // Through the unsigned type of the same width, so that a negative wchar_t cannot widen to a
    // huge value that happens to pass the checks below.
    const auto unit =
        static_cast<std::uint32_t>(static_cast<std::make_unsigned_t<wchar_t>>(text[index]));
    std::uint32_t code = unit;
    if (sizeof(wchar_t) == 2 && IsHighSurrogate(unit) && index + 1 < text.size()) {
      const auto next =
          static_cast<std::uint32_t>(static_cast<std::make_unsigned_t<wchar_t>>(text[index + 1]));
      if (IsLowSurrogate(next)) {
        code = 0x10000U + ((unit - 0xD800U) << 10U) + (next - 0xDC00U);
        ++index;
      }
    }
    if (IsHighSurrogate(code) || IsLowSurrogate(code) || code > 0x10FFFFU) {
      code = kReplacement;
    }
    Append(out, code);
  }
  return out;
}

}  // namespace Biometrics
