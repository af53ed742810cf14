#pragma once

#include "Console.h"
#include "StatusLine.h"

#include <biometrics/IdentifyFinger.h>
#include <biometrics/IdentifyStatus.h>
#include <biometrics/sim/Machine.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace Biometrics::Cli {

// The process's exit codes, one per outcome.
enum ExitCode : int {
  kExitSuccess = 0,     // the command did its work; F_SUCCESS for identify
  kExitUnexpected = 1,  // anything not foreseen below, a result that could not be written
  kExitUsage = 2,       // bad arguments, a bad scenario or logging configuration
  kExitUnknownId = 3,   // F_UNKNOWN_ID
  kExitRetry = 4,       // F_RETRY
  kExitTimeout = 5,     // F_TIMEOUT
  kExitCanceled = 6,    // F_CANCELED
  kExitInternal = 7,    // F_INTERNAL
};

[[nodiscard]] int ExitCodeFor(IdentifyStatus status);

// The platform calls journalled so far, oldest first.
using JournalReader = std::function<std::vector<sim::JournalEntry>()>;

struct IdentifyResult {
  IdentifyStatus status = F_INTERNAL;
  std::chrono::milliseconds elapsed{0};
};

// The result as the command prints it: "F_CANCELED (-5)" and a newline, or with `json` one
// object with the status's name and value and the milliseconds it took. On the simulated machine
// (`machine` not null) the object also holds what the framework's identify answered, from the
// machine's journal: the match (unit, user, finger) or a bad capture's reject detail.
[[nodiscard]] std::string ResultText(const IdentifyResult& result, bool json,
                                     const sim::Machine* machine);

// One identification on the installed platform, with a prompt and a countdown on standard error.
class IdentifyCommand {
 public:
  // `machine`: the simulated machine the library runs on, or null for the platform's own; it must
  // outlive this object. `journal` reads the calls made so far (empty: none is kept).
  IdentifyCommand(StatusLine& statusLine, const sim::Machine* machine, JournalReader journal);

  // Prompts, identifies on a thread of its own and returns the outcome. Meanwhile it counts down
  // the library's 60 s in the machine's time on the status line and, from the first interrupt or
  // the reader of standard output going, cancels again and again until the identification ends.
  IdentifyResult Run();

  // From the interrupt watch, on its thread; what it asks for happens on Run's thread.
  void OnInterrupt(InterruptWatch::Event event);

 private:
  // The failure the framework answered, as a line to print; nullopt when it took the cancel or
  // no journal tells.
  std::optional<std::string> Cancel();

  StatusLine& mStatusLine;
  const sim::Machine* mMachine;
  JournalReader mJournal;
  IdentifyFinger mIdentification;

  std::mutex mMutex;
  std::condition_variable mChanged;
  bool mEnded = false;
  std::size_t mInterrupts = 0;
  bool mReaderGone = false;
};

}  // namespace Biometrics::Cli
