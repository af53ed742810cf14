#include "DoctorCommand.h"

#include <biometrics/Readiness.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>

namespace Biometrics::Cli {
namespace {

using Json = nlohmann::ordered_json;

// A mark of four characters, so that the names line up.
std::string Mark(CheckOutcome outcome, bool colour) {
  const char* text = "ok  ";
  const char* ansi = "32";  // green
  switch (outcome) {
    case CheckOutcome::OK:
      break;
    case CheckOutcome::WARNING:
      text = "warn";
      ansi = "33";  // yellow
      break;
    case CheckOutcome::FAILED:
      text = "FAIL";
      ansi = "1;31";  // bold red
      break;
    case CheckOutcome::SKIPPED:
      text = "skip";
      ansi = "2";  // dim
      break;
  }
  if (!colour) {
    return text;
  }
  return std::string("\033[") + ansi + "m" + text + "\033[0m";
}

// no-color.org: any value but the empty one turns colours off; a dumb terminal has none.
bool ColourAllowed() {
  // Nothing in the process sets the environment.
  // NOLINTNEXTLINE(concurrency-mt-unsafe)
  const char* noColour = std::getenv("NO_COLOR");
  // NOLINTNEXTLINE(concurrency-mt-unsafe)
  const char* terminal = std::getenv("TERM");
  return (noColour == nullptr || *noColour == '\0') &&
         (terminal == nullptr || std::string_view(terminal) != "dumb");
}

std::string CapabilitiesText(WINBIO_CAPABILITIES capabilities) {
  std::ostringstream text;
  text << "0x" << std::hex << std::uppercase << capabilities;
  return text.str();
}

std::string UnitText(const UnitFindings& unit) {
  std::string text = unit.description.empty() ? "no description" : unit.description;
  if (!unit.manufacturer.empty()) {
    text += ", by " + unit.manufacturer;
  }
  if (!unit.model.empty()) {
    text += ", model " + unit.model;
  }
  text += "; capabilities " + CapabilitiesText(unit.capabilities);
  text += unit.secure ? "; secure: " : "; not secure: ";
  return text + unit.secureReason + "; ";
}

std::string Line(const ReadinessCheck& check, bool colour) {
  std::string line = Mark(check.outcome, colour) + "  " + check.name + ": ";
  if (check.unit) {
    line += UnitText(*check.unit);
  }
  line += check.cause;
  const bool wrong =
      check.outcome == CheckOutcome::WARNING || check.outcome == CheckOutcome::FAILED;
  if (wrong && !check.answer.call.empty()) {
    line += " (" + check.answer.call + ": " + check.answer.text;
    if (!check.answer.asHResult.empty()) {
      line += ", logged as " + check.answer.asHResult;
    }
    line += ")";
  }
  if (!check.remedy.empty()) {
    line += " -> " + check.remedy;
  }
  return line;
}

Json UnitJson(const UnitFindings& unit) {
  Json enrolled = Json::array();
  for (const EnrolledFinger& finger : unit.enrolled) {
    enrolled.push_back({{"subfactor", finger.subFactor}, {"finger", finger.name}});
  }
  return {{"unit_id", unit.unitId},
          {"description", unit.description},
          {"manufacturer", unit.manufacturer},
          {"model", unit.model},
          {"capabilities", unit.capabilities},
          {"secure", unit.secure},
          {"secure_reason", unit.secureReason},
          {"enrolled", enrolled}};
}

Json CheckJson(const ReadinessCheck& check) {
  const bool called = check.answer.kind != CodeKind::NONE;
  Json json = {{"check", CheckKindName(check.kind)},
               {"name", check.name},
               {"outcome", CheckOutcomeName(check.outcome)},
               {"call", called ? Json(check.answer.call) : Json(nullptr)},
               {"code", called ? Json(check.answer.text) : Json(nullptr)},
               {"code_kind", CodeKindName(check.answer.kind)}};
  if (!check.answer.asHResult.empty()) {
    json["logged_as"] = check.answer.asHResult;
  }
  json["cause"] = check.cause;
  json["remedy"] = check.remedy;
  if (check.unit) {
    json["unit"] = UnitJson(*check.unit);
  }
  return json;
}

}  // namespace

int RunDoctor(std::ostream& out, bool json, bool terminal) {
  return WriteDoctorReport(out, CheckReadiness(), json, terminal);
}

int WriteDoctorReport(std::ostream& out, const ReadinessReport& report, bool json, bool terminal) {
  if (json) {
    Json checks = Json::array();
    for (const ReadinessCheck& check : report.checks) {
      checks.push_back(CheckJson(check));
    }
    const Json document = {
        {"ready", report.IsReady()},
        {"console_user", report.consoleUser ? Json(*report.consoleUser) : Json(nullptr)},
        {"checks", checks}};
    out << document.dump(2) << '\n';
  } else {
    const bool colour = terminal && ColourAllowed();
    for (const ReadinessCheck& check : report.checks) {
      out << Line(check, colour) << '\n';
    }
  }
  return report.IsReady() ? 0 : kExitNotReady;
}

}  // namespace Biometrics::Cli
