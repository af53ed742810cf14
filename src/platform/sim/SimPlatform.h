// The simulated machine's state and its answers to every platform call. One mutex guards the
// whole machine, the journal included, so the journal's order is the order in which calls
// returned. Blocking calls wait on one condition variable that every change of state notifies.
// The threads the machine starts are joined as soon as they end, by a thread of the machine's own.
//
// The class is defined over one file per section of the seam (Framework.cpp, SessionAndToken.cpp,
// ThreadsAndWaits.cpp, TextAndCodePages.cpp), and one each for the fault table (Faults.cpp), the
// virtual clock (Clock.cpp), the machine's state (MachineState.cpp) and its life (SimPlatform.cpp).
#pragma once

#include "platform/Operation.h"
#include "platform/Platform.h"
#include "platform/Sid.h"
#include "platform/journal/Journal.h"

#include <biometrics/sim/Machine.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <vector>

namespace Biometrics::sim::detail {

// The platform calls, in the interface's order.
enum class PlatformCall : std::size_t {
  WinBioEnumBiometricUnits,
  WinBioFree,
  WinBioOpenSession,
  WinBioCloseSession,
  WinBioEnumEnrollments,
  WinBioAcquireFocus,
  WinBioIdentify,
  WinBioReleaseFocus,
  WinBioCancel,
  WTSGetActiveConsoleSessionId,
  WTSQueryUserToken,
  GetTokenInformation,
  CopySid,
  GetLengthSid,
  CloseHandle,
  CreateThread,
  WaitForSingleObject,
  GetExitCodeThread,
  GetLastError,
  wcstombs_s,
  MultiByteToWideChar,
};
inline constexpr std::size_t kPlatformCallCount = 21;

// The names of the calls a fault may name, in the interface's order: PlatformCall's.
const std::vector<std::string_view>& PlatformCallNames();

// A fault's "during" in a scenario: "discovery", "identification", "doctor" or "record".
std::string_view OperationName(Operation operation);
std::optional<Operation> OperationNamed(std::string_view name);  // nullopt for any other text

// The slowest clock a machine runs: the library's 60 000 ms wait then lasts a day, and no longer.
inline constexpr double kLargestClockScale = 1440.0;

class SimPlatform : public Platform, public std::enable_shared_from_this<SimPlatform> {
 public:
  SimPlatform();
  ~SimPlatform() override;
  SimPlatform(const SimPlatform&) = delete;
  SimPlatform& operator=(const SimPlatform&) = delete;
  SimPlatform(SimPlatform&&) = delete;
  SimPlatform& operator=(SimPlatform&&) = delete;

  // --- The machine model (Machine's control surface) -----------------------------------------
  void AddUnit(const WINBIO_UNIT_SCHEMA& schema);
  void SetConsoleSession(DWORD sessionId);
  void SetConsoleUser(const std::optional<SidBytes>& sid);
  void SetSystemAccount(bool isSystem);
  void SetFocusGranted(bool granted);  // an override of the account's rule
  void ClearFocusOverride();           // the focus follows the account again
  // What the machine was made from, for the readiness report: a scenario file's name, kDemoOrigin,
  // or empty for a machine built in code or from text.
  static constexpr const char* kDemoOrigin = "demo";
  void SetOrigin(std::string origin);
  [[nodiscard]] std::string Origin() const;
  // The machine stands for fprintd's (a recording of Linux): the readiness report's causes and
  // remedies are Linux's. The calls answer alike either way.
  void SetStandsForFprintd(bool fprintd);
  [[nodiscard]] bool StandsForFprintd() const;
  void Enroll(WINBIO_UNIT_ID unitId, const SidBytes& sid,
              const std::vector<WINBIO_BIOMETRIC_SUBTYPE>& subFactors);
  void AddTouch(const Touch& touch);  // throws std::invalid_argument for a bad user SID
  void ClearTouches();
  void AddFault(const Fault& fault);  // throws std::invalid_argument for an unknown call
  // Throws std::invalid_argument unless 0 < scale <= kLargestClockScale.
  void SetClockScale(double realMillisecondsPerMachineMillisecond);
  [[nodiscard]] double ClockScale() const;

