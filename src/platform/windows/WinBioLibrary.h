// The run-time binding of the Windows Biometric Framework (winbio.dll). mingw-w64 has no import
// library for it, and binding at run time lets the library load on an edition without the
// framework: every framework call then answers the load error instead.
#pragma once

#include "platform/WinApi.h"

namespace Biometrics::Windows {

class WinBioLibrary {
 public:
  using EnumBiometricUnits = HRESULT(WINAPI*)(WINBIO_BIOMETRIC_TYPE, WINBIO_UNIT_SCHEMA**, SIZE_T*);
  using Free = HRESULT(WINAPI*)(PVOID);
  using OpenSession = HRESULT(WINAPI*)(WINBIO_BIOMETRIC_TYPE, WINBIO_POOL_TYPE,
                                       WINBIO_SESSION_FLAGS, WINBIO_UNIT_ID*, SIZE_T, GUID*,
                                       WINBIO_SESSION_HANDLE*);
  using CloseSession = HRESULT(WINAPI*)(WINBIO_SESSION_HANDLE);
  using EnumEnrollments = HRESULT(WINAPI*)(WINBIO_SESSION_HANDLE, WINBIO_UNIT_ID, WINBIO_IDENTITY*,
                                           WINBIO_BIOMETRIC_SUBTYPE**, SIZE_T*);
  using AcquireFocus = HRESULT(WINAPI*)();
  using Identify = HRESULT(WINAPI*)(WINBIO_SESSION_HANDLE, WINBIO_UNIT_ID*, WINBIO_IDENTITY*,
                                    WINBIO_BIOMETRIC_SUBTYPE*, WINBIO_REJECT_DETAIL*);
  using ReleaseFocus = HRESULT(WINAPI*)();
  using Cancel = HRESULT(WINAPI*)(WINBIO_SESSION_HANDLE);

  // One function of the framework: its address, or null and the system error that explains why
  // (the DLL's load error, or ERROR_PROC_NOT_FOUND for a function the DLL lacks).
  template <typename Function>
  struct Entry {
    Function function = nullptr;
    DWORD error = ERROR_SUCCESS;
  };

  // Loaded on first use, once for the process and thread-safely, from System32 only (never the
  // current or the program's folder: no DLL planting), and never unloaded: a worker thread may
  // still be inside the framework when the process exits. Leaves the caller's last error as it was.
  static const WinBioLibrary& Get();

  Entry<EnumBiometricUnits> enumBiometricUnits;
  Entry<Free> free;
  Entry<OpenSession> openSession;
  Entry<CloseSession> closeSession;
  Entry<EnumEnrollments> enumEnrollments;
  Entry<AcquireFocus> acquireFocus;
  Entry<Identify> identify;
  Entry<ReleaseFocus> releaseFocus;
  Entry<Cancel> cancel;

 private:
  WinBioLibrary();
};

}  // namespace Biometrics::Windows
