#include "discovery/UnitText.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace Biometrics::Discovery {

std::optional<std::wstring> ConvertUnitText(Platform& platform, const wchar_t* text) {
  // The schema's array is all the text there is: without a terminator inside it, the conversion
  // would have to read past it.
  if (std::find(text, text + WINBIO_MAX_STRING_LEN, L'\0') == text + WINBIO_MAX_STRING_LEN) {
    return std::nullopt;
  }

  std::array<char, 256> buffer{};
  size_t converted = 0;
  if (platform.wcstombs_s(&converted, buffer.data(), buffer.size(), text, buffer.size()) != 0) {
    return std::nullopt;
  }
  // Reading with -1 stops only at a terminator, so one must be inside the buffer.
  const void* terminator = std::memchr(buffer.data(), '\0', buffer.size());
  if (terminator == nullptr) {
    return std::nullopt;
  }
  // No code page reads a byte as more than one character, so an answer beyond the bytes and their
  // terminator is no size at all: taken at its word it could ask for gigabytes.
  const auto bytes = static_cast<const char*>(terminator) - buffer.data() + 1;

  const int needed = platform.MultiByteToWideChar(CP_ACP, 0, buffer.data(), -1, nullptr, 0);
  if (needed <= 0 || needed > bytes) {
    return std::nullopt;
  }
  std::wstring wide(static_cast<std::size_t>(needed), L'\0');
  const int written =
      platform.MultiByteToWideChar(CP_ACP, 0, buffer.data(), -1, wide.data(), needed);
  if (written <= 0 || written > needed) {
    return std::nullopt;
  }
  // The count includes the terminator, which the text does not keep.
  wide.resize(static_cast<std::size_t>(written) - 1);
  return wide;
}

}  // namespace Biometrics::Discovery
