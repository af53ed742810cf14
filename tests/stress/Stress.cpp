// The library under load, as a hostile host would drive it: many threads discovering units while
// every kind of platform call fails now and then, and identifications raced by cancels at random
// moments and by time-outs, one at a time and many at once. Checks that every status is one the
// library documents, that every list is well formed, that everything obtained is released (but
// what a refused release kept) and every thread ended, and that nothing hangs past a limit.
//
// Usage: biometrics_stress [--threads N] [--discoveries N] [--identifications N] [--seed N]
//                          [--limit SECONDS]
// The size and the seed are printed first; the same seed gives the same machines, faults, touches
// and cancel offsets (the threads' interleaving is the scheduler's).
#include <biometrics/Biometrics.h>
#include <biometrics/sim/Machine.h>

#include <log4cxx/appenderskeleton.h>
#include <log4cxx/logger.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace stress {

namespace helpers = ::log4cxx::helpers;
namespace sim = Biometrics::sim;
using Biometrics::DWORD;
using Biometrics::SIZE_T;
using Biometrics::WINBIO_BIOMETRIC_SUBTYPE;
using Biometrics::WINBIO_UNIT_ID;
using Clock = std::chrono::steady_clock;
using Random = std::mt19937_64;

struct Options {
  unsigned threads = 8;
  unsigned discoveries = 4000;
  unsigned identifications = 400;
  std::uint64_t seed = std::random_device{}();
  unsigned limitSeconds = 300;
};

// Every line the library logs goes through here, from every thread at once.
class CountingAppender : public log4cxx::AppenderSkeleton {
 public:
  DECLARE_LOG4CXX_OBJECT(CountingAppender)
  BEGIN_LOG4CXX_CAST_MAP()
  LOG4CXX_CAST_ENTRY(CountingAppender)
  LOG4CXX_CAST_ENTRY_CHAIN(AppenderSkeleton)
  END_LOG4CXX_CAST_MAP()

  void close() override {}
  [[nodiscard]] bool requiresLayout() const override { return false; }
  [[nodiscard]] std::uint64_t Lines() const { return mLines.load(); }

 protected:
  void append(const log4cxx::spi::LoggingEventPtr& /*event*/, helpers::Pool& /*pool*/) override {
    ++mLines;
  }

 private:
  std::atomic<std::uint64_t> mLines{0};
};

// What went wrong, from any thread; the run fails if anything is here at the end.
class Failures {
 public:
  void Add(const std::string& what) {
    const std::lock_guard<std::mutex> lock(mMutex);
    if (mFailures.size() < 20) {
      mFailures.push_back(what);
    }
    ++mCount;
  }
  [[nodiscard]] bool Report(std::ostream& out) const {
    const std::lock_guard<std::mutex> lock(mMutex);
    for (const std::string& failure : mFailures) {
      out << "stress: FAILED: " << failure << "\n";
    }
    if (mCount > mFailures.size()) {
      out << "stress: and " << mCount - mFailures.size() << " more\n";
    }
    return mCount == 0;
  }

 private:
  mutable std::mutex mMutex;
  std::vector<std::string> mFailures;
  std::size_t mCount = 0;
};

std::uint64_t Between(Random& random, std::uint64_t low, std::uint64_t high) {
  return std::uniform_int_distribution<std::uint64_t>(low, high)(random);
}

bool OneIn(Random& random, std::uint64_t n) { return Between(random, 1, n) == 1; }

// --- Faults: for each call, the ways the platform can fail it ---------------------------------

// The releases: a fault that refuses one keeps the resource, so the ledger at the end may show
// as many as were refused.
struct ReleaseFaults {
  std::size_t sessions = 0;
  std::size_t arrays = 0;
  std::size_t handles = 0;
  std::size_t focus = 0;
};

sim::Fault FaultOf(const std::string& call, std::uint32_t nth, std::int64_t result,
                   DWORD lastError = 0) {
  sim::Fault fault;
  fault.call = call;
  fault.nth = nth;
  fault.result = result;
  fault.lastError = lastError;
  return fault;
}

std::int64_t Pick(Random& random, std::initializer_list<std::int64_t> values) {
  return *(values.begin() + Between(random, 0, values.size() - 1));
}

constexpr std::int64_t kEFail = 0x80004005;
constexpr std::int64_t kEAccessDenied = 0x80070005;
constexpr std::int64_t kEHandle = 0x80070006;
constexpr std::int64_t kEInvalidArg = 0x80070057;
constexpr std::int64_t kSFalse = 1;

