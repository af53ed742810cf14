#include "platform/Utf8.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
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

std::optional<std::wstring> FromUtf8(std::string_view text) {
  std::wstring wide;
  std::size_t index = 0;
  while (index < text.size()) {
    const auto lead = static_cast<unsigned char>(text[index]);
    std::size_t length = 0;
    std::uint32_t code = 0;
    std::uint32_t smallest = 0;
    if (lead < 0x80U) {
      length = 1;
      code = lead;
    } else if ((lead & 0xE0U) == 0xC0U) {
      length = 2;
      code = lead & 0x1FU;
      smallest = 0x80;
    } else if ((lead & 0xF0U) == 0xE0U) {
      length = 3;
      code = lead & 0x0FU;
      smallest = 0x800;
    } else if ((lead & 0xF8U) == 0xF0U) {
      length = 4;
      code = lead & 0x07U;
      smallest = 0x10000;
    } else {
      return std::nullopt;
    }
    if (text.size() - index < length) {
      return std::nullopt;
    }
    for (std::size_t next = 1; next < length; ++next) {
      const auto byte = static_cast<unsigned char>(text[index + next]);
      if ((byte & 0xC0U) != 0x80U) {
        return std::nullopt;
      }
      code = (code << 6U) | (byte & 0x3FU);
    }
    if (code < smallest || code > 0x10FFFFU || (code >= 0xD800U && code <= 0xDFFFU)) {
      return std::nullopt;
    }
    if (sizeof(wchar_t) == 2 && code > 0xFFFFU) {
      // Windows keeps wide text in UTF-16: a character past the first plane takes two units.
      const std::uint32_t offset = code - 0x10000U;
      wide.push_back(static_cast<wchar_t>(0xD800U + (offset >> 10U)));
      wide.push_back(static_cast<wchar_t>(0xDC00U + (offset & 0x3FFU)));
    } else {
      wide.push_back(static_cast<wchar_t>(code));
    }
    index += length;
  }
  return wide;
}

}  // namespace Biometrics
