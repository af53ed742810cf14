#include "platform/sim/MachineBuilders.h"

namespace Biometrics::sim::detail {

namespace {
constexpr const char* kDemoUser = "S-1-5-21-3623811015-3361044348-30300820-1013";
constexpr WINBIO_CAPABILITIES kSecureProcessing = 0x00010000;
constexpr WINBIO_CAPABILITIES kSecureCapture = 0x00020000;
constexpr WINBIO_BIOMETRIC_SENSOR_SUBTYPE kTouchSensor = 2;
constexpr WINBIO_BIOMETRIC_SUBTYPE kRightIndexFinger = 2;
constexpr WINBIO_BIOMETRIC_SUBTYPE kLeftIndexFinger = 7;
}  // namespace

void BuildDemo(SimPlatform& machine) {
  machine.SetOrigin(SimPlatform::kDemoOrigin);
  UnitDescription secure;
  secure.unitId = 1;
  secure.sensorSubType = kTouchSensor;
  secure.capabilities = 0x00000001 | kSecureProcessing | kSecureCapture;
  secure.deviceInstanceId = L"USB\\VID_06CB&PID_00BD\\5&1A2B3C4D&0&1";
  secure.description = L"Synaptics FS7600 Touch Fingerprint Sensor";
  secure.manufacturer = L"Synaptics";
  secure.model = L"FS7600 Touch Fingerprint Sensor";
  secure.serialNumber = L"SYN-FS7600-000001";
  secure.firmwareVersion = {1, 0};
  machine.AddUnit(MakeSchema(secure));

  UnitDescription plain;
  plain.unitId = 2;
  plain.sensorSubType = kTouchSensor;
  plain.capabilities = 0x00000001;
  plain.deviceInstanceId = L"USB\\VID_1234&PID_5678\\6&2B3C4D5E&0&2";
  plain.description = L"Generic USB Fingerprint Reader";
  plain.manufacturer = L"Generic Biometrics";
  plain.model = L"USB Fingerprint Reader";
  plain.serialNumber = L"GB-USB-000002";
  plain.firmwareVersion = {2, 1};
  machine.AddUnit(MakeSchema(plain));

  const SidBytes user = ParseSid(kDemoUser);
  machine.SetConsoleSession(1);
  machine.SetConsoleUser(user);
  machine.Enroll(1, user, {kRightIndexFinger, kLeftIndexFinger});
  machine.Enroll(2, user, {});

  Touch touch;
  touch.after = std::chrono::milliseconds(2000);
  touch.kind = TouchKind::Finger;
  touch.unitId = 1;
  touch.subFactor = kRightIndexFinger;
  touch.repeat = true;
  machine.AddTouch(touch);
}

}  // namespace Biometrics::sim::detail