// A failure of `call` on its `nth` call, as the platform could answer it.
sim::Fault RandomFault(Random& random, const std::string& call, std::uint32_t nth,
                       ReleaseFaults& releases) {
  if (call == "WinBioEnumBiometricUnits" || call == "WinBioEnumEnrollments") {
    sim::Fault fault = FaultOf(call, nth, Pick(random, {kEFail, kEAccessDenied, 0, kSFalse}));
    if (OneIn(random, 2)) {
      fault.nullArray = OneIn(random, 2);
    }
    if (OneIn(random, 2)) {
      fault.count =
          static_cast<SIZE_T>(OneIn(random, 8) ? Between(random, 0, 1024) : Between(random, 0, 4));
    }
    return fault;
  }
  if (call == "WinBioFree" || call == "WinBioCloseSession" || call == "WinBioReleaseFocus") {
    const std::int64_t result = Pick(random, {kEInvalidArg, kEHandle, kSFalse});
    if (result < 0 || result > 0x7FFFFFFF) {
      ++(call == "WinBioFree"           ? releases.arrays
         : call == "WinBioCloseSession" ? releases.sessions
                                        : releases.focus);
    }
    return FaultOf(call, nth, result);
  }
  if (call == "CloseHandle") {
    ++releases.handles;
    return FaultOf(call, nth, 0, 6);
  }
  if (call == "WinBioOpenSession") {
    return FaultOf(call, nth, Pick(random, {kEAccessDenied, kEFail}), 5);
  }
  if (call == "WinBioAcquireFocus") {
    return FaultOf(call, nth, Pick(random, {kEAccessDenied, kEHandle, kSFalse}));
  }
  if (call == "WinBioIdentify") {
    return FaultOf(call, nth, Pick(random, {0x80098008, 0x80098003, 0x80098004, kEFail, kSFalse}));
  }
  if (call == "WinBioCancel") {
    return FaultOf(call, nth, Pick(random, {kEFail, kSFalse}), 87);
  }
  if (call == "WTSGetActiveConsoleSessionId") {
    return FaultOf(call, nth, Pick(random, {0xFFFFFFFF, 7}));
  }
  if (call == "WTSQueryUserToken") {
    return FaultOf(call, nth, 0, static_cast<DWORD>(Pick(random, {1008, 1314, 0})));
  }
  if (call == "GetTokenInformation") {
    return FaultOf(call, nth, 0, static_cast<DWORD>(Pick(random, {122, 0})));
  }
  if (call == "CopySid" || call == "GetLengthSid") {
    return FaultOf(call, nth, 0, 87);
  }
  if (call == "CreateThread") {
    return FaultOf(call, nth, 0, 8);
  }
  if (call == "WaitForSingleObject") {
    return FaultOf(call, nth, Pick(random, {0xFFFFFFFF, 258}), 6);
  }
  if (call == "GetExitCodeThread") {
    return FaultOf(call, nth, 0, 6);
  }
  if (call == "GetLastError") {
    return FaultOf(call, nth, Pick(random, {0, 5, 1008, 0x7FFFFFFF}));
  }
  if (call == "wcstombs_s") {
    return FaultOf(call, nth, Pick(random, {22, 34, 84}));
  }
  return FaultOf(call, nth, 0, 1113);  // MultiByteToWideChar
}

const std::vector<std::string>& CallNames() {
  static const std::vector<std::string> names = sim::FaultCallNames();
  return names;
}

// How often one discovery on `units` units makes each call, about; an identification (one unit)
// makes each of its calls about once.
std::uint64_t CallsPerDiscovery(const std::string& call, std::uint64_t units) {
  if (call == "WinBioEnumBiometricUnits" || call == "GetLastError") {
    return 1;
  }
  if (call == "wcstombs_s") {
    return 2 * units;
  }
  if (call == "MultiByteToWideChar") {
    return 4 * units;
  }
  return units;
}

// `perCall` faults for each call name, each on a call number among the first that `operations`
// discoveries or identifications make of it.
ReleaseFaults AddRandomFaults(sim::Machine& machine, Random& random, std::uint64_t operations,
                              std::uint64_t units, std::uint64_t perCall, std::uint64_t& added) {
  ReleaseFaults releases;
  for (const std::string& call : CallNames()) {
    const std::uint64_t calls = operations * CallsPerDiscovery(call, units);
    for (std::uint64_t fault = 0; fault < perCall; ++fault) {
      const auto nth =
          static_cast<std::uint32_t>(Between(random, 1, std::max<std::uint64_t>(calls, 1)));
      machine.AddFault(RandomFault(random, call, nth, releases));
      ++added;
    }
  }
  return releases;
}

