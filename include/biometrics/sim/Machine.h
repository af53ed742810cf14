// The simulated machine: the platform that the library runs on where the Windows Biometric
// Framework is not available. A host scripts a whole machine with it (fingerprint units, the
// console session and its user, enrollments, touches, failures of any platform call) and
// installs it with MachineScope; everything the library then does is answered by this machine,
// journalled and accounted for in its ledger.
//
// All methods may be called from any thread.
#pragma once

#include <biometrics/Export.h>
#include <biometrics/platform/WinBio.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <biometrics/StdMembersBegin.h>

namespace Biometrics::sim {

namespace detail {
class SimPlatform;
}
class Machine;
[[nodiscard]] BIOMETRICS_EXPORT std::optional<Machine> DefaultMachine();  // described below

// A fingerprint unit as the framework describes it, in the schema's field order. Each text holds
// at most 256 characters; one of exactly 256 leaves its schema array without a terminator.
struct UnitDescription {
  // The schema's UnitId.
  WINBIO_UNIT_ID unitId = 1;
  // The schema's PoolType.
  WINBIO_POOL_TYPE poolType = WINBIO_POOL_SYSTEM;
  // The schema's BiometricFactor.
  WINBIO_BIOMETRIC_TYPE biometricFactor = WINBIO_TYPE_FINGERPRINT;
  // The schema's SensorSubType.
  WINBIO_BIOMETRIC_SENSOR_SUBTYPE sensorSubType = 0;
  // The schema's Capabilities.
  WINBIO_CAPABILITIES capabilities = 0;
  // The schema's DeviceInstanceId.
  std::wstring deviceInstanceId;
  // The schema's Description.
  std::wstring description;
  // The schema's Manufacturer.
  std::wstring manufacturer;
  // The schema's Model.
  std::wstring model;
  // The schema's SerialNumber.
  std::wstring serialNumber;
  // The schema's FirmwareVersion.
  WINBIO_VERSION firmwareVersion{1, 0};
};

// The schema for a description, zero-filled past each text. Throws std::invalid_argument when a
// text is longer than 256 characters.
BIOMETRICS_EXPORT WINBIO_UNIT_SCHEMA MakeSchema(const UnitDescription& unit);

// Whether `text` is a SID as the machine reads one: "S-1-", an authority of up to 48 bits, then 1
// to 15 sub-authorities of 32 bits, all in plain decimal ("S-1-5-21-1-2-3-1001").
BIOMETRICS_EXPORT bool IsSid(std::string_view text);

// The platform calls that a Fault may name, in the order of the platform's interface.
BIOMETRICS_EXPORT std::vector<std::string> FaultCallNames();

// What touches the sensor.
enum class TouchKind {
  Finger,         // a finger of a user: a match if that user has it enrolled on the unit
  BadCapture,     // the sensor could not read the finger: WINBIO_E_BAD_CAPTURE
  UnknownFinger,  // a finger nobody enrolled: WINBIO_E_UNKNOWN_ID
};

// A touch of a sensor. Touches wait in a queue; the oldest pending identify takes the first one,
// which lands `after` (machine time) once that identify has started. A touch that lands is used
// up unless it repeats; an identify cancelled before its touch lands leaves the touch queued.
struct Touch {
  // When it lands, in machine time from the start of the identify that takes it; not negative.
  std::chrono::milliseconds after{0};
  // What touches the sensor.
  TouchKind kind = TouchKind::Finger;
  std::optional<std::string> user;                    // SID text; default: the console user
  std::optional<WINBIO_UNIT_ID> unitId;               // default: a unit where the user is enrolled
  std::optional<WINBIO_BIOMETRIC_SUBTYPE> subFactor;  // default: the user's first on that unit
  WINBIO_REJECT_DETAIL rejectDetail = 0;              // reported with a bad capture
  bool repeat = false;                                // lands on every identify, never used up
};

// The library's operations, for a fault that counts only the calls made during one of them: a
// Varnik's GetFingerPrintUnits, an IdentifyFinger's Identify (its worker's calls included) or
// Cancel, CheckReadiness, RecordMachine. A call made inside two (a recording's discovery) is made
// during the outer one. docs/scenarios.md lists the calls each makes, in order.
enum class Operation { Discovery, Identification, Doctor, Record };

// Makes a platform call fail (or answer otherwise) on its nth call, counted from 1 per call name
// over the machine's life, or on every call when nth is 0; with `during`, counted among (and
// applying to) only the calls made during that operation, over the machine's life.
//
// For calls that return an HRESULT, a negative result replaces the call: nothing else happens
// but the out-values below. A non-negative result lets the call do its work and then replaces its
// success code (a positive success code, say). Every other call (BOOL, DWORD, HANDLE, errno_t,
// int results) is replaced: it returns `result` (0 for a null HANDLE) and does nothing else.
// In every case the thread's last error becomes `lastError`.
struct Fault {
  std::string call;  // the platform call's name, e.g. "WinBioOpenSession"
  // Which call fails, counted from 1 per call name; 0: every call.
  std::uint32_t nth = 1;
  std::int64_t result = 0;  // an HRESULT may be given as its 32-bit pattern or as a negative value
  // The thread's last error after the call.
  DWORD lastError = 0;
  // For WinBioEnumBiometricUnits and WinBioEnumEnrollments: the out-values the call hands back.
  std::optional<bool> nullArray;  // true: a null array; false: an allocated one (to be freed)
  // The count handed back, at most 1024.
  std::optional<SIZE_T> count;
  std::optional<Operation> during;  // last, so that brace-initialised faults keep their meaning
};

// How many calls a machine's journal keeps unless it is told otherwise (SetJournalCapacity, or a
// scenario's "journal_capacity"): the latest 10 000, a few megabytes.
inline constexpr std::size_t kDefaultJournalCapacity = 10000;

// One platform call as the journal keeps it. Values are printed as follows: integers in decimal,
// HRESULT results as "0x" and upper-case hex ("0x80098003"), BOOL results as "0" or "1", handles
// as "handle:N", pointers as "null" or "&", identities as "identity(type=3,sid=S-1-5-...)" or
// "identity(type=0)". `arguments` are the in-values in the call's order, with out-parameters shown
// as "out" (or "null" when the caller passed none); `outputs` are "name=value" pairs of what the
// call stored, e.g. "session=7", "array=&", "count=2", "exitcode=4294967291".
struct BIOMETRICS_EXPORT JournalEntry {
  // The call's number, from 1, over the life of the machine (or the JournalScope).
  std::uint64_t sequence = 0;
  // The platform call's name, e.g. "WinBioOpenSession".
  std::string call;
  // The in-values, in the call's order.
  std::vector<std::string> arguments;
  // What the call returned.
  std::string result;
  // What the call stored, as "name=value".
  std::vector<std::string> outputs;

