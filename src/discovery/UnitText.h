// A unit schema's manufacturer or model text, as the record keeps it.
#pragma once

#include "platform/Platform.h"

#include <optional>
#include <string>

namespace Biometrics::Discovery {

// Converts `text`, a schema array of at most WINBIO_MAX_STRING_LEN wide characters, with the
// platform's wcstombs_s into 256 bytes and reads those back in the ANSI code page, in one call.
// Returns the text read, or nullopt when the array holds no terminator, the conversion fails (a
// character the locale cannot represent, a text that with its terminator needs more than 256 bytes)
// or the code page cannot read it or answers more characters than there are bytes. Never reads
// `text` past its array. Calls only the platform's C library conversion and code-page reading; any
// thread may call it.
std::optional<std::wstring> ConvertUnitText(Platform& platform, const wchar_t* text);

}  // namespace Biometrics::Discovery