// The ledger after a phase: every thread ended, and nothing held but what a refused release kept.
void CheckLedger(const sim::Machine& machine, const ReleaseFaults& refused, const char* phase,
                 Failures& failures) {
  if (!machine.WaitForThreadsToEnd(std::chrono::seconds(30))) {
    failures.Add(std::string(phase) + ": threads still running: " + machine.GetLedger().ToString());
  }
  const sim::Ledger ledger = machine.GetLedger();
  if (ledger.sessions > refused.sessions || ledger.frameworkArrays > refused.arrays ||
      ledger.tokenHandles + ledger.threadHandles > refused.handles ||
      ledger.focusHolds > refused.focus || ledger.runningThreads != 0) {
    failures.Add(std::string(phase) + ": resources left: " + ledger.ToString() + " (refused " +
                 std::to_string(refused.sessions) + " closes, " + std::to_string(refused.arrays) +
                 " frees, " + std::to_string(refused.handles) + " handle closes, " +
                 std::to_string(refused.focus) + " focus releases)");
  }
}

// --- Discovery ---------------------------------------------------------------------------------

constexpr const char* kUser = "S-1-5-21-1-2-3-1001";

struct Discovered {
  std::uint64_t lists = 0;
  std::uint64_t units = 0;
};

// A machine of 1 to 8 fingerprint units, each knowing the console user with or without fingers
// or not at all; `enrolled` says which units a fault-free list marks.
sim::Machine UnitsMachine(Random& random, std::vector<bool>& enrolled) {
  sim::Machine machine;
  machine.SetJournalCapacity(1000);  // a long run keeps its memory flat
  machine.SetConsoleUser(kUser);
  const std::uint64_t units = Between(random, 1, 8);
  for (WINBIO_UNIT_ID unitId = 1; unitId <= units; ++unitId) {
    sim::UnitDescription unit;
    unitId == 1 ? unit.manufacturer = L"Synaptics" : unit.manufacturer = L"Contoso";
    unit.unitId = unitId;
    unit.capabilities = OneIn(random, 2) ? 0x10000U : 0U;
    machine.AddUnit(unit);
    const std::uint64_t kind = Between(random, 0, 2);
    if (kind > 0) {
      machine.Enroll(unitId, kUser,
                     kind == 2 ? std::vector<WINBIO_BIOMETRIC_SUBTYPE>{2, 7}
                               : std::vector<WINBIO_BIOMETRIC_SUBTYPE>{});
    }
    enrolled.push_back(kind == 2);
  }
  return machine;
}

// A list is well formed whatever failed: at most the largest count a framework array may have,
// every record enabled, of a factor that a schema can name, with no text to show.
void CheckList(const std::vector<Biometrics::CBiometricUnit>& units,
               const std::vector<bool>* expected, Failures& failures) {
  if (units.size() > 1024) {
    failures.Add("a list of " + std::to_string(units.size()) + " units");
  }
  for (const Biometrics::CBiometricUnit& unit : units) {
    const Biometrics::BioFactorTypes factor = unit.getFactorType();
    if ((factor != Biometrics::FINGERPRINT && factor != Biometrics::UNKNOWN_FACTOR) ||
        !unit.isEnabled() || !unit.toString().empty()) {
      failures.Add("a record of factor " + std::to_string(factor) + ", enabled " +
                   std::to_string(unit.isEnabled()));
    }
  }
  if (expected != nullptr) {
    bool same = units.size() == expected->size();
    for (std::size_t index = 0; same && index < units.size(); ++index) {
      same = units[index].isEnrolled() == (*expected)[index] &&
             units[index].getFactorType() == Biometrics::FINGERPRINT;
    }
    if (!same) {
      failures.Add("a fault-free list of " + std::to_string(units.size()) +
                   " units is not the machine's " + std::to_string(expected->size()));
    }
  }
}

