#include "discovery/UnitText.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace Biometrics::Discovery {

namespace {
constexpr std::size_t kNarrowBytes = 256;
// No code page reads a byte as more than one character: room for a character per byte and a
// terminator holds any text the narrow buffer can, so one call reads it, without asking its
// length first.
constexpr std::size_t kWideCharacters = kNarrowBytes + 1;
}  // namespace

std::optional<std::wstring> ConvertUnitText(Platform& platform, const wchar_t* text) {
  // The schema's array is all the text there is: without a terminator inside it, the conversion
  // would have to read past it.
  if (std::find(text, text + WINBIO_MAX_STRING_LEN, L'\0') == text + WINBIO_MAX_STRING_LEN) {
    return std::nullopt;
  }

  std::array<char, kNarrowBytes> buffer{};
  size_t converted = 0;
  if (platform.wcstombs_s(&converted, buffer.data(), buffer.size(), text, buffer.size()) != 0) {
    return std::nullopt;
  }
  // Reading with -1 stops only at a terminator, so one must be inside the buffer.
  const void* terminator = std::memchr(buffer.data(), '\0', buffer.size());
  if (terminator == nullptr) {
    return std::nullopt;
  }
  const auto bytes = static_cast<const char*>(terminator) - buffer.data() + 1;

  // Only an answer of at most `bytes` characters is taken, so only those are zeroed: where the
  // platform answers without writing, they read as nothing rather than as garbage.
  std::array<wchar_t, kWideCharacters> wide;  // NOLINT(cppcoreguidelines-pro-type-member-init)
  std::fill_n(wide.begin(), bytes, L'\0');
  const int written = platform.MultiByteToWideChar(CP_ACP, 0, buffer.data(), -1, wide.data(),
                                                   static_cast<int>(wide.size()));
  // An answer beyond the bytes and their terminator is none that a code page gives.
  if (written <= 0 || written > bytes) {
    return std::nullopt;
  }
  // The count includes the terminator, which the text does not keep.
  return std::wstring(wide.data(), static_cast<std::size_t>(written) - 1);
}

}  // namespace Biometrics::Discovery