  // The machine model as it stands, copied out whole under the lock: what a scenario describes.
  struct Model {
    struct Enrolled {
      WINBIO_UNIT_ID unitId = 0;
      SidBytes sid;
      std::vector<WINBIO_BIOMETRIC_SUBTYPE> subFactors;
    };
    struct Queued {
      Touch touch;
      std::optional<SidBytes> user;  // the touch's user, read
    };
    std::vector<WINBIO_UNIT_SCHEMA> units;
    DWORD consoleSession = 0;
    std::optional<SidBytes> consoleUser;
    bool systemAccount = true;
    std::optional<bool> focusOverride;  // none: the focus follows the account
    bool standsForFprintd = false;
    std::vector<Enrolled> enrollments;
    std::vector<Queued> touches;
    std::vector<Fault> faults;
    double clockScale = 1.0;
    std::size_t journalCapacity = kDefaultJournalCapacity;
  };
  [[nodiscard]] Model CopyModel() const;  // defined beside the scenario writer

  [[nodiscard]] std::vector<JournalEntry> Journal() const;
  void ClearJournal();
  void SetJournalCapacity(std::size_t entries);
  [[nodiscard]] std::uint64_t DroppedJournalEntries() const;
  // Read without the machine's lock, so that a log appender may ask from inside any call.
  [[nodiscard]] std::uint64_t LatestSequence() const {
    return mLatestSequence.load(std::memory_order_acquire);
  }
  [[nodiscard]] Ledger GetLedger() const;
  [[nodiscard]] bool WaitForThreadsToEnd(std::chrono::milliseconds limit) const;
  [[nodiscard]] bool WaitForPendingIdentify(std::chrono::milliseconds limit,
                                            std::size_t count) const;
  // True once every thread the machine started has been joined, not only ended.
  [[nodiscard]] bool WaitForThreadsToBeJoined(std::chrono::milliseconds limit) const;
  // How many threads that are not the machine's own wait for a thread of it now
  // (WaitForSingleObject): a host thread in Identify.
  [[nodiscard]] std::size_t HostThreadsWaiting() const;

  // While on, each thread the machine starts from then on waits before its start routine runs,
  // counted as running, until ReleaseHeldThreads lets every held thread go. Shutdown releases them.
  void HoldNewThreads(bool hold);
  void ReleaseHeldThreads();
  [[nodiscard]] bool WaitForHeldThreads(std::chrono::milliseconds limit, std::size_t count) const;
  // True once `call` has been made `count` times over the machine's life (a call that blocks
  // counts from when it begins). Throws std::invalid_argument for a name that is no call's.
  [[nodiscard]] bool WaitForCalls(std::string_view call, std::uint64_t count,
                                  std::chrono::milliseconds limit) const;

  // Runs `hook` once, on the thread of the first CreateThread call that gets past its fault, just
  // before the machine starts its first thread. The default machine registers its exit hook here.
  void BeforeFirstThread(std::function<void()> hook);

  // Ends every pending identify with WINBIO_E_CANCELED, makes later ones end at once the same
  // way, and joins every thread the machine started. Called when the owning Machine goes away, and
  // for the default machine at exit.
  void Shutdown();

  // For the default machine at exit, when the logging library's objects may already be going:
  // from now on no call into the machine returns, a waiting call stays where it is, and a thread
  // whose routine has not begun never begins it. Waits for every thread of the machine that has
  // not yet called into it to end or to reach it, then up to `limit` for the others that run
  // outside it, and joins those that ended; the rest are left to the end of the process.
  void StopAnswering(std::chrono::milliseconds limit);

