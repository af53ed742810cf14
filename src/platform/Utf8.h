// Wide text as UTF-8, for what leaves the library as bytes: reports and scenario files.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace Biometrics {

// Reads `text` as UTF-16 where wchar_t is 16-bit (Windows) and as UTF-32 elsewhere. A unit that
// names no character (a lone surrogate, a value past U+10FFFF) becomes U+FFFD.
std::string ToUtf8(std::wstring_view text);

// Strict UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF) as wide text, in the
// same forms; nullopt for anything else.
std::optional<std::wstring> FromUtf8(std::string_view text);

}  // namespace Biometrics
