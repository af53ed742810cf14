// biometrics doctor: whether discovery and identification would work on the installed platform.
#pragma once

#include <biometrics/Readiness.h>

#include <iosfwd>

namespace Biometrics::Cli {

// The exit code of a doctor that found a check that failed.
constexpr int kExitNotReady = 8;

// Checks the installed platform's readiness and writes the report to `out`: one line per check
// (mark, name, cause, the call and its code when something is wrong, remedy), the marks coloured
// when `terminal` and NO_COLOR is unset or empty; with `json`, the report as one JSON object.
// Returns 0 when no check failed, kExitNotReady otherwise.
int RunDoctor(std::ostream& out, bool json, bool terminal);

// Writes a report found elsewhere (through the service) as RunDoctor writes its own.
int WriteDoctorReport(std::ostream& out, const ReadinessReport& report, bool json, bool terminal);

}  // namespace Biometrics::Cli
