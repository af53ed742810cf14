// Uses every declaration of <biometrics/sim/Machine.h> as a host would, against the installed
// shared library, and checks what each answers. Exits 0 when everything links and answers as
// documented; each wrong answer is one line on standard error.
// Usage: BIOMETRICS_DEMO=1 control-surface-host SCENARIO-FILE   (the demo machine as the default)
#include <biometrics/Biometrics.h>
#include <biometrics/sim/Machine.h>

#include <log4cxx/logger.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <exception>
#include <future>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

namespace sim = Biometrics::sim;
using namespace std::chrono_literals;

constexpr const char* kConsoleUser = "S-1-5-21-1-2-3-1001";

int gFailures = 0;

void Check(bool holds, const std::string& what) {
  if (!holds) {
    std::cerr << "control-surface-host: " << what << "\n";
    ++gFailures;
  }
}

sim::UnitDescription SecureUnit() {
  sim::UnitDescription unit;
  unit.unitId = 1;
  unit.capabilities = 0x10000;
  unit.manufacturer = L"Synaptics";
  unit.model = L"FS7600";
  return unit;
}

void Schemas() {
  const Biometrics::WINBIO_UNIT_SCHEMA schema = sim::MakeSchema(SecureUnit());
  Check(schema.UnitId == 1 && schema.BiometricFactor == Biometrics::WINBIO_TYPE_FINGERPRINT &&
            std::wstring(schema.Manufacturer) == L"Synaptics",
        "MakeSchema copies the description");
  sim::UnitDescription tooLong;
  tooLong.model = std::wstring(257, L'm');
  bool refused = false;
  try {
    static_cast<void>(sim::MakeSchema(tooLong));
  } catch (const std::invalid_argument&) {
    refused = true;
  }
  Check(refused, "MakeSchema refuses a text of 257 characters");
  Check(sim::IsSid(kConsoleUser) && !sim::IsSid("S-1-5"), "IsSid");
  Check(sim::FaultCallNames().front() == "WinBioEnumBiometricUnits", "FaultCallNames");
}

