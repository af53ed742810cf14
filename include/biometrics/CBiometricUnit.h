#pragma once

#include <biometrics/BioFactorTypes.h>
#include <biometrics/Export.h>
#include <biometrics/platform/WinBio.h>

#include <string>

#include <biometrics/StdMembersBegin.h>

namespace Biometrics {

// The bits of a unit schema's Capabilities that the record reads.
inline constexpr WINBIO_CAPABILITIES kCapabilitySecureProcessing = 0x10000;  // bit 16
inline constexpr WINBIO_CAPABILITIES kCapabilitySecureCapture = 0x20000;     // bit 17

// One biometric unit as the host sees it: its factor, whether the console user has enrollments
// on it, whether it counts as secure, and whether it is enabled. Holds no platform resource.
class BIOMETRICS_EXPORT CBiometricUnit {
 public:
  // A record for a factor alone: not secure, not enabled, not enrolled.
  explicit CBiometricUnit(BioFactorTypes factorType);
  // A record from the framework's description of a unit: enabled, not enrolled. The record keeps
  // nothing that points into `schema`, which may go away as soon as the constructor returns.
  explicit CBiometricUnit(const WINBIO_UNIT_SCHEMA& schema);

  void setEnrolled(bool flag);
  [[nodiscard]] bool isEnrolled() const;
  // Secure processing (kCapabilitySecureProcessing), and the manufacturer is exactly "Synaptics".
  [[nodiscard]] bool isSecure() const;
  [[nodiscard]] bool isEnabled() const;
  // Always empty.
  [[nodiscard]] std::wstring toString() const;
  [[nodiscard]] BioFactorTypes getFactorType() const;
  // The host's explicit disposal: the record holds nothing to release, so this does nothing.
  void Dispose();

 private:
  [[nodiscard]] const std::wstring& getManufacturer() const;
  [[nodiscard]] const std::wstring& getModel() const;
  void setFactorType(WINBIO_BIOMETRIC_TYPE type);
  void setManufacturer(const wchar_t* manufacturer);
  void setModel(const wchar_t* model);

  BioFactorTypes mFactorType;
  bool mSecureProc;
  [[maybe_unused]] bool mSecureCaputre;  // kept from the schema, read by no operation
  std::wstring mManufacturer;
  std::wstring mModel;
  bool mEnrolled;
  bool mEnabled;
};

}  // namespace Biometrics

#include <biometrics/StdMembersEnd.h>
