#pragma once

#include <biometrics/CBiometricUnit.h>
#include <biometrics/Export.h>
#include <biometrics/platform/WinBio.h>

#include <log4cxx/logger.h>

#include <vector>

#include <biometrics/StdMembersBegin.h>

namespace Biometrics {

// Discovers the machine's fingerprint units. Holds nothing but its logger between calls, so
// several threads may call GetFingerPrintUnits at once, on one object or on several.
class BIOMETRICS_EXPORT Varnik {
 public:
  // Obtains the logger "Biometrics"; makes no framework call and logs nothing.
  Varnik();
  ~Varnik();
  // The logger is never replaced nor lost: a copy, and a move too, shares it, so that the object
  // moved from stays as usable as before.
  Varnik(const Varnik&) = default;
  Varnik& operator=(const Varnik&) = default;
  Varnik(Varnik&& other) noexcept;
  Varnik& operator=(Varnik&& other) noexcept;

  // The fingerprint units in the framework's order, each marked enrolled when the console user
  // has enrollments on it. Empty when there are none or the framework fails (see the log).
  // The host owns the list and its records.
  std::vector<CBiometricUnit> GetFingerPrintUnits();

  // The host's explicit disposal: there is nothing to release, so this does nothing.
  void Dispose();

 private:
  // The enumeration checks each unit through UnitHasEnrollments, which looks the console user up
  // through GetCurrentUserIdentity.
  HRESULT EnumerateFingerprintUnits(std::vector<CBiometricUnit>& units);
  bool UnitHasEnrollments(WINBIO_UNIT_ID unitId);
  HRESULT GetCurrentUserIdentity(WINBIO_IDENTITY* Identity);

  log4cxx::LoggerPtr mLog;
};

}  // namespace Biometrics

#include <biometrics/StdMembersEnd.h>
