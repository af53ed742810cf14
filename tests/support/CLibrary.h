// What the C library's "C" locale does past ASCII. The simulated machine converts text through the
// C library, as the real platform does, so rows with such characters expect what the C library
// they run on does: glibc's "C" locale represents nothing past ASCII, while the Windows C
// runtime's reads and writes the bytes 0x80 to 0xFF as U+0080 to U+00FF.
#pragma once

#include <climits>
#include <cwchar>

namespace Biometrics::testing {

// Asked in the locale the tests run in, the "C" locale, which nothing in the suite leaves set.
inline bool CLocaleIsLatin1() {
  std::mbstate_t state{};
  char bytes[MB_LEN_MAX] = {};
  // NOLINTNEXTLINE(concurrency-mt-unsafe): with a state of its own
  return std::wcrtomb(bytes, L'\u00e9', &state) == 1 &&
         static_cast<unsigned char>(bytes[0]) == 0xE9U;
}

}  // namespace Biometrics::testing