  // "WinBioOpenSession(8, 1, 0, null, 0, null, out) -> 0x0 {session=7}"
  [[nodiscard]] std::string ToString() const;
};

// The platform resources alive on the machine right now.
struct BIOMETRICS_EXPORT Ledger {
  // Sessions opened by WinBioOpenSession and not yet closed.
  std::size_t sessions = 0;
  // Arrays handed out by WinBioEnumBiometricUnits or WinBioEnumEnrollments, not yet freed.
  std::size_t frameworkArrays = 0;
  // Tokens handed out by WTSQueryUserToken, not yet closed.
  std::size_t tokenHandles = 0;
  // Thread handles handed out by CreateThread, not yet closed.
  std::size_t threadHandles = 0;
  // Threads started by CreateThread that have not returned.
  std::size_t runningThreads = 0;
  // Focus taken by WinBioAcquireFocus and not given back.
  std::size_t focusHolds = 0;

  // True when every count is 0: nothing is left to release.
  [[nodiscard]] bool IsClear() const;
  // "sessions=0 frameworkArrays=0 tokenHandles=0 threadHandles=0 runningThreads=0 focusHolds=0"
  [[nodiscard]] std::string ToString() const;
};

// Every count equal. Outside the struct, so that the export applies: a friend does not take its
// class's visibility.
BIOMETRICS_EXPORT bool operator==(const Ledger& left, const Ledger& right);

// A scenario file (or text) that does not describe a machine: names the source, the field (as a
// JSON pointer such as "/units/0/capabilities") and what was expected there.
class BIOMETRICS_EXPORT ScenarioError : public std::runtime_error {
 public:
  // what() reads "source: field: expected", or "source: expected" without a field.
  ScenarioError(std::string source, std::string field, std::string expected);
  // The file's path, or the name given to FromScenarioText.
  [[nodiscard]] const std::string& source() const noexcept { return mSource; }
  // Empty when the fault lies in the text as a whole: unreadable, too large, not JSON.
  [[nodiscard]] const std::string& field() const noexcept { return mField; }
  // What was expected, in plain words.
  [[nodiscard]] const std::string& expected() const noexcept { return mExpected; }

