// Test-only: included before every source by the SDK check (scripts/sdk-check.sh), so that the
// mingw-w64 build sees what a build on the Windows SDK would: its <winbio.h> (the <winbio.h> beside
// this file, which the library's headers then take for the SDK's), and <windows.h>'s min and max,
// which the SDK defines as function-like macros in C++ unless NOMINMAX and mingw-w64 does not.

// Read before any header: mingw-w64's C++ library defines NOMINMAX itself, MSVC's does not, so
// only what the build's command line says counts. (A source that defined NOMINMAX itself before
// <windows.h> would get the macros here and fail loudly; none does.)
#ifndef NOMINMAX
#define BIOMETRICS_SDK_CHECK_MINMAX 1
#endif

// MSVC's standard library is written to survive the macros (it writes (max)()); libstdc++ is not,
// so it is read whole before they exist and its later includes find their guards.
#include <bits/stdc++.h>

#include <windows.h>

#ifdef BIOMETRICS_SDK_CHECK_MINMAX
#ifndef max
#define max(a, b) (((a) > (b)) ? (a) : (b))
#endif
#ifndef min
#define min(a, b) (((a) < (b)) ? (a) : (b))
#endif
#endif

#include <winbio.h>
