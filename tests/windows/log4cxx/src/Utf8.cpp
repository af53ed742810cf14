#include "Utf8.h"

#include <cstdint>
#include <type_traits>

namespace log4cxx::standin {
namespace {

// std::wstring_convert is deprecated and the C library's conversions follow the locale, so the
// few lines of UTF-8 encoding are written out here.
void Append(std::uint32_t code, LogString& out) {
  if (code < 0x80U) {
    out += static_cast<char>(code);
  } else if (code < 0x800U) {
    out += static_cast<char>(0xC0U | (code >> 6U));
    out += static_cast<char>(0x80U | (code & 0x3FU));
  } else if (code < 0x10000U) {
    out += static_cast<char>(0xE0U | (code >> 12U));
    out += static_cast<char>(0x80U | ((code >> 6U) & 0x3FU));
    out += static_cast<char>(0x80U | (code & 0x3FU));
  } else {
    out += static_cast<char>(0xF0U | (code >> 18U));
    out += static_cast<char>(0x80U | ((code >> 12U) & 0x3FU));
    out += static_cast<char>(0x80U | ((code >> 6U) & 0x3FU));
    out += static_cast<char>(0x80U | (code & 0x3FU));
  }
}

bool IsHighSurrogate(std::uint32_t unit) { return unit >= 0xD800U && unit <= 0xDBFFU; }
bool IsLowSurrogate(std::uint32_t unit) { return unit >= 0xDC00U && unit <= 0xDFFFU; }

}  // namespace

LogString ToUtf8(const std::wstring& text) {
  LogString out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto code = static_cast<std::uint32_t>(static_cast<std::make_unsigned_t<wchar_t>>(text[i]));
    if constexpr (sizeof(wchar_t) == 2) {
      if (IsHighSurrogate(code) && i + 1 < text.size()) {
        const auto next =
            static_cast<std::uint32_t>(static_cast<std::make_unsigned_t<wchar_t>>(text[i + 1]));
        if (IsLowSurrogate(next)) {
          code = 0x10000U + ((code - 0xD800U) << 10U) + (next - 0xDC00U);
          ++i;
        }
      }
    }
    if (IsHighSurrogate(code) || IsLowSurrogate(code) || code > 0x10FFFFU) {
      out += '?';
    } else {
      Append(code, out);
    }
  }
  return out;
}

}  // namespace log4cxx::standin
