#include "ScenarioCommand.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <utility>

namespace Biometrics::Cli {
namespace {

using nlohmann::json;

// The library's wait for its worker, in machine time.
constexpr std::uint64_t kWaitMilliseconds = 60000;
constexpr std::uint32_t kFingerprint = 8;

std::string Pointer(const std::string& base, std::size_t index, const std::string& key = {}) {
  json::json_pointer pointer = json::json_pointer(base) / index;
  return (key.empty() ? pointer : pointer / key).to_string();
}

// `given` with every field it leaves out taken from `defaults`, and an object field completed the
// same way: the machine's writing nests objects one level deep (a unit's firmware, the console).
json WithDefaults(const json& defaults, const json& given) {
  json merged = defaults;
  for (const auto& item : given.items()) {
    const auto found = defaults.find(item.key());
    if (found != defaults.end() && found->is_object() && item.value().is_object()) {
      json inner = *found;
      inner.update(item.value());
      merged[item.key()] = std::move(inner);
    } else {
      merged[item.key()] = item.value();
    }
  }
  return merged;
}

// A machine too large for its full text is written in a short form that leaves out whatever the
// loader fills in by default: this reads those defaults back in, from what a machine of one
// default unit, enrollment and touch writes in full.
json WithDefaults(const json& model) {
  sim::Machine blank;
  blank.AddUnit(sim::UnitDescription{});
  blank.Enroll(1, "S-1-5-18", {});
  blank.AddTouch(sim::Touch{});
  const json example = json::parse(blank.ToScenarioText());
  json document = WithDefaults(json::parse(sim::Machine().ToScenarioText()), model);
  for (std::size_t index = 0; index < document["units"].size(); ++index) {
    json unit = example["units"][0];
    unit["unit_id"] = index + 1;  // a unit's id defaults to its place
    document["units"][index] = WithDefaults(unit, document["units"][index]);
  }
  for (json& enrollment : document["enrollments"]) {
    enrollment = WithDefaults(example["enrollments"][0], enrollment);
  }
  for (json& touch : document["touches"]) {
    touch = WithDefaults(example["touches"][0], touch);
  }
  return document;
}

class Checker {
 public:
  // The machine's own writing of itself: every unit with its id, the touches in queue order.
  explicit Checker(const json& model) : mModel(WithDefaults(model)) {
    for (const json& unit : mModel.at("units")) {
      mUnits.emplace(unit.at("unit_id").get<std::uint32_t>(),
                     unit.at("biometric_factor").get<std::uint32_t>());
    }
  }

  std::vector<ScenarioWarning> Run() {
    for (const json& enrollment : mModel.at("enrollments")) {
      CheckEnrollment(enrollment);
    }
    const json& touches = mModel.at("touches");
    for (std::size_t index = 0; index < touches.size(); ++index) {
      CheckTouch(touches[index], index);
    }
    return std::move(mWarnings);
  }

 private:
  void Warn(std::string field, std::string text) {
    mWarnings.push_back({std::move(field), std::move(text)});
  }

  void CheckEnrollment(const json& enrollment) {
    const auto unitId = enrollment.at("unit_id").get<std::uint32_t>();
    const auto unit = mUnits.find(unitId);
    if (unit != mUnits.end() && (unit->second & kFingerprint) == 0) {
      Warn("/enrollments",
           "the enrollment of " + enrollment.at("user").get<std::string>() + " on unit " +
               std::to_string(unitId) +
               ": that is not a fingerprint unit, so the library never asks it about enrollments");
    }
  }

  // The sub-factors `user` has on `unitId`, or on any fingerprint unit when no unit is given.
  [[nodiscard]] bool HasFingers(const std::string& user, const json* unitId) const {
    return std::any_of(mModel.at("enrollments").begin(), mModel.at("enrollments").end(),
                       [&](const json& enrollment) {
                         return enrollment.at("user") == user &&
                                !enrollment.at("subfactors").empty() &&
                                (unitId == nullptr || enrollment.at("unit_id") == *unitId);
                       });
  }

  void CheckTouch(const json& touch, std::size_t index) {
    if (mBehindRepeat) {
      Warn(Pointer("/touches", index),
           "it is queued behind a touch that repeats, so it never lands");
    }
    mBehindRepeat = mBehindRepeat || touch.value("repeat", false);

    const auto after = touch.at("after_ms").get<std::uint64_t>();
    if (after >= kWaitMilliseconds) {
      Warn(Pointer("/touches", index, "after_ms"),
           "it lands " + std::to_string(after) +
               " ms into the identify, when the library's 60 000 ms wait has ended: the "
               "identification times out first");
    }
    if (touch.at("kind") != "finger") {
      return;
    }
    const json* unitId = touch.contains("unit_id") ? &touch.at("unit_id") : nullptr;
    if (unitId != nullptr && mUnits.count(unitId->get<std::uint32_t>()) == 0) {
      Warn(Pointer("/touches", index, "unit_id"), "the machine has no unit " + unitId->dump() +
                                                      ": the identify answers WINBIO_E_UNKNOWN_ID");
      return;
    }
    const bool named = touch.contains("user");
    const json& console = mModel.at("console").at("user");
    if (!named && console.is_null()) {
      Warn(Pointer("/touches", index),
           "the touch names no user and nobody is logged on at the console: it matches nobody");
      return;
    }
    const std::string user =
        named ? touch.at("user").get<std::string>() : console.get<std::string>();
    if (!HasFingers(user, unitId)) {
      Warn(named ? Pointer("/touches", index, "user") : Pointer("/touches", index),
           std::string(named ? "" : "the console user ") + user + " has nothing enrolled" +
               (unitId != nullptr ? " on unit " + unitId->dump() : "") +
               ": the identify answers WINBIO_E_UNKNOWN_ID");
    }
  }

  json mModel;
  std::map<std::uint32_t, std::uint32_t> mUnits;  // unit id to biometric factor
  bool mBehindRepeat = false;
  std::vector<ScenarioWarning> mWarnings;
};

}  // namespace

std::vector<ScenarioWarning> ScenarioWarnings(const sim::Machine& machine) {
  return Checker(json::parse(machine.ToScenarioText())).Run();
}

void CheckScenario(std::ostream& out, const std::string& file) {
  const sim::Machine machine = sim::Machine::FromScenarioFile(file);
  const std::vector<ScenarioWarning> warnings = ScenarioWarnings(machine);
  for (const ScenarioWarning& warning : warnings) {
    out << file << ": " << warning.field << ": warning: " << warning.text << '\n';
  }
  out << file << ": a valid scenario";
  if (!warnings.empty()) {
    out << ", with " << warnings.size() << (warnings.size() == 1 ? " warning" : " warnings");
  }
  out << '\n';
}

void DumpScenario(std::ostream& out, const sim::Machine& machine) {
  out << machine.ToScenarioText();
}

}  // namespace Biometrics::Cli