  // --- Platform --------------------------------------------------------------------------------
  HRESULT WinBioEnumBiometricUnits(WINBIO_BIOMETRIC_TYPE Factor,
                                   WINBIO_UNIT_SCHEMA** UnitSchemaArray,
                                   SIZE_T* UnitCount) override;
  HRESULT WinBioFree(PVOID Address) override;
  HRESULT WinBioOpenSession(WINBIO_BIOMETRIC_TYPE Factor, WINBIO_POOL_TYPE PoolType,
                            WINBIO_SESSION_FLAGS Flags, WINBIO_UNIT_ID* UnitArray, SIZE_T UnitCount,
                            GUID* DatabaseId, WINBIO_SESSION_HANDLE* SessionHandle) override;
  HRESULT WinBioCloseSession(WINBIO_SESSION_HANDLE SessionHandle) override;
  HRESULT WinBioEnumEnrollments(WINBIO_SESSION_HANDLE SessionHandle, WINBIO_UNIT_ID UnitId,
                                WINBIO_IDENTITY* Identity,
                                WINBIO_BIOMETRIC_SUBTYPE** SubFactorArray,
                                SIZE_T* SubFactorCount) override;
  HRESULT WinBioAcquireFocus() override;
  HRESULT WinBioIdentify(WINBIO_SESSION_HANDLE SessionHandle, WINBIO_UNIT_ID* UnitId,
                         WINBIO_IDENTITY* Identity, WINBIO_BIOMETRIC_SUBTYPE* SubFactor,
                         WINBIO_REJECT_DETAIL* RejectDetail) override;
  HRESULT WinBioReleaseFocus() override;
  HRESULT WinBioCancel(WINBIO_SESSION_HANDLE SessionHandle) override;
  DWORD WTSGetActiveConsoleSessionId() override;
  BOOL WTSQueryUserToken(ULONG SessionId, HANDLE* phToken) override;
  BOOL GetTokenInformation(HANDLE TokenHandle, TOKEN_INFORMATION_CLASS TokenInformationClass,
                           LPVOID TokenInformation, DWORD TokenInformationLength,
                           DWORD* ReturnLength) override;
  BOOL CopySid(DWORD nDestinationSidLength, PSID pDestinationSid, PSID pSourceSid) override;
  DWORD GetLengthSid(PSID pSid) override;
  BOOL CloseHandle(HANDLE hObject) override;
  HANDLE CreateThread(LPSECURITY_ATTRIBUTES lpThreadAttributes, SIZE_T dwStackSize,
                      LPTHREAD_START_ROUTINE lpStartAddress, LPVOID lpParameter,
                      DWORD dwCreationFlags, DWORD* lpThreadId) override;
  DWORD WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds) override;
  BOOL GetExitCodeThread(HANDLE hThread, DWORD* lpExitCode) override;
  DWORD GetLastError() override;
  errno_t wcstombs_s(size_t* pReturnValue, char* mbstr, size_t sizeInWords, const wchar_t* wcstr,
                     size_t count) override;
  int MultiByteToWideChar(UINT CodePage, DWORD dwFlags, const char* lpMultiByteStr, int cbMultiByte,
                          wchar_t* lpWideCharStr, int cchWideChar) override;

 private:
  using Lock = std::unique_lock<std::mutex>;
  using Clock = std::chrono::steady_clock;

  using SubFactors = std::vector<WINBIO_BIOMETRIC_SUBTYPE>;
  struct Enrollment {
    WINBIO_UNIT_ID unitId;
    SidBytes sid;
    SubFactors subFactors;
  };
  // Where faults are in mFaults, for the calls they count: all of them, or those of one operation.
  // Only the first fault listed for a call number, and the first listed for every call, can ever
  // apply.
  struct FaultIndex {
    std::optional<std::size_t> every;
    std::map<std::uint64_t, std::size_t> byNumber;
  };
  // One call's counts and its faults: a call with no fault costs two counts and a few empty checks.
  struct CallState {
    std::uint64_t count = 0;  // calls so far, over the machine's life
    FaultIndex faults;        // by `count`
    // By OperationKind: the calls made during each operation, and the faults that count them.
    std::array<std::uint64_t, kOperationKindCount> countDuring{};
    std::array<FaultIndex, kOperationKindCount> faultsDuring;
  };
  struct QueuedTouch {
    Touch touch;
    std::optional<SidBytes> user;
  };
  struct PendingIdentify {
    WINBIO_SESSION_HANDLE session = 0;
    Clock::time_point started;
    bool cancelled = false;
  };
  struct ThreadRecord {
    bool held = false;      // waits to begin its routine
    bool stopped = false;   // stays in the stopped machine for good
    bool calledIn = false;  // has made a call into its machine
    bool done = false;
    const SimPlatform* machine = nullptr;
    DWORD exitCode = 0;
  };
  struct StartedThread {
    std::thread thread;
    std::shared_ptr<ThreadRecord> record;
  };
  struct HandleRecord {
    std::shared_ptr<SidBytes> tokenUser;   // set for a token
    std::shared_ptr<ThreadRecord> thread;  // set for a thread
  };
  // A framework allocation: schemas or sub-factors, never both.
  struct Allocation {
    std::unique_ptr<WINBIO_UNIT_SCHEMA[]> schemas;
    std::unique_ptr<WINBIO_BIOMETRIC_SUBTYPE[]> subFactors;
  };
  struct IdentifyOutcome {
    HRESULT result = S_OK;
    std::optional<WINBIO_UNIT_ID> unitId;
    std::optional<SidBytes> identity;
    std::optional<WINBIO_BIOMETRIC_SUBTYPE> subFactor;
    std::optional<WINBIO_REJECT_DETAIL> rejectDetail;
  };

  // Counts the calling thread in mHostThreadsWaiting while it waits for a thread, unless it is one
  // of the machine's own. Made and destroyed with mMutex held.
  class HostWait {
   public:
    explicit HostWait(SimPlatform& machine);
    ~HostWait();
    HostWait(const HostWait&) = delete;
    HostWait& operator=(const HostWait&) = delete;
    HostWait(HostWait&&) = delete;
    HostWait& operator=(HostWait&&) = delete;

