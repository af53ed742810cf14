// Test-only stand-in for log4cxx (see tests/windows/README.md): never installed, never shipped.
// Text is UTF-8 in std::string, as in a log4cxx built with char as its LogString character.
#pragma once

#include <string>

namespace log4cxx {

using logchar = char;
using LogString = std::basic_string<logchar>;

}  // namespace log4cxx

#define LOG4CXX_STR(text) text  // NOLINT(cppcoreguidelines-macro-usage): log4cxx's API