// A machine built call by call: discovery, identification, touches, faults, journal and ledger.
void MachineModel() {
  sim::Machine machine;
  machine.AddUnit(SecureUnit());
  sim::UnitDescription second;
  second.unitId = 2;
  machine.AddUnit(sim::MakeSchema(second));
  machine.SetConsoleSession(1);
  machine.SetConsoleUser(std::string(kConsoleUser));
  machine.SetSystemAccount(true);
  machine.SetFocusGranted(true);
  machine.Enroll(1, kConsoleUser, {2});
  machine.SetClockScale(0.001);
  const std::string written = machine.ToScenarioText();
  Check(written.find("\"manufacturer\": \"Synaptics\"") != std::string::npos &&
            sim::Machine::FromScenarioText(written, "written.json").ToScenarioText() == written,
        "ToScenarioText writes a scenario that loads and writes the same:\n" + written);
  const sim::MachineScope scope(machine);

  const std::vector<Biometrics::CBiometricUnit> units = Biometrics::Varnik().GetFingerPrintUnits();
  Check(units.size() == 2 && units[0].isSecure() && units[0].isEnrolled() && !units[1].isSecure() &&
            !units[1].isEnrolled(),
        "GetFingerPrintUnits on the machine's two units");

  const std::vector<sim::JournalEntry> journal = machine.Journal();
  Check(
      !journal.empty() && journal.front().call == "WinBioEnumBiometricUnits" &&
          journal.front().ToString().rfind("WinBioEnumBiometricUnits(8, out, out) -> 0x0", 0) == 0,
      "the journal's first entry: " + (journal.empty() ? "none" : journal.front().ToString()));
  Check(machine.CallNames().size() == journal.size(), "CallNames has one name per entry");
  Check(machine.JournalText().find("WinBioCloseSession(") != std::string::npos,
        "JournalText holds every call");
  machine.ClearJournal();
  Check(machine.Journal().empty(), "ClearJournal empties the journal");

  sim::Touch finger;
  finger.after = 100ms;
  finger.kind = sim::TouchKind::Finger;
  machine.AddTouch(finger);
  sim::Touch badCapture;
  badCapture.kind = sim::TouchKind::BadCapture;
  badCapture.rejectDetail = 0x10;
  machine.AddTouch(badCapture);
  sim::Touch unknown;
  unknown.kind = sim::TouchKind::UnknownFinger;
  unknown.user = "S-1-5-21-1-2-3-1002";
  unknown.unitId = 1;
  unknown.subFactor = 3;
  unknown.repeat = true;
  machine.AddTouch(unknown);
  Biometrics::IdentifyFinger identification;
  Check(identification.Identify() == Biometrics::F_SUCCESS, "a finger of the console user");
  Check(identification.Identify() == Biometrics::F_RETRY, "a bad capture");
  Check(identification.Identify() == Biometrics::F_UNKNOWN_ID, "an unknown finger");
  Check(identification.Identify() == Biometrics::F_UNKNOWN_ID, "the unknown finger repeats");

  // Without a touch an identification waits, until the host cancels it.
  machine.ClearTouches();
  std::future<Biometrics::IdentifyStatus> pending =
      std::async(std::launch::async, [&identification] { return identification.Identify(); });
  Check(machine.WaitForPendingIdentify(10s, 1), "an identification waits for a touch");
  identification.Cancel();
  Check(pending.get() == Biometrics::F_CANCELED, "Cancel ends a pending identification");

  // A cancel that comes while the worker is held is lost to the framework; Identification
  // repeats it until it takes.
  machine.HoldNewThreads(true);
  Biometrics::Identification cancellable;
  std::future<Biometrics::IdentifyStatus> held =
      std::async(std::launch::async, [&cancellable] { return cancellable.Identify(); });
  Check(machine.WaitForHeldThreads(10s, 1), "the worker is held before it begins");
  machine.HoldNewThreads(false);
  std::future<void> cancelling =
      std::async(std::launch::async, [&cancellable] { cancellable.Cancel(); });
  Check(machine.WaitForCalls("WinBioCancel", 2, 10s), "the cancel reaches the framework");
  machine.ReleaseHeldThreads();
  cancelling.get();
  Check(held.get() == Biometrics::F_CANCELED, "a repeated cancel ends the identification");

  sim::Fault fault;
  fault.call = "WinBioOpenSession";
  fault.nth = 0;
  fault.result = static_cast<std::int32_t>(0x80070005U);  // E_ACCESSDENIED
  fault.lastError = 5;
  machine.AddFault(fault);
  Check(identification.Identify() == Biometrics::F_INTERNAL, "a fault on every session");
  sim::Fault emptyList;
  emptyList.call = "WinBioEnumBiometricUnits";
  emptyList.nth = 2;  // calls count over the machine's life: discovery above made the first
  emptyList.nullArray = true;
  emptyList.count = 0;
  machine.AddFault(emptyList);
  Check(Biometrics::Varnik().GetFingerPrintUnits().empty(), "a fault that empties the unit list");

  Check(machine.WaitForThreadsToEnd(10s), "every worker ends");
  const sim::Ledger ledger = machine.GetLedger();
  Check(ledger.IsClear() && ledger == sim::Ledger{},
        "everything the library obtained is released: " + ledger.ToString());
  sim::Ledger busy;
  busy.sessions = 1;
  Check(!(busy == sim::Ledger{}) && !busy.IsClear(), "a ledger with a session is not clear");
}