Discovered Discover(const Options& options, Random& random, bool faults, std::uint64_t count,
                    std::uint64_t& faultsAdded, Failures& failures) {
  std::vector<bool> enrolled;
  sim::Machine machine = UnitsMachine(random, enrolled);
  ReleaseFaults refused;
  if (faults) {
    // About two faults per discovery in all.
    refused = AddRandomFaults(machine, random, count, enrolled.size(),
                              1 + count * 2 / CallNames().size(), faultsAdded);
  }
  const sim::MachineScope scope(machine);
  std::atomic<std::uint64_t> lists{0};
  std::atomic<std::uint64_t> units{0};
  Biometrics::Varnik shared;
  std::vector<std::thread> threads;
  for (unsigned thread = 0; thread < options.threads; ++thread) {
    threads.emplace_back([&, thread] {
      Biometrics::Varnik own;
      Biometrics::Varnik& varnik = thread % 2 == 0 ? shared : own;
      for (std::uint64_t call = thread; call < count; call += options.threads) {
        const std::vector<Biometrics::CBiometricUnit> list = varnik.GetFingerPrintUnits();
        CheckList(list, faults ? nullptr : &enrolled, failures);
        ++lists;
        units += list.size();
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  CheckLedger(machine, refused, faults ? "discovery with faults" : "discovery", failures);
  if (!faults && !machine.GetLedger().IsClear()) {
    failures.Add("discovery: the ledger is not clear: " + machine.GetLedger().ToString());
  }
  return {lists.load(), units.load()};
}

// --- Identification -----------------------------------------------------------------------------

// 60 000 machine milliseconds pass in 12 real ones.
constexpr double kClockScale = 0.0002;

sim::Touch RandomTouch(Random& random) {
  sim::Touch touch;
  touch.after = std::chrono::milliseconds(Between(random, 0, 90000));
  const std::uint64_t kind = Between(random, 0, 5);
  touch.kind = kind == 0   ? sim::TouchKind::BadCapture
               : kind == 1 ? sim::TouchKind::UnknownFinger
                           : sim::TouchKind::Finger;
  return touch;
}

bool InRange(Biometrics::IdentifyStatus status) {
  return status <= Biometrics::F_SUCCESS && status >= Biometrics::F_CANCELED;
}

// One identification on its own host thread, with a canceller that waits `offset` and cancels,
// the way a host's user gives up at an arbitrary moment.
class RacedIdentification {
 public:
  RacedIdentification(std::chrono::microseconds offset, bool cancels)
      : mHost([this] { mStatus = mIdentification.Identify(); }) {
    if (cancels) {
      mCanceller = std::thread([this, offset] {
        std::this_thread::sleep_for(offset);
        mIdentification.Cancel();
      });
    }
  }
  RacedIdentification(const RacedIdentification&) = delete;
  RacedIdentification& operator=(const RacedIdentification&) = delete;
  RacedIdentification(RacedIdentification&&) = delete;
  RacedIdentification& operator=(RacedIdentification&&) = delete;
  ~RacedIdentification() = default;

  Biometrics::IdentifyStatus Join() {
    mHost.join();
    if (mCanceller.joinable()) {
      mCanceller.join();
    }
    return mStatus;
  }

 private:
  Biometrics::IdentifyFinger mIdentification;
  Biometrics::IdentifyStatus mStatus = Biometrics::F_SUCCESS;
  std::thread mHost;  // after the members it uses
  std::thread mCanceller;
};

void Identify(const Options& options, Random& random, bool faults, std::uint64_t count,
              std::map<int, std::uint64_t>& statuses, std::uint64_t& faultsAdded,
              Failures& failures) {
  sim::Machine machine;
  machine.SetJournalCapacity(1000);
  sim::UnitDescription unit;
  unit.manufacturer = L"Synaptics";
  machine.AddUnit(unit);
  machine.SetConsoleUser(kUser);
  machine.Enroll(1, kUser, {2});
  machine.SetClockScale(kClockScale);
  ReleaseFaults refused;
  if (faults) {
    // Each identification makes most calls once; about one fault in three identifications.
    refused = AddRandomFaults(machine, random, count, 1, 1 + count / 60, faultsAdded);
  }
  const sim::MachineScope scope(machine);
  const auto record = [&](Biometrics::IdentifyStatus status) {
    if (!InRange(status)) {
      failures.Add("an identification returned " + std::to_string(status));
    }
    ++statuses[status];
  };
  std::uint64_t done = 0;
  // One at a time, then batches of as many as there are threads.
  while (done < count / 2) {
    machine.ClearTouches();
    if (!OneIn(random, 4)) {
      machine.AddTouch(RandomTouch(random));
    }
    RacedIdentification identification(std::chrono::microseconds(Between(random, 0, 15000)),
                                       OneIn(random, 2));
    record(identification.Join());
    ++done;
  }
  while (done < count) {
    machine.ClearTouches();
    std::vector<std::unique_ptr<RacedIdentification>> batch;
    for (unsigned index = 0; index < options.threads && done < count; ++index, ++done) {
      if (OneIn(random, 2)) {
        machine.AddTouch(RandomTouch(random));
      }
      batch.push_back(std::make_unique<RacedIdentification>(
          std::chrono::microseconds(Between(random, 0, 15000)), OneIn(random, 2)));
    }
    for (const std::unique_ptr<RacedIdentification>& identification : batch) {
      record(identification->Join());
    }
  }
  // A worker whose session a fault kept from being cancelled or closed still waits: a touch
  // that repeats ends it, as a user's finger would.
  sim::Touch last;
  last.repeat = true;
  machine.AddTouch(last);
  CheckLedger(machine, refused, faults ? "identification with faults" : "identification", failures);
  if (!faults && !machine.GetLedger().IsClear()) {
    failures.Add("identification: the ledger is not clear: " + machine.GetLedger().ToString());
  }
}

// --- The run ------------------------------------------------------------------------------------

std::optional<Options> Parse(int argc, char** argv) {
  Options options;
  for (int index = 1; index + 1 < argc; index += 2) {
    const std::string name = argv[index];
    const std::string value = argv[index + 1];
    try {
      const unsigned long long number = std::stoull(value);
      if (name == "--threads" && number > 0 && number <= 256) {
        options.threads = static_cast<unsigned>(number);
      } else if (name == "--discoveries" && number <= 100000000) {
        options.discoveries = static_cast<unsigned>(number);
      } else if (name == "--identifications" && number <= 100000000) {
        options.identifications = static_cast<unsigned>(number);
      } else if (name == "--seed") {
        options.seed = number;
      } else if (name == "--limit" && number > 0 && number <= 86400) {
        options.limitSeconds = static_cast<unsigned>(number);
      } else {
        return std::nullopt;
      }
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
  if (argc % 2 == 0) {
    return std::nullopt;
  }
  return options;
}

int Run(const Options& options) {
  std::cout << "stress: seed=" << options.seed << " threads=" << options.threads
            << " discoveries=" << options.discoveries
            << " identifications=" << options.identifications << " limit=" << options.limitSeconds
            << "s" << std::endl;
  auto appender = std::make_shared<CountingAppender>();
  const log4cxx::LoggerPtr root = log4cxx::Logger::getRootLogger();
  root->addAppender(appender);
  root->setLevel(log4cxx::Level::getDebug());

  // Nothing may hang: past the limit the run fails, whatever it is doing.
  std::mutex mutex;
  std::condition_variable finished;
  bool done = false;
  std::thread watchdog([&] {
    std::unique_lock<std::mutex> lock(mutex);
    if (!finished.wait_for(lock, std::chrono::seconds(options.limitSeconds),
                           [&] { return done; })) {
      std::cout << "stress: FAILED: no end within " << options.limitSeconds
                << " s (seed=" << options.seed << ")" << std::endl;
      std::_Exit(2);
    }
  });

  const Clock::time_point start = Clock::now();
  Random random(options.seed);
  Failures failures;
  std::uint64_t faults = 0;
  const Discovered withFaults = Discover(
      options, random, true, options.discoveries - options.discoveries / 4, faults, failures);
  const Discovered clean =
      Discover(options, random, false, options.discoveries / 4, faults, failures);
  std::map<int, std::uint64_t> statuses;
  Identify(options, random, true, options.identifications - options.identifications / 4, statuses,
           faults, failures);
  Identify(options, random, false, options.identifications / 4, statuses, faults, failures);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  {
    const std::lock_guard<std::mutex> lock(mutex);
    done = true;
  }
  finished.notify_all();
  watchdog.join();
  root->removeAppender(appender);

  std::cout << "stress: " << withFaults.lists + clean.lists << " lists ("
            << withFaults.units + clean.units << " records), " << faults << " faults placed, "
            << appender->Lines() << " lines logged; statuses:";
  for (const auto& [status, number] : statuses) {
    std::cout << " " << status << "x" << number;
  }
  std::cout << "; " << seconds << " s" << std::endl;
  if (!failures.Report(std::cout)) {
    std::cout << "stress: FAILED (seed=" << options.seed << ")" << std::endl;
    return 1;
  }
  std::cout << "stress: passed" << std::endl;
  return 0;
}

// Last in the namespace: the macro opens a namespace named log4cxx of its own.
IMPLEMENT_LOG4CXX_OBJECT(CountingAppender)

}  // namespace stress

int main(int argc, char** argv) {
  const std::optional<stress::Options> options = stress::Parse(argc, argv);
  if (!options) {
    std::cerr << "usage: biometrics_stress [--threads N] [--discoveries N] [--identifications N] "
                 "[--seed N] [--limit SECONDS]"
              << std::endl;
    return 2;
  }
  return stress::Run(*options);
}