 private:
  std::string mSource;
  std::string mField;
  std::string mExpected;
};

// A simulated machine. The object owns its machine, except a handle on the default machine
// (DefaultMachine()); once moved from, every method but destruction and assignment throws
// std::logic_error.
class BIOMETRICS_EXPORT Machine {
 public:
  // No units; console session 1 with nobody logged on; the process runs as the system account
  // and may take the sensor focus; no touches, no faults; clock scale 1; a journal of
  // kDefaultJournalCapacity calls.
  Machine();
  // Ends pending identifies (WINBIO_E_CANCELED), releases held threads and waits for the
  // machine's threads; a handle on the default machine (DefaultMachine()) leaves that machine
  // running. Destroying a machine while a host thread waits in Identify on it is an error: the
  // process stops with a message on standard error (cancel and join first).
  ~Machine();
  // Takes over the other's machine.
  Machine(Machine&& other) noexcept;
  // Ends the machine this one owned, as the destructor does, and takes over the other's.
  Machine& operator=(Machine&& other) noexcept;
  Machine(const Machine&) = delete;
  Machine& operator=(const Machine&) = delete;

  // Throw ScenarioError for a file that cannot be read or does not describe a machine.
  static Machine FromScenarioFile(const std::filesystem::path& file);
  // `sourceName` names the text in a ScenarioError.
  static Machine FromScenarioText(std::string_view json, const std::string& sourceName);

  // Two units: unit 1, secure (Synaptics, secure processing) with the console user enrolled; unit
  // 2, not secure, nobody enrolled. A finger of the console user touches unit 1 two seconds into
  // every identification.
  static Machine Demo();

