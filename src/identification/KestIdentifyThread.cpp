#include "identification/KestIdentifyThread.h"

#include "platform/Format.h"

#include <biometrics/IdentifyStatus.h>

#include <log4cxx/logger.h>

#include <cstring>
#include <memory>
#include <string>

namespace Biometrics {

DWORD WINAPI KestIdentifyThread(LPVOID lpParameter) {
  const std::unique_ptr<IdentifyThreadArgument> argument(
      static_cast<IdentifyThreadArgument*>(lpParameter));
  // The worker's own logger, not the controller's: the controller may be gone by the time it logs.
  const log4cxx::LoggerPtr log = log4cxx::Logger::getLogger("IdentifyFinger");
  IdentifyStatus status = F_SUCCESS;
  IdentifyThreadData data;  // NOLINT(cppcoreguidelines-pro-type-member-init): zero-filled next
  std::memset(&data, 0, sizeof(data));
  data.sessionHandle = argument->sessionHandle;
  Platform& platform = *argument->platform;

  // Only an outright refusal stops us; any other focus failure still lets the identify run.
  if (platform.WinBioAcquireFocus() == E_ACCESSDENIED) {
    log->error(std::wstring(L"Biometrics::KestIdentifyThread WinBioAcquireFocus: Access Denied "));
    return static_cast<DWORD>(F_INTERNAL);
  }

  log->debug(std::wstring(L"Biometrics::KestIdentifyThread") +
             L" WinBioIdentify: Session Handle: " + Format::Unsigned(data.sessionHandle));

  const HRESULT identified = platform.WinBioIdentify(
      data.sessionHandle, &data.unitId, &data.identity, &data.subFactor, &data.rejectDetail);
  if (identified >= 0) {
    log->debug(std::wstring(L"Biometrics::KestIdentifyThread WinBioIdentify: match success "));
  } else if (identified == WINBIO_E_UNKNOWN_ID) {
    status = F_UNKNOWN_ID;
    log->debug(std::wstring(L"Biometrics::KestIdentifyThread") + L" WinBioIdentify: " +
               L"Match FAILED: WINBIO_E_UNKNOWN_ID hres = " + L"0x" + Format::Hex(identified) +
               L"\n");
  } else if (identified == WINBIO_E_BAD_CAPTURE) {
    status = F_RETRY;
    log->debug(std::wstring(L"Biometrics::KestIdentifyThread") + L" WinBioIdentify: " +
               L"Match FAILED: WINBIO_E_BAD_CAPTURE hres = " + L"0x" + Format::Hex(identified) +
               L"\n");
  } else if (identified == WINBIO_E_CANCELED) {
    status = F_CANCELED;
    log->debug(std::wstring(L"Biometrics::KestIdentifyThread") + L" WinBioIdentify: " +
               L"Match Canceled: WINBIO_E_CANCELED" + L" Session Handle: " +
               Format::Unsigned(data.sessionHandle) + L" hres = " + L"0x" +
               Format::Hex(identified) + L"\n");
  } else {
    status = F_INTERNAL;
    log->debug(std::wstring(L"Biometrics::KestIdentifyThread") + L" WinBioIdentify: " +
               L"match FAILED: hres = " + L"0x" + Format::Hex(identified) + L"\n");
  }

  // Released whatever the focus request answered: a failed request may still have taken it.
  platform.WinBioReleaseFocus();
  return static_cast<DWORD>(status);
}

}  // namespace Biometrics
