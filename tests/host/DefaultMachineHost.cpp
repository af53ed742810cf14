// A host of the library that installs no MachineScope, so that every call goes to the default
// machine; run as a child process by DefaultMachineTest. It logs every line to standard output as
// "LEVEL logger: message", and returns from main as soon as its command is done.
//
// Usage: biometrics_default_host COMMAND [--slow-worker-log MS]
//   identify  one identification; prints "status N"
//   units     one discovery; prints "units N"
//   doctor    CheckReadiness(); prints "check NAME OUTCOME: CAUSE -> REMEDY" for each check
//   journal   reads and clears the default machine's journal through sim::DefaultMachine()
//   exit-while-identifying  returns from main while a thread of its own waits in Identify
//   exit-before-worker-starts  returns from main while the machine holds a new worker unstarted
//   exit-as-worker-starts  returns from main just as the machine lets a held worker begin
//   cancel-join-exit  cancels its identification and joins its thread first, as a host should
// --slow-worker-log MS makes each line of the identification worker take MS milliseconds to write,
// as a slow appender would, so that a worker still logging when main returns is seen.
#include <biometrics/Biometrics.h>
#include <biometrics/Readiness.h>
#include <biometrics/sim/Machine.h>

#include <log4cxx/appenderskeleton.h>
#include <log4cxx/logger.h>
#include <log4cxx/spi/loggingevent.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace host {

namespace helpers = ::log4cxx::helpers;

void Print(const std::string& line) {
  // Straight to the descriptor: the worker may write while the process runs its exit handlers.
  const std::string text = line + "\n";
  std::size_t written = 0;
  while (written < text.size()) {
    const ssize_t count = write(STDOUT_FILENO, text.data() + written, text.size() - written);
    if (count <= 0) {
      return;
    }
    written += static_cast<std::size_t>(count);
  }
}

class SlowAppender : public log4cxx::AppenderSkeleton {
 public:
  DECLARE_LOG4CXX_OBJECT(SlowAppender)
  BEGIN_LOG4CXX_CAST_MAP()
  LOG4CXX_CAST_ENTRY(SlowAppender)
  LOG4CXX_CAST_ENTRY_CHAIN(AppenderSkeleton)
  END_LOG4CXX_CAST_MAP()

  SlowAppender() = default;
  explicit SlowAppender(std::chrono::milliseconds workerDelay) : mWorkerDelay(workerDelay) {}

  void close() override {}
  [[nodiscard]] bool requiresLayout() const override { return false; }

 protected:
  void append(const log4cxx::spi::LoggingEventPtr& event, helpers::Pool& /*pool*/) override {
    const std::string message = event->getMessage();
    if (message.rfind("Biometrics::KestIdentifyThread", 0) == 0) {
      std::this_thread::sleep_for(mWorkerDelay);
    }
    Print(event->getLevel()->toString() + " " + event->getLoggerName() + ": " + message);
  }

 private:
  std::chrono::milliseconds mWorkerDelay{0};
};

int Journal() {
  std::optional<Biometrics::sim::Machine> machine = Biometrics::sim::DefaultMachine();
  if (!machine) {
    Print("not simulated");
    return 1;
  }
  machine->SetJournalCapacity(5);
  Print("units " + std::to_string(Biometrics::Varnik().GetFingerPrintUnits().size()));
  const std::uint64_t latest = machine->LatestSequence();
  Print("journal " + std::to_string(machine->Journal().size()) + " dropped " +
        std::to_string(machine->DroppedJournalEntries()) + " of " + std::to_string(latest));
  Print("last " + machine->Journal().back().call);
  Print("ledger " + machine->GetLedger().ToString());
  machine->ClearJournal();
  Print("cleared: journal " + std::to_string(machine->Journal().size()) + " dropped " +
        std::to_string(machine->DroppedJournalEntries()));
  // The handle goes; the machine stays, and its numbering goes on.
  machine.reset();
  Print("units " + std::to_string(Biometrics::Varnik().GetFingerPrintUnits().size()));
  Print(Biometrics::sim::DefaultMachine()->LatestSequence() > latest ? "numbering goes on"
                                                                     : "numbering restarted");
  return 0;
}

