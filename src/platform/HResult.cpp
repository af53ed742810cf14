#include "platform/HResult.h"

namespace Biometrics {

HRESULT(HRESULT_FROM_WIN32)(DWORD x) {
  if (static_cast<HRESULT>(x) <= 0) {
    return static_cast<HRESULT>(x);
  }
  return static_cast<HRESULT>((x & 0x0000FFFFU) | 0x80070000U);
}

}  // namespace Biometrics
