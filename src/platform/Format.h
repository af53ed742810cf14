// The number forms that every log message uses. Messages are wide text, composed whole.
#pragma once

#include "platform/WinApi.h"

#include <cstdint>
#include <string>

namespace Biometrics::Format {

// Unsigned decimal: session handles, system error codes, counts, thread exit codes.
std::wstring Unsigned(std::uint64_t value);

// Signed decimal: an IdentifyStatus.
std::wstring Signed(std::int32_t value);

// An HRESULT in upper-case hexadecimal without leading zeros and without the "0x", which belongs
// to the message text; a negative value is written as its 32-bit pattern ("80098003").
std::wstring Hex(HRESULT value);

}  // namespace Biometrics::Format
