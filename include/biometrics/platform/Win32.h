// The platform's base types that the public headers name. On Windows they are the platform's own,
// from <windows.h>, and named in Biometrics as well; elsewhere they are declared in Biometrics
// only, with the platform's widths and signedness, so that a host's own Win32-like names (X11's
// BOOL, say) never meet them. No constant is declared here: hosts often hold TRUE, S_OK and the
// like as macros.
#pragma once

#ifdef _WIN32
#include <windows.h>

namespace Biometrics {
using ::DWORD;
using ::GUID;
using ::HRESULT;
using ::SIZE_T;
using ::UCHAR;
using ::ULONG;
using ::ULONG32;
}  // namespace Biometrics

#else

#include <cstddef>
#include <cstdint>

namespace Biometrics {

// Windows' ULONG, DWORD and HRESULT are 32-bit long, and long is 64-bit here: the widths are the
// platform's, the C++ types of the three cannot be. The Windows builds check the types themselves.
using UCHAR = std::uint8_t;
using DWORD = std::uint32_t;
using ULONG = std::uint32_t;
using ULONG32 = std::uint32_t;
using HRESULT = std::int32_t;
using SIZE_T = std::size_t;

struct GUID {
  std::uint32_t Data1;
  std::uint16_t Data2;
  std::uint16_t Data3;
  std::uint8_t Data4[8];
};

}  // namespace Biometrics

#endif  // _WIN32
