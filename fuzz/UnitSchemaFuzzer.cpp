// Any unit schema that the framework could hand out, made from raw bytes, becomes a CBiometricUnit
// without a crash, a hang or a read past its arrays: texts with and without terminators, every
// factor and capability value, under the C locale and a UTF-8 one. The record keeps the rules it
// documents, whatever the bytes.
//
// Input: one byte whose lowest bit picks the locale (0: "C", 1: "C.UTF-8"), then the schema's bytes
// in its layout; a short input leaves the rest zero.
#include <biometrics/CBiometricUnit.h>
#include <biometrics/sim/Machine.h>

#include <algorithm>
#include <clocale>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace {

using Biometrics::WINBIO_BIOMETRIC_TYPE;
using Biometrics::WINBIO_MAX_STRING_LEN;
using Biometrics::WINBIO_TYPE_FACIAL_FEATURES;
using Biometrics::WINBIO_TYPE_FINGERPRINT;
using Biometrics::WINBIO_TYPE_IRIS;
using Biometrics::WINBIO_TYPE_VOICE;
using Biometrics::WINBIO_UNIT_SCHEMA;

// The record's text conversion is answered by a machine of its own, with no journal: the fuzzer
// converts millions of texts.
void InstallMachine() {
  static Biometrics::sim::Machine machine = [] {
    Biometrics::sim::Machine made;
    made.SetJournalCapacity(0);
    return made;
  }();
  static const Biometrics::sim::MachineScope scope(machine);
}

Biometrics::BioFactorTypes FactorOf(WINBIO_BIOMETRIC_TYPE type) {
  switch (type) {
    case WINBIO_TYPE_FACIAL_FEATURES:
      return Biometrics::FACE;
    case WINBIO_TYPE_VOICE:
      return Biometrics::VOICE;
    case WINBIO_TYPE_FINGERPRINT:
      return Biometrics::FINGERPRINT;
    case WINBIO_TYPE_IRIS:
      return Biometrics::IRIS;
    default:
      return Biometrics::UNKNOWN_FACTOR;
  }
}

// "Synaptics", terminated inside the array: the one manufacturer that makes a unit secure.
bool NamesSynaptics(const wchar_t (&text)[WINBIO_MAX_STRING_LEN]) {
  const wchar_t* end = std::find(std::begin(text), std::end(text), L'\0');
  return end != std::end(text) && std::wstring(std::begin(text), end) == L"Synaptics";
}

void Check(bool rule) {
  if (!rule) {
    __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) {
    return 0;
  }
  InstallMachine();
  // The fuzzer runs one input at a time, on one thread.
  std::setlocale(LC_CTYPE, (data[0] & 1U) != 0 ? "C.UTF-8" : "C");  // NOLINT(concurrency-mt-unsafe)
  WINBIO_UNIT_SCHEMA schema;
  std::memset(&schema, 0, sizeof schema);
  std::memcpy(&schema, data + 1, std::min(size - 1, sizeof schema));

  const Biometrics::CBiometricUnit unit(schema);
  Check(unit.isEnabled());
  Check(!unit.isEnrolled());
  Check(unit.toString().empty());
  Check(unit.getFactorType() == FactorOf(schema.BiometricFactor));
  Check(unit.isSecure() ==
        ((schema.Capabilities & 0x10000U) != 0 && NamesSynaptics(schema.Manufacturer)));

  // A copy is the same record, and stays so when the original changes.
  Biometrics::CBiometricUnit copy = unit;
  copy.setEnrolled(true);
  Check(copy.isEnrolled() && !unit.isEnrolled());
  Check(copy.isSecure() == unit.isSecure() && copy.getFactorType() == unit.getFactorType());
  return 0;
}
