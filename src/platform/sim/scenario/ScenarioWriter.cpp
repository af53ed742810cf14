#include "platform/sim/scenario/ScenarioWriter.h"

#include "platform/Format.h"
#include "platform/Sid.h"
#include "platform/Utf8.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <iterator>
#include <string_view>

namespace Biometrics::sim::detail {

namespace {

// In the order the format's reference gives the fields.
using Json = nlohmann::ordered_json;

constexpr DWORD kNoConsoleSession = 0xFFFFFFFFU;

// Up to the terminator, or the whole array: a text of exactly 256 characters has none.
std::string Text(const wchar_t (&text)[WINBIO_MAX_STRING_LEN]) {
  const wchar_t* end = std::find(std::begin(text), std::end(text), L'\0');
  return ToUtf8(std::wstring_view(text, static_cast<std::size_t>(end - std::begin(text))));
}

std::string HexText(std::uint32_t value) {
  return "0x" + ToUtf8(Format::Hex(static_cast<HRESULT>(value)));
}

Json Unit(const WINBIO_UNIT_SCHEMA& schema) {
  Json unit = {{"unit_id", schema.UnitId}};
  if (schema.PoolType != WINBIO_POOL_SYSTEM) {
    unit["pool_type"] = schema.PoolType;
  }
  unit["biometric_factor"] = schema.BiometricFactor;
  if (schema.SensorSubType != 0) {
    unit["sensor_subtype"] = schema.SensorSubType;
  }
  // In hex, where its bits read as the reference names them.
  unit["capabilities"] = HexText(schema.Capabilities);
  const auto text = [&unit](const char* key, const wchar_t(&value)[WINBIO_MAX_STRING_LEN]) {
    if (value[0] != L'\0') {
      unit[key] = Text(value);
    }
  };
  text("device_instance_id", schema.DeviceInstanceId);
  text("description", schema.Description);
  text("manufacturer", schema.Manufacturer);
  text("model", schema.Model);
  text("serial_number", schema.SerialNumber);
  if (schema.FirmwareVersion.MajorVersion != 1 || schema.FirmwareVersion.MinorVersion != 0) {
    unit["firmware"] = {{"major", schema.FirmwareVersion.MajorVersion},
                        {"minor", schema.FirmwareVersion.MinorVersion}};
  }
  return unit;
}

const char* KindName(TouchKind kind) {
  switch (kind) {
    case TouchKind::BadCapture:
      return "bad_capture";
    case TouchKind::UnknownFinger:
      return "unknown_finger";
    case TouchKind::Finger:
      break;
  }
  return "finger";
}

Json TouchOf(const SimPlatform::Model::Queued& queued) {
  const Touch& touch = queued.touch;
  Json written = {{"after_ms", touch.after.count()}, {"kind", KindName(touch.kind)}};
  if (queued.user) {
    written["user"] = SidText(queued.user->data());
  }
  if (touch.unitId) {
    written["unit_id"] = *touch.unitId;
  }
  if (touch.subFactor) {
    written["subfactor"] = *touch.subFactor;
  }
  if (touch.rejectDetail != 0) {
    written["reject_detail"] = HexText(touch.rejectDetail);
  }
  if (touch.repeat) {
    written["repeat"] = true;
  }
  return written;
}

Json FaultOf(const Fault& fault) {
  Json written = {{"call", fault.call}};
  written["nth"] = fault.nth == 0 ? Json("every") : Json(fault.nth);
  if (fault.during) {
    written["during"] = std::string(OperationName(*fault.during));
  }
  // The framework's calls answer HRESULTs, written in their own form; the rest plain numbers.
  if (std::string_view(fault.call).substr(0, 6) == "WinBio") {
    written["result"] = HexText(static_cast<std::uint32_t>(fault.result));
  } else {
    written["result"] = fault.result;
  }
  if (fault.lastError != 0) {
    written["last_error"] = fault.lastError;
  }
  if (fault.nullArray) {
    written["null_array"] = *fault.nullArray;
  }
  if (fault.count) {
    written["count"] = *fault.count;
  }
  return written;
}

}  // namespace

SimPlatform::Model SimPlatform::CopyModel() const {
  const Lock lock(mMutex);
  Model model;
  model.units = mUnits;
  model.consoleSession = mConsoleSession;
  model.consoleUser = mConsoleUser;
  model.systemAccount = mSystemAccount;
  model.focusGranted = mFocusGranted;
  for (const Enrollment& enrollment : mEnrollments) {
    model.enrollments.push_back({enrollment.unitId, enrollment.sid, enrollment.subFactors});
  }
  for (const QueuedTouch& touch : mTouches) {
    model.touches.push_back({touch.touch, touch.user});
  }
  model.faults = mFaults;
  model.clockScale = mClockScale;
  model.journalCapacity = mJournal.Capacity();
  return model;
}

std::string ScenarioText(const SimPlatform& machine) {
  const SimPlatform::Model model = machine.CopyModel();
  Json document;
  document["clock_scale"] = model.clockScale;
  document["journal_capacity"] = model.journalCapacity;
  document["process"] = {{"system_account", model.systemAccount},
                         {"focus", model.focusGranted ? "granted" : "denied"}};
  document["console"] = {
      {"session_id",
       model.consoleSession == kNoConsoleSession ? Json(nullptr) : Json(model.consoleSession)},
      {"user", model.consoleUser ? Json(SidText(model.consoleUser->data())) : Json(nullptr)}};
  document["units"] = Json::array();
  for (const WINBIO_UNIT_SCHEMA& schema : model.units) {
    document["units"].push_back(Unit(schema));
  }
  document["enrollments"] = Json::array();
  for (const SimPlatform::Model::Enrolled& enrollment : model.enrollments) {
    document["enrollments"].push_back({{"unit_id", enrollment.unitId},
                                       {"user", SidText(enrollment.sid.data())},
                                       {"subfactors", enrollment.subFactors}});
  }
  document["touches"] = Json::array();
  for (const SimPlatform::Model::Queued& touch : model.touches) {
    document["touches"].push_back(TouchOf(touch));
  }
  document["faults"] = Json::array();
  for (const Fault& fault : model.faults) {
    document["faults"].push_back(FaultOf(fault));
  }
  return document.dump(2) + "\n";
}

}  // namespace Biometrics::sim::detail
