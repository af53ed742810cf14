#include <biometrics/CBiometricUnit.h>

#include "discovery/UnitText.h"
#include "platform/Platform.h"

#include <optional>
#include <string>

namespace Biometrics {

namespace {

const wchar_t* const kUnknown = L"unknown";

std::wstring TextOrUnknown(const wchar_t* text) {
  return Discovery::ConvertUnitText(Platform::Current(), text).value_or(kUnknown);
}

}  // namespace

CBiometricUnit::CBiometricUnit(BioFactorTypes factorType)
    : mFactorType(factorType),
      mSecureProc(false),
      mSecureCaputre(false),
      mManufacturer(kUnknown),
      mModel(kUnknown),
      mEnrolled(false),
      mEnabled(false) {}

// Reads the schema where it lies: each text is copied out by its conversion, so nothing of the
// record points into the caller's schema, and the schema itself is not copied.
CBiometricUnit::CBiometricUnit(const WINBIO_UNIT_SCHEMA& schema)
    : mFactorType(UNKNOWN_FACTOR),
      mSecureProc((schema.Capabilities & kCapabilitySecureProcessing) != 0),
      mSecureCaputre((schema.Capabilities & kCapabilitySecureCapture) != 0),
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
// code page. Only the constructor sets the texts, while they would still read "unknown", so each is
// built once: the converted text, or "unknown" when it does not convert.
void CBiometricUnit::setManufacturer(const wchar_t* manufacturer) {
  mManufacturer = TextOrUnknown(manufacturer);
}

void CBiometricUnit::setModel(const wchar_t* model) { mModel = TextOrUnknown(model); }

}  // namespace Biometrics
