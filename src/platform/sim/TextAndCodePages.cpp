// The C library's text conversion and the code-page reading: the process's own C library, under
// the machine's fault table and journal.
#include "platform/CText.h"
#include "platform/sim/CallSupport.h"
#include "platform/sim/SimPlatform.h"

#include <optional>

namespace Biometrics::sim::detail {

errno_t SimPlatform::wcstombs_s(size_t* pReturnValue, char* mbstr, size_t sizeInWords,
                                const wchar_t* wcstr, size_t count) {
  Lock lock(mMutex);
  const std::optional<Fault> fault = NextFault(lock, PlatformCall::wcstombs_s);
  errno_t result = 0;
  if (fault) {
    result = AsInt32(fault->result);
    tLastError = fault->lastError;
  } else {
    result = Biometrics::detail::WideToMultiByte(pReturnValue, mbstr, sizeInWords, wcstr, count);
  }
  Record(entry::wcstombs_s(pReturnValue, mbstr, sizeInWords, wcstr, count, result));
  return result;
}

int SimPlatform::MultiByteToWideChar(UINT CodePage, DWORD dwFlags, const char* lpMultiByteStr,
                                     int cbMultiByte, wchar_t* lpWideCharStr, int cchWideChar) {
  Lock lock(mMutex);
  const std::optional<Fault> fault = NextFault(lock, PlatformCall::MultiByteToWideChar);
  int result = 0;
  if (fault) {
    result = AsInt32(fault->result);
    tLastError = fault->lastError;
  } else {
    DWORD lastError = ERROR_SUCCESS;
    result = Biometrics::detail::MultiByteToWide(CodePage, dwFlags, lpMultiByteStr, cbMultiByte,
                                                 lpWideCharStr, cchWideChar, &lastError);
    if (result == 0) {
      tLastError = lastError;
    }
  }
  Record(entry::MultiByteToWideChar(CodePage, dwFlags, lpMultiByteStr, cbMultiByte, lpWideCharStr,
                                    cchWideChar, result));
  return result;
}

}  // namespace Biometrics::sim::detail