  // --- The machine model -----------------------------------------------------------------------
  void AddUnit(const UnitDescription& unit);
  // A unit as its schema gives it, copied: a text may fill its array without a terminator.
  void AddUnit(const WINBIO_UNIT_SCHEMA& schema);
  void SetConsoleSession(DWORD sessionId);  // 0xFFFFFFFF: no session at the console
  // SID text such as "S-1-5-21-1-2-3-1001"; nullopt: nobody logged on. Throws
  // std::invalid_argument for text that is not a SID.
  void SetConsoleUser(const std::optional<std::string>& sid);
  // false: WTSQueryUserToken fails with 1314, and WinBioAcquireFocus and WinBioReleaseFocus
  // answer E_ACCESSDENIED, as the framework does for any account but LocalSystem.
  void SetSystemAccount(bool isSystem);
  // Overrides the account's rule for the focus: false, WinBioAcquireFocus and WinBioReleaseFocus
  // answer E_ACCESSDENIED; true, they succeed whatever the account.
  void SetFocusGranted(bool granted);
  void ClearFocusOverride();  // the focus follows the account again
  // true: the machine stands for a Linux machine's fprintd (a recording of one), so the readiness
  // report gives Linux's causes and remedies (fprintd-enroll, polkit, logind's seat). The calls
  // answer alike either way. A scenario's "framework": "fprintd".
  void SetStandsForFprintd(bool fprintd);
  // Makes the unit's database know the user; the sub-factors are its enrolled fingers (none: known
  // but nothing enrolled on that unit). For a unit and user it already has, the sub-factors replace
  // the ones it had, and the enrollment keeps its place among the others (a scenario file may name
  // each pair only once). Throws std::invalid_argument for a bad SID.
  void Enroll(WINBIO_UNIT_ID unitId, const std::string& sid,
              const std::vector<WINBIO_BIOMETRIC_SUBTYPE>& subFactors);
  // Queues the touch. Throws std::invalid_argument for a negative `after` or a bad SID.
  void AddTouch(const Touch& touch);
  // Empties the touch queue, repeating touches included; pending identifies wait on.
  void ClearTouches();
  // Throws std::invalid_argument for an unknown call name, a result that does not fit 32 bits or a
  // count above 1024. Of two faults on the same call number, the first added holds.
  void AddFault(const Fault& fault);
  // Each machine millisecond lasts `realMillisecondsPerMachineMillisecond` real milliseconds, for
  // waits and touches alike: 0.001 lets a 60 000 ms wait pass in 60 ms. A change applies at once
  // to waits and touches under way, measured from their start. Throws std::invalid_argument
  // unless the scale is greater than 0 and at most 1440, at which the library's 60 000 ms wait
  // lasts a day.
  void SetClockScale(double realMillisecondsPerMachineMillisecond);
  // Real milliseconds per machine millisecond, as last set (1 unless changed).
  [[nodiscard]] double ClockScale() const;

  // --- Observation -----------------------------------------------------------------------------
  // The machine model as a scenario file (JSON, UTF-8, ending in a newline) with every top-level
  // field written out: units, console, process, enrollments, the touches still queued, faults, the
  // clock scale and the journal's capacity. Loading it gives a machine that writes the same text.
  // The text always loads when the machine came from a scenario: where the full writing would pass
  // the loader's 65 536 values, every field at the loader's default is left out instead. A
  // unit text is written up to its terminator, and a wide character that names no Unicode character
  // becomes U+FFFD.
  [[nodiscard]] std::string ToScenarioText() const;
  // The journal holds the latest calls, oldest first, at most its capacity: each call beyond it
  // pushes out the oldest one, which DroppedJournalEntries() counts. Calls are kept as the raw
  // values they passed and returned and turned into text only here, when the journal is read.
  [[nodiscard]] std::vector<JournalEntry> Journal() const;
  [[nodiscard]] std::vector<std::string> CallNames() const;  // the journal's call names, in order
  [[nodiscard]] std::string JournalText() const;             // one ToString() line per call
  // Empties the journal and resets the dropped count; sequence numbers go on from where they were.
  void ClearJournal();
  // Keeps at most `entries` calls from now on, dropping the oldest at once (and counting them)
  // when more are kept. 0 keeps none, while calls are still numbered and counted.
  void SetJournalCapacity(std::size_t entries);
  // Calls pushed out of the journal by its capacity since it was last cleared.
  [[nodiscard]] std::uint64_t DroppedJournalEntries() const;
  // The sequence number of the latest call so far, kept or dropped; 0 before the first. A journal
  // entry with a greater number was made after this moment. Takes no lock: a log appender may ask
  // from inside any library call.
  [[nodiscard]] std::uint64_t LatestSequence() const;
  // The platform resources alive on the machine now.
  [[nodiscard]] Ledger GetLedger() const;
  // True once no thread that the machine started is running; false if the limit passed first.
  [[nodiscard]] bool WaitForThreadsToEnd(std::chrono::milliseconds limit) const;
  // True once at least `count` identify calls are blocked waiting for a touch.
  [[nodiscard]] bool WaitForPendingIdentify(std::chrono::milliseconds limit,
                                            std::size_t count = 1) const;
  // True once `call` (a name of FaultCallNames()) has been made at least `count` times over the
  // machine's life; a call that blocks counts from when it begins. Throws std::invalid_argument
  // for any other name.
  [[nodiscard]] bool WaitForCalls(std::string_view call, std::uint64_t count,
                                  std::chrono::milliseconds limit) const;

