// The C library's text conversion and the code-page reading, as the seam promises them, for the
// backends that answer them from this process's C library (the simulated machine and Linux).
#pragma once

#include "platform/WinApi.h"

#include <cstddef>

namespace Biometrics::detail {

// Platform::wcstombs_s under the C library's current locale, with its contract: ERANGE or
// EILSEQ leave an empty string, EINVAL for a missing buffer or text. Stores the bytes written
// with the terminator in *pReturnValue (0 on failure) when it is not null.
errno_t WideToMultiByte(size_t* pReturnValue, char* mbstr, size_t sizeInWords, const wchar_t* wcstr,
                        size_t count);

// Platform::MultiByteToWideChar for CP_ACP, read as the C library's current locale. On failure
// returns 0 and stores the reason in *lastError.
int MultiByteToWide(UINT CodePage, DWORD dwFlags, const char* lpMultiByteStr, int cbMultiByte,
                    wchar_t* lpWideCharStr, int cchWideChar, DWORD* lastError);

}  // namespace Biometrics::detail
