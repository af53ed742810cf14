#include <biometrics/CBiometricUnit.h>

#include "discovery/UnitText.h"
#include "platform/Platform.h"

#include <utility>

namespace Biometrics {

namespace {

const wchar_t* const kUnknown = L"unknown";

}  // namespace

CBiometricUnit::CBiometricUnit(BioFactorTypes factorType)
    : mFactorType(factorType),
      mSecureProc(false),
      mSecureCaputre(false),
      mManufacturer(kUnknown),
      mModel(kUnknown),
      mEnrolled(false),
      mEnabled(false) {}

CBiometricUnit::CBiometricUnit(WINBIO_UNIT_SCHEMA schema)
    : mFactorType(UNKNOWN_FACTOR),
      mSecureProc((schema.Capabilities & kCapabilitySecureProcessing) != 0),
      mSecureCaputre((schema.Capabilities & kCapabilitySecureCapture) != 0),
      mManufacturer(kUnknown),
      mModel(kUnknown),
      mEnrolled(false),
      mEnabled(true) {
  setManufacturer(schema.Manufacturer);
  setModel(schema.Model);
  setFactorType(schema.BiometricFactor);
}

void CBiometricUnit::setEnrolled(bool flag) { mEnrolled = flag; }

bool CBiometricUnit::isEnrolled() const { return mEnrolled; }

bool CBiometricUnit::isSecure() const { return mSecureProc && mManufacturer == L"Synaptics"; }

bool CBiometricUnit::isEnabled() const { return mEnabled; }

// A member of the public contract, though no record has anything to say.
// NOLINTNEXTLINE(readability-convert-member-functions-to-static)
std::wstring CBiometricUnit::toString() const { return {}; }

BioFactorTypes CBiometricUnit::getFactorType() const { return mFactorType; }

void CBiometricUnit::Dispose() {}

const std::wstring& CBiometricUnit::getManufacturer() const { return mManufacturer; }

const std::wstring& CBiometricUnit::getModel() const { return mModel; }

void CBiometricUnit::setFactorType(WINBIO_BIOMETRIC_TYPE type) {
  // Compared whole: a value that combines factors names none of them.
  switch (type) {
    case WINBIO_TYPE_FACIAL_FEATURES:
      mFactorType = FACE;
      break;
    case WINBIO_TYPE_VOICE:
      mFactorType = VOICE;
      break;
    case WINBIO_TYPE_FINGERPRINT:
      mFactorType = FINGERPRINT;
      break;
    case WINBIO_TYPE_IRIS:
      mFactorType = IRIS;
      break;
    default:
      mFactorType = UNKNOWN_FACTOR;
      break;
  }
}

// The record makes no framework call: the platform serves only the C library's conversion and the
// code page. A text that does not convert leaves the member as it was.
void CBiometricUnit::setManufacturer(const wchar_t* manufacturer) {
  if (std::optional<std::wstring> text =
          Discovery::ConvertUnitText(Platform::Current(), manufacturer)) {
    mManufacturer = std::move(*text);
  }
}

void CBiometricUnit::setModel(const wchar_t* model) {
  if (std::optional<std::wstring> text = Discovery::ConvertUnitText(Platform::Current(), model)) {
    mModel = std::move(*text);
  }
}

}  // namespace Biometrics