   private:
    std::size_t* mCount;
  };

  // All of these expect mMutex to be held.
  // Every call passes here first, and stays here once the machine has stopped answering.
  std::optional<Fault> NextFault(Lock& lock, PlatformCall call);
  // Never returns once StopAnswering has begun.
  void StayIfStopped(Lock& lock);
  // Stops the joining thread and joins it; it joins what it has taken first. Unlocks meanwhile.
  void StopJoiner(Lock& lock);
  void Record(JournalRecord record);  // numbers it and keeps it
  [[nodiscard]] bool HasUnit(WINBIO_UNIT_ID unitId) const;
  // The user's enrolled sub-factors on the unit, or null when the unit's database does not know
  // the user.
  [[nodiscard]] const SubFactors* FindEnrollment(WINBIO_UNIT_ID unitId, const SidBytes& sid) const;
  // `count` schemas: the units of `factor` in the order they were added, then zeros.
  WINBIO_UNIT_SCHEMA* AllocateSchemas(WINBIO_BIOMETRIC_TYPE factor, SIZE_T count);
  WINBIO_BIOMETRIC_SUBTYPE* AllocateSubFactors(const SubFactors& from, SIZE_T count);
  void Release(const void* address);
  [[nodiscard]] SIZE_T CountUnitsOf(WINBIO_BIOMETRIC_TYPE factor) const;
  [[nodiscard]] std::optional<std::size_t> AssignedTouch(const PendingIdentify& pending) const;
  IdentifyOutcome Land(std::size_t touchIndex);
  // Ends every identify pending on the session with WINBIO_E_CANCELED.
  void CancelPending(WINBIO_SESSION_HANDLE session);
  // Real time for a span of machine time; nullopt when it is too long to ever pass.
  [[nodiscard]] std::optional<Clock::duration> RealTime(double machineMilliseconds) const;
  std::shared_ptr<ThreadRecord> ThreadOf(HANDLE handle) const;
  // Runs during `operation`, the one its creator was in.
  void RunThread(const std::shared_ptr<ThreadRecord>& record, LPTHREAD_START_ROUTINE routine,
                 LPVOID parameter, OperationKind operation);
  // The joining thread's loop: joins each thread that has ended, until Shutdown stops it.
  void JoinEndedThreads();

  mutable std::mutex mMutex;
  mutable std::condition_variable mChanged;

  std::vector<WINBIO_UNIT_SCHEMA> mUnits;
  std::unordered_set<WINBIO_UNIT_ID> mUnitIds;  // so that a unit is found without a walk
  DWORD mConsoleSession = 1;
  std::optional<SidBytes> mConsoleUser;
  bool mSystemAccount = true;
  // The framework gives the focus to the system account alone, unless a scenario says otherwise.
  std::optional<bool> mFocusOverride;
  std::string mOrigin;
  bool mStandsForFprintd = false;
  std::vector<Enrollment> mEnrollments;  // in the order they were made
  // Where each unit's and user's enrollment is in mEnrollments, so that it is found without a walk.
  std::map<WINBIO_UNIT_ID, std::map<SidBytes, std::size_t>> mEnrollmentIndex;
  std::vector<QueuedTouch> mTouches;
  std::vector<Fault> mFaults;                        // in the order they were added
  std::array<CallState, kPlatformCallCount> mCalls;  // by PlatformCall
  double mClockScale = 1.0;

  std::set<WINBIO_SESSION_HANDLE> mSessions;
  std::list<std::shared_ptr<PendingIdentify>> mPending;  // in the order the identifies started
  std::map<const void*, Allocation> mAllocations;
  std::map<std::uintptr_t, HandleRecord> mHandles;
  std::vector<StartedThread> mThreads;   // started and not yet joined
  std::size_t mJoining = 0;              // taken out of mThreads by the joiner, not yet joined
  std::thread mJoiner;                   // started with the first thread
  std::condition_variable mThreadEnded;  // wakes the joiner
  bool mStopJoining = false;
  std::function<void()> mBeforeFirstThread;
  bool mShuttingDown = false;
  bool mHoldNewThreads = false;
  bool mStopped = false;
  std::size_t mHostThreadsWaiting = 0;
  mutable std::size_t mCallWaiters = 0;  // WaitForCalls waiting: each call then notifies

  Ledger mLedger;
  detail::Journal mJournal;
  std::atomic<std::uint64_t> mLatestSequence{0};
};

}  // namespace Biometrics::sim::detail