  // --- Threads ---------------------------------------------------------------------------------
  // While the hold is on, each thread that the machine starts (CreateThread: an identification's
  // worker) waits before its start routine runs, until ReleaseHeldThreads: the routine has read
  // nothing and called nothing yet, so a test can make anything happen first (a Cancel, the
  // controller's return). A held thread counts as running. Turning the hold off holds no new
  // thread and releases none already held; ReleaseHeldThreads releases them all and leaves the
  // hold as it is. A Machine that goes away releases its held threads first.
  void HoldNewThreads(bool hold);
  // Lets every held thread run its start routine.
  void ReleaseHeldThreads();
  // True once at least `count` threads are held (each is held from its CreateThread on).
  [[nodiscard]] bool WaitForHeldThreads(std::chrono::milliseconds limit,
                                        std::size_t count = 1) const;

 private:
  friend class MachineScope;
  friend std::optional<Machine> DefaultMachine();
  explicit Machine(std::shared_ptr<detail::SimPlatform> platform);
  std::shared_ptr<detail::SimPlatform> mPlatform;
};

// A handle on the default machine: the simulated machine that the library uses when no
// MachineScope is installed when the environment asks for it, made on first use from
// BIOMETRICS_SCENARIO (or as Demo() for BIOMETRICS_DEMO=1), as the library's first call would
// make it. nullopt when this process's default platform is the real machine: neither variable
// asks for the simulated one. The handle is a Machine like any
// other (read and clear its journal, read its ledger, add touches and faults), except that
// destroying it leaves the default machine running: that machine lives as long as the process.
// At exit it stops answering, before the logging library's own objects go (not on Windows, where
// the process ends its threads): a call waiting in it (an Identify, a worker's identify) never
// returns, nor does any call made from then on, and a held or new thread never begins its
// routine; its threads still running library code get a second to end or to reach it. A host
// cancels its identifications and joins its threads before it exits (docs/package.md).
std::optional<Machine> DefaultMachine();

// Makes a machine the platform of this process for the scope's lifetime; the previous platform
// comes back when it ends. Scopes nest: end each before the scopes (MachineScope or JournalScope)
// made before it; one ended out of order stops the process with a message. Install and remove
// scopes on one thread, while no library call runs. The machine must outlive the scope.
class BIOMETRICS_EXPORT MachineScope {
 public:
  // Throws std::logic_error for a machine that was moved from.
  explicit MachineScope(Machine& machine);
  ~MachineScope();
  MachineScope(const MachineScope&) = delete;
  MachineScope& operator=(const MachineScope&) = delete;
  MachineScope(MachineScope&&) = delete;
  MachineScope& operator=(MachineScope&&) = delete;

 private:
  struct Installed;
  std::unique_ptr<Installed> mInstalled;
};

// The environment variable that names a scenario file for the default machine, the one the
// library uses when no MachineScope is installed. Without it (or when it is empty) the default is
// the real machine, or Demo() for BIOMETRICS_DEMO=1. A file that cannot be loaded gives one line on
// standard error and a machine on which every framework call fails at once (docs/scenarios.md).
inline constexpr const char* kScenarioEnvironmentVariable = "BIOMETRICS_SCENARIO";

// The environment variable that asks for Demo() as the default machine when it is "1" (any other
// value asks for nothing) and BIOMETRICS_SCENARIO names no file. Without either, the default
// platform is the real machine (fprintd on Linux, the Windows Biometric Framework on Windows).
inline constexpr const char* kDemoEnvironmentVariable = "BIOMETRICS_DEMO";

}  // namespace Biometrics::sim

#include <biometrics/StdMembersEnd.h>
