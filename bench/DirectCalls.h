// The floor of each public call: the platform calls the library makes, made straight through the
// Platform, with nothing in between but what the behaviour obliges. A benchmark runs these beside
// the library and checks on the simulated machine's journal that both make the same calls.
#pragma once

#include "platform/Platform.h"

#include <biometrics/BioFactorTypes.h>

#include <log4cxx/logger.h>

#include <string>
#include <vector>

namespace Biometrics::bench {

enum class Messages {
  None,     // the platform calls alone
  Obliged,  // and the logging the behaviour obliges: each logger looked up where the library
            // must look it up, each message composed whole and handed to it, whatever its level
};

// What a discovery has to hand to the host for each unit: the record's fields, texts built once.
struct DirectUnit {
  BioFactorTypes factor = UNKNOWN_FACTOR;
  bool secureProcessing = false;
  bool secureCapture = false;
  std::wstring manufacturer;
  std::wstring model;
  bool enrolled = false;
  bool enabled = true;
};

// The fingerprint units with their console user's enrollments, one code-page read per text, on a
// machine where every call succeeds. `Messages::Obliged` logs through `log`, the logger
// "Biometrics" that the caller looked up once, as a Varnik does when it is made.
std::vector<DirectUnit> DirectDiscovery(Platform& platform, const log4cxx::LoggerPtr& log,
                                        Messages messages);

// One identification of a finger that is already on the sensor: session, worker thread (focus,
// identify, focus back), wait, exit code, close; returns the worker's exit code.
// `Messages::Obliged` also logs the controller's messages through `log`, the logger
// "IdentifyFinger" that the caller looked up once as an IdentifyFinger does when it is made, and
// has the worker look that logger up by name on its own thread.
DWORD DirectIdentify(Platform& platform, const log4cxx::LoggerPtr& log, Messages messages);

}  // namespace Biometrics::bench
