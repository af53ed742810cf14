#include "platform/sim/scenario/ScenarioWriter.h"

#include "platform/Format.h"
#include "platform/Sid.h"
#include "platform/Utf8.h"
#include "platform/sim/MachineBuilders.h"
#include "platform/sim/scenario/Limits.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <iterator>
#include <string_view>
#include <utility>
#include <vector>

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
  model.focusOverride = mFocusOverride;
  model.standsForFprintd = mStandsForFprintd;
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

namespace {

Json Document(const SimPlatform::Model& model) {
  Json document;
  document["clock_scale"] = model.clockScale;
  document["journal_capacity"] = model.journalCapacity;
  // Only where it is not the default, so that a Windows machine's file reads as it always has.
  if (model.standsForFprintd) {
    document["framework"] = "fprintd";
  }
  document["process"] = {{"system_account", model.systemAccount}};
  // Only an override the account does not already imply.
  if (model.focusOverride && *model.focusOverride != model.systemAccount) {
    document["process"]["focus"] = *model.focusOverride ? "granted" : "denied";
  }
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
  return document;
}

std::size_t CountValues(const Json& document) {
  std::size_t count = 0;
  std::vector<const Json*> pending{&document};
  while (!pending.empty()) {
    const Json* value = pending.back();
    pending.pop_back();
    ++count;
    if (value->is_structured()) {
      for (const Json& item : *value) {
        pending.push_back(&item);
      }
    }
  }
  return count;
}

// Into `kept`, the fields of `written` that differ from `defaults`.
Json DifferingFields(const Json& written, const Json& defaults, Json kept = Json::object()) {
  for (const auto& item : written.items()) {
    const auto found = defaults.find(item.key());
    if (found == defaults.end() || *found != item.value()) {
      kept[item.key()] = item.value();
    }
  }
  return kept;
}

// The same, and within a field that is an object (process, console, firmware) its fields alike.
Json WithoutDefaults(const Json& written, const Json& defaults, Json kept = Json::object()) {
  kept = DifferingFields(written, defaults, std::move(kept));
  for (const auto& item : kept.items()) {
    const auto found = defaults.find(item.key());
    if (found != defaults.end() && found->is_object() && item.value().is_object()) {
      item.value() = DifferingFields(item.value(), *found);
    }
  }
  return kept;
}

// Every field that the loader would fill in the same way left out. An element takes no more
// values so than in any text that loads as it, so the whole keeps within the loader's limit.
Json Shortest(const Json& full) {
  const SimPlatform blank;
  Json document = WithoutDefaults(full, Document(blank.CopyModel()));
  if (document.contains("units")) {
    for (std::size_t index = 0; index < document["units"].size(); ++index) {
      UnitDescription position;
      position.unitId = static_cast<WINBIO_UNIT_ID>(index + 1);
      document["units"][index] =
          WithoutDefaults(document["units"][index], Unit(MakeSchema(position)));
    }
  }
  if (document.contains("enrollments")) {
    for (Json& enrollment : document["enrollments"]) {
      enrollment = WithoutDefaults(enrollment, {{"subfactors", Json::array()}});
    }
  }
  if (document.contains("touches")) {
    const Json blankTouch = TouchOf({});
    for (Json& touch : document["touches"]) {
      touch = WithoutDefaults(touch, blankTouch);
    }
  }
  if (document.contains("faults")) {
    for (Json& fault : document["faults"]) {
      Fault blankFault;
      blankFault.call = fault["call"].get<std::string>();
      fault = WithoutDefaults(fault, FaultOf(blankFault), {{"call", blankFault.call}});
    }
  }
  return document;
}

}  // namespace

std::string ScenarioText(const SimPlatform& machine) {
  const Json full = Document(machine.CopyModel());
  // In full, unless that passes what the loader takes.
  if (CountValues(full) <= kMostScenarioValues) {
    return full.dump(2) + "\n";
  }
  return Shortest(full).dump(2) + "\n";
}

}  // namespace Biometrics::sim::detail
