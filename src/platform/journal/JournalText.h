// How the journal prints the values that pass through platform calls.
#pragma once

#include <biometrics/platform/WinBio.h>

#include <string>

namespace Biometrics::sim::detail {

std::string HResultText(HRESULT value);                     // "0x80098003", "0x0"
std::string HandleText(HANDLE handle);                      // "null" or "handle:N"
std::string IdentityText(const WINBIO_IDENTITY* identity);  // "identity(type=3,sid=S-1-...)"

}  // namespace Biometrics::sim::detail
