// Wide text as UTF-8, whatever the locale, as log4cxx with a char LogString gives it.
#pragma once

#include <log4cxx/logstring.h>

#include <string>

namespace log4cxx::standin {

// UTF-16 where wchar_t has 16 bits, UTF-32 otherwise. An unpaired surrogate or a value beyond
// U+10FFFF becomes '?'.
LogString ToUtf8(const std::wstring& text);

}  // namespace log4cxx::standin