// The identification runs on a thread of the host's own, as a service's would; main returns while
// it is still inside the library, with nothing cancelled and nothing joined.
int ExitWhileIdentifying(bool beforeWorkerStarts, bool releaseWorker) {
  std::optional<Biometrics::sim::Machine> machine = Biometrics::sim::DefaultMachine();
  if (!machine) {
    Print("not simulated");
    return 1;
  }
  if (beforeWorkerStarts) {
    machine->HoldNewThreads(true);
  }
  std::thread identifying([] {
    Biometrics::IdentifyFinger identification;
    Print("status " + std::to_string(identification.Identify()));
  });
  const bool waiting = beforeWorkerStarts
                           ? machine->WaitForHeldThreads(std::chrono::seconds(10))
                           : machine->WaitForPendingIdentify(std::chrono::seconds(10));
  if (releaseWorker) {
    machine->ReleaseHeldThreads();  // and exit at once, racing the worker's start
  }
  identifying.detach();
  Print(waiting ? "returning from main" : "the identification never got under way");
  return waiting ? 0 : 1;
}

int CancelJoinExit() {
  std::optional<Biometrics::sim::Machine> machine = Biometrics::sim::DefaultMachine();
  if (!machine) {
    Print("not simulated");
    return 1;
  }
  Biometrics::Identification identification;
  std::thread identifying(
      [&identification] { Print("status " + std::to_string(identification.Identify())); });
  static_cast<void>(machine->WaitForPendingIdentify(std::chrono::seconds(10)));
  identification.Cancel();
  identifying.join();
  Print("returning from main");
  return 0;
}

void ConfigureLogging(std::chrono::milliseconds workerDelay) {
  const log4cxx::LoggerPtr root = log4cxx::Logger::getRootLogger();
  root->addAppender(std::make_shared<SlowAppender>(workerDelay));
  root->setLevel(log4cxx::Level::getDebug());
}

// Last in the namespace: the macro opens a namespace named log4cxx of its own.
IMPLEMENT_LOG4CXX_OBJECT(SlowAppender)

}  // namespace host

int main(int argc, char** argv) {
  if (argc < 2) {
    host::Print("usage: biometrics_default_host COMMAND [--slow-worker-log MS]");
    return 2;
  }
  const std::string command = argv[1];
  std::chrono::milliseconds workerDelay{0};
  if (argc == 4 && std::string(argv[2]) == "--slow-worker-log") {
    workerDelay = std::chrono::milliseconds(std::atoi(argv[3]));
  }
  host::ConfigureLogging(workerDelay);

  if (command == "identify") {
    Biometrics::IdentifyFinger identification;
    host::Print("status " + std::to_string(identification.Identify()));
    return 0;  // at once, whatever the worker is still doing
  }
  if (command == "units") {
    host::Print("units " + std::to_string(Biometrics::Varnik().GetFingerPrintUnits().size()));
    return 0;
  }
  if (command == "journal") {
    return host::Journal();
  }
  if (command == "doctor") {
    for (const Biometrics::ReadinessCheck& check : Biometrics::CheckReadiness().checks) {
      host::Print("check " + check.name + " " + Biometrics::CheckOutcomeName(check.outcome) + ": " +
                  check.cause + " -> " + check.remedy);
    }
    return 0;
  }
  if (command == "exit-while-identifying" || command == "exit-before-worker-starts" ||
      command == "exit-as-worker-starts") {
    return host::ExitWhileIdentifying(command != "exit-while-identifying",
                                      command == "exit-as-worker-starts");
  }
  if (command == "cancel-join-exit") {
    return host::CancelJoinExit();
  }
  host::Print("unknown command " + command);
  return 2;
}
