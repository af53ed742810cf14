// Security identifiers in their two forms: the text that people write ("S-1-5-21-1-2-3-1001")
// and the binary layout that the platform's token and identity records carry.
#pragma once

#include <biometrics/platform/Win32.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Biometrics::sim::detail {

using SidBytes = std::vector<BYTE>;

// The binary form of "S-1-<authority>-<sub>...": revision 1, the sub-authority count, the
// authority as 6 big-endian bytes, then each sub-authority as 4 little-endian bytes. Accepts 1 to
// 15 sub-authorities of 32 bits and an authority of up to 48 bits, all in decimal. Throws
// std::invalid_argument for any other text.
SidBytes ParseSid(std::string_view text);

// The length of the binary SID at `sid` (8 + 4 per sub-authority), reading only its first two
// bytes; nullopt when they do not start a valid SID (revision 1, at most 15 sub-authorities).
std::optional<std::size_t> SidLength(const void* sid);

// The text form of a valid binary SID of SidLength(sid) bytes.
std::string SidText(const void* sid);

}  // namespace Biometrics::sim::detail