void Scenarios(const std::string& file) {
  sim::Machine fromFile = sim::Machine::FromScenarioFile(file);
  sim::Machine moved(std::move(fromFile));
  sim::Machine assigned = sim::Machine::Demo();
  assigned = std::move(moved);
  {
    const sim::MachineScope scope(assigned);
    Check(Biometrics::Varnik().GetFingerPrintUnits().size() == 1, "the scenario file's one unit");
  }

  sim::Machine fromText = sim::Machine::FromScenarioText(
      R"({"units": [{"manufacturer": "Synaptics", "capabilities": "0x10000"}]})", "inline.json");
  {
    const sim::MachineScope scope(fromText);
    const std::vector<Biometrics::CBiometricUnit> units =
        Biometrics::Varnik().GetFingerPrintUnits();
    Check(units.size() == 1 && units[0].isSecure(), "the scenario text's secure unit");
  }

  try {
    static_cast<void>(sim::Machine::FromScenarioText(R"({"units": [{"modle": ""}]})", "bad.json"));
    Check(false, "a misspelt field is refused");
  } catch (const sim::ScenarioError& error) {
    Check(error.source() == "bad.json" && error.field() == "/units/0/modle" &&
              error.expected().rfind("unknown field \"modle\"", 0) == 0 &&
              std::string(error.what()).rfind("bad.json: /units/0/modle: ", 0) == 0,
          std::string("the scenario error names file, field and expectation: ") + error.what());
  }
  const sim::ScenarioError made("host.json", "", "a readable file");
  Check(std::string(made.what()) == "host.json: a readable file",
        "a ScenarioError of a host's own");
  Check(std::strcmp(sim::kScenarioEnvironmentVariable, "BIOMETRICS_SCENARIO") == 0,
        "the environment variable's name");
  Check(std::strcmp(sim::kDemoEnvironmentVariable, "BIOMETRICS_DEMO") == 0,
        "the demo machine's environment variable's name");
}

// The journal's bound, and the default machine through the host's handle on it.
void JournalAndDefaultMachine() {
  sim::Machine machine;
  machine.AddUnit(SecureUnit());
  machine.SetJournalCapacity(3);
  {
    const sim::MachineScope scope(machine);
    static_cast<void>(Biometrics::Varnik().GetFingerPrintUnits());
  }
  Check(machine.Journal().size() == 3 &&
            machine.Journal().back().sequence == machine.LatestSequence() &&
            machine.DroppedJournalEntries() == machine.LatestSequence() - 3,
        "the journal keeps the latest 3 calls and counts the rest");
  Check(sim::kDefaultJournalCapacity == 10000, "the journal's default capacity");

  // No scope is installed now: the library uses the default machine, which the scripts that run
  // this host ask for (BIOMETRICS_DEMO=1).
  std::optional<sim::Machine> defaultMachine = sim::DefaultMachine();
  Check(defaultMachine.has_value(),
        "the default platform is the simulated default machine (run with BIOMETRICS_DEMO=1)");
  if (defaultMachine) {
    defaultMachine->ClearJournal();
    static_cast<void>(Biometrics::Varnik().GetFingerPrintUnits());
    Check(!defaultMachine->Journal().empty() && defaultMachine->GetLedger().IsClear(),
          "the default machine's journal and ledger, through the handle");
    const std::uint64_t latest = defaultMachine->LatestSequence();
    defaultMachine.reset();
    Check(sim::DefaultMachine()->LatestSequence() == latest,
          "the default machine outlives the host's handle on it");
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: control-surface-host SCENARIO-FILE\n";
    return 2;
  }
  // The faults below make the library log errors that this host has no use for.
  log4cxx::Logger::getRootLogger()->setLevel(log4cxx::Level::getOff());
  try {
    Schemas();
    MachineModel();
    Scenarios(argv[1]);
    JournalAndDefaultMachine();
  } catch (const std::exception& error) {
    Check(false, std::string("unexpected exception: ") + error.what());
  }
  if (gFailures == 0) {
    std::cout << "control-surface-host: every declaration linked and answered\n";
  }
  return gFailures == 0 ? 0 : 1;
}
