#include "platform/sim/SimPlatform.h"

#include "platform/sim/JournalText.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <cwchar>
#include <iterator>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace Biometrics::sim::detail {

namespace {

// NOLINTBEGIN(cppcoreguidelines-avoid-non-const-global-variables): the platform's own state
// Per thread, as the platform keeps it; shared by every machine in the process.
thread_local DWORD tLastError = ERROR_SUCCESS;

// Process-wide, so that no two machines ever hand out the same handle.
std::atomic<WINBIO_SESSION_HANDLE> gNextSession{1};
std::atomic<std::uintptr_t> gNextHandle{1};
std::atomic<DWORD> gNextThreadId{1};
// NOLINTEND(cppcoreguidelines-avoid-non-const-global-variables)

constexpr DWORD kErrorInvalidFlags = 1004;
constexpr DWORD kErrorNoUnicodeTranslation = 1113;
constexpr DWORD kNoConsoleSession = 0xFFFFFFFFU;
// Longer spans than this (about three years) are treated as never passing.
constexpr double kLongestWaitMilliseconds = 1e11;
// Fault-sized arrays are allocated for real; keep them modest.
constexpr SIZE_T kLargestFaultCount = 1024;

HRESULT AsHResult(std::int64_t value) {
  return static_cast<HRESULT>(static_cast<std::uint32_t>(value));
}
DWORD AsDword(std::int64_t value) { return static_cast<DWORD>(value); }

// What an HRESULT call answers once its fault, if any, has had its say: a fault's success code
// replaces only a success of the call's own, and every fault leaves its last error.
HRESULT AfterFault(const std::optional<Fault>& fault, HRESULT result) {
  if (!fault) {
    return result;
  }
  tLastError = fault->lastError;
  return result >= 0 ? AsHResult(fault->result) : result;
}
std::int32_t AsInt32(std::int64_t value) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(value));
}

bool IsSingleFactor(WINBIO_BIOMETRIC_TYPE factor) {
  return factor == WINBIO_TYPE_FACIAL_FEATURES || factor == WINBIO_TYPE_VOICE ||
         factor == WINBIO_TYPE_FINGERPRINT || factor == WINBIO_TYPE_IRIS;
}

// Handles are opaque numbers, as on the platform; nothing ever dereferences them.
HANDLE NewHandle() {
  return reinterpret_cast<HANDLE>(gNextHandle.fetch_add(1));  // NOLINT(performance-no-int-to-ptr)
}

std::uintptr_t KeyOf(HANDLE handle) { return reinterpret_cast<std::uintptr_t>(handle); }

using Value = JournalValue;

// In PlatformCall's order: a fault counts and answers by its call's place here.
constexpr std::string_view kCallNames[] = {"WinBioEnumBiometricUnits",
                                           "WinBioFree",
                                           "WinBioOpenSession",
                                           "WinBioCloseSession",
                                           "WinBioEnumEnrollments",
                                           "WinBioAcquireFocus",
                                           "WinBioIdentify",
                                           "WinBioReleaseFocus",
                                           "WinBioCancel",
                                           "WTSGetActiveConsoleSessionId",
                                           "WTSQueryUserToken",
                                           "GetTokenInformation",
                                           "CopySid",
                                           "GetLengthSid",
                                           "CloseHandle",
                                           "CreateThread",
                                           "WaitForSingleObject",
                                           "GetExitCodeThread",
                                           "GetLastError",
                                           "wcstombs_s",
                                           "MultiByteToWideChar"};
static_assert(std::size(kCallNames) == kPlatformCallCount &&
              static_cast<std::size_t>(PlatformCall::MultiByteToWideChar) + 1 ==
                  kPlatformCallCount);

// A literal, so that a journal record may point at it.
std::string_view CallName(PlatformCall call) { return kCallNames[static_cast<std::size_t>(call)]; }

void JoinUnlessCurrent(std::thread& thread) {
  if (!thread.joinable()) {
    return;
  }
  if (thread.get_id() == std::this_thread::get_id()) {
    // The machine is shut down from one of its own threads (a routine that ends the process): a
    // thread cannot wait for itself, and the process is ending it anyway.
    thread.detach();
  } else {
    thread.join();
  }
}

// Reads a terminated text in the current locale in one go, into `room` wide characters (0: only
// counts them), and answers as MultiByteToWideChar does on success: the characters with the
// terminator. Nullopt where the reading fails or does not fit; the call then reads the text a
// character at a time, which finds out why, and writes what it would have written.
std::optional<int> ReadTerminated(const char* text, wchar_t* out, int room) {
  std::mbstate_t state{};
  const char* rest = text;
  // With a state of its own mbsrtowcs shares nothing between threads.
  const std::size_t read = std::mbsrtowcs(  // NOLINT(concurrency-mt-unsafe)
      room > 0 ? out : nullptr, &rest, static_cast<std::size_t>(room), &state);
  if (read == static_cast<std::size_t>(-1) || (room > 0 && rest != nullptr) ||
      read >= static_cast<std::size_t>(INT_MAX)) {
    return std::nullopt;
  }
  return static_cast<int>(read) + 1;
}

}  // namespace

const std::vector<std::string_view>& PlatformCallNames() {
  static const std::vector<std::string_view> names(std::begin(kCallNames), std::end(kCallNames));
  return names;
}

SimPlatform::SimPlatform() = default;

SimPlatform::~SimPlatform() { Shutdown(); }

// --- The machine model ---------------------------------------------------------------------------

void SimPlatform::AddUnit(const WINBIO_UNIT_SCHEMA& schema) {
  const Lock lock(mMutex);
  mUnits.push_back(schema);
  mUnitIds.insert(schema.UnitId);
}

void SimPlatform::SetConsoleSession(DWORD sessionId) {
  const Lock lock(mMutex);
  mConsoleSession = sessionId;
}

void SimPlatform::SetConsoleUser(const std::optional<SidBytes>& sid) {
  const Lock lock(mMutex);
  mConsoleUser = sid;
}

void SimPlatform::SetSystemAccount(bool isSystem) {
  const Lock lock(mMutex);
  mSystemAccount = isSystem;
}

void SimPlatform::SetFocusGranted(bool granted) {
  const Lock lock(mMutex);
  mFocusGranted = granted;
}

void SimPlatform::Enroll(WINBIO_UNIT_ID unitId, const SidBytes& sid,
                         const std::vector<WINBIO_BIOMETRIC_SUBTYPE>& subFactors) {
  const Lock lock(mMutex);
  const auto [place, added] = mEnrollmentIndex[unitId].emplace(sid, mEnrollments.size());
  if (added) {
    mEnrollments.push_back({unitId, sid, subFactors});
  } else {
    mEnrollments[place->second].subFactors = subFactors;
  }
}

void SimPlatform::AddTouch(const Touch& touch) {
  if (touch.after.count() < 0) {
    throw std::invalid_argument("a touch cannot land before the identify starts");
  }
  QueuedTouch queued{touch, std::nullopt};
  if (touch.user) {
    queued.user = ParseSid(*touch.user);
  }
  const Lock lock(mMutex);
  mTouches.push_back(std::move(queued));
  mChanged.notify_all();
}

void SimPlatform::ClearTouches() {
  const Lock lock(mMutex);
  mTouches.clear();
  mChanged.notify_all();
}

void SimPlatform::AddFault(const Fault& fault) {
  const auto& names = PlatformCallNames();
  const auto name = std::find(names.begin(), names.end(), fault.call);
  if (name == names.end()) {
    throw std::invalid_argument("no platform call is named \"" + fault.call + "\"");
  }
  if (fault.result < INT32_MIN || fault.result > static_cast<std::int64_t>(UINT32_MAX)) {
    throw std::invalid_argument("a fault's result must fit 32 bits");
  }
  if (fault.count && *fault.count > kLargestFaultCount) {
    throw std::invalid_argument("a fault's count may be at most 1024");
  }
  const Lock lock(mMutex);
  const std::size_t index = mFaults.size();
  mFaults.push_back(fault);
  CallState& state = mCalls[static_cast<std::size_t>(name - names.begin())];
  if (fault.nth == 0) {
    state.every = state.every.value_or(index);
  } else {
    state.byNumber.emplace(fault.nth, index);  // keeps the first one listed
  }
}

void SimPlatform::SetClockScale(double realMillisecondsPerMachineMillisecond) {
  if (!(realMillisecondsPerMachineMillisecond > 0.0 &&
        realMillisecondsPerMachineMillisecond <= kLargestClockScale)) {
    throw std::invalid_argument("the clock scale must be greater than 0 and at most 1440");
  }
  const Lock lock(mMutex);
  mClockScale = realMillisecondsPerMachineMillisecond;
  mChanged.notify_all();
}

double SimPlatform::ClockScale() const {
  const Lock lock(mMutex);
  return mClockScale;
}

std::vector<JournalEntry> SimPlatform::Journal() const {
  const Lock lock(mMutex);
  return mJournal.Entries();
}

void SimPlatform::ClearJournal() {
  const Lock lock(mMutex);
  mJournal.Clear();
}

void SimPlatform::SetJournalCapacity(std::size_t entries) {
  const Lock lock(mMutex);
  mJournal.SetCapacity(entries);
}

std::uint64_t SimPlatform::DroppedJournalEntries() const {
  const Lock lock(mMutex);
  return mJournal.Dropped();
}

Ledger SimPlatform::GetLedger() const {
  const Lock lock(mMutex);
  Ledger ledger = mLedger;
  ledger.sessions = mSessions.size();
  ledger.frameworkArrays = mAllocations.size();
  return ledger;
}

bool SimPlatform::WaitForThreadsToEnd(std::chrono::milliseconds limit) const {
  Lock lock(mMutex);
  return mChanged.wait_for(lock, limit, [this] { return mLedger.runningThreads == 0; });
}

bool SimPlatform::WaitForPendingIdentify(std::chrono::milliseconds limit, std::size_t count) const {
  Lock lock(mMutex);
  return mChanged.wait_for(lock, limit, [this, count] {
    return static_cast<std::size_t>(
               std::count_if(mPending.begin(), mPending.end(),
                             [](const std::shared_ptr<PendingIdentify>& pending) {
                               return !pending->cancelled;
                             })) >= count;
  });
}

bool SimPlatform::WaitForThreadsToBeJoined(std::chrono::milliseconds limit) const {
  Lock lock(mMutex);
  return mChanged.wait_for(lock, limit, [this] { return mThreads.empty() && mJoining == 0; });
}

void SimPlatform::BeforeFirstThread(std::function<void()> hook) {
  const Lock lock(mMutex);
  mBeforeFirstThread = std::move(hook);
}

void SimPlatform::Shutdown() {
  Lock lock(mMutex);
  mShuttingDown = true;
  for (const std::shared_ptr<PendingIdentify>& pending : mPending) {
    pending->cancelled = true;
  }
  mChanged.notify_all();
  // The joiner finishes what it has taken; whatever ends after it stops is joined here.
  mStopJoining = true;
  mThreadEnded.notify_all();
  std::thread joiner = std::move(mJoiner);
  lock.unlock();
  JoinUnlessCurrent(joiner);
  lock.lock();
  // A routine may start threads of its own while we join, hence the loop.
  while (!mThreads.empty()) {
    std::vector<StartedThread> threads = std::move(mThreads);
    mThreads.clear();
    lock.unlock();
    for (StartedThread& started : threads) {
      JoinUnlessCurrent(started.thread);
    }
    lock.lock();
  }
  mChanged.notify_all();
}

// --- Bookkeeping -------------------------------------------------------------------------------

std::optional<Fault> SimPlatform::NextFault(PlatformCall call) {
  CallState& state = mCalls[static_cast<std::size_t>(call)];
  const std::uint64_t nth = ++state.count;
  // The first one listed wins, whether it names this call's number or every call.
  std::optional<std::size_t> chosen = state.every;
  if (!state.byNumber.empty()) {
    const auto numbered = state.byNumber.find(nth);
    if (numbered != state.byNumber.end() && (!chosen || numbered->second < *chosen)) {
      chosen = numbered->second;
    }
  }
  if (!chosen) {
    return std::nullopt;
  }
  return mFaults[*chosen];
}

void SimPlatform::Record(JournalRecord& record) {
  const std::uint64_t sequence = mLatestSequence.load(std::memory_order_relaxed) + 1;
  record.SetSequence(sequence);
  mJournal.Append(record);
  mLatestSequence.store(sequence, std::memory_order_release);
}

bool SimPlatform::HasUnit(WINBIO_UNIT_ID unitId) const { return mUnitIds.count(unitId) != 0; }

const SimPlatform::SubFactors* SimPlatform::FindEnrollment(WINBIO_UNIT_ID unitId,
                                                           const SidBytes& sid) const {
  const auto unit = mEnrollmentIndex.find(unitId);
  if (unit == mEnrollmentIndex.end()) {
    return nullptr;
  }
  const auto user = unit->second.find(sid);
  return user == unit->second.end() ? nullptr : &mEnrollments[user->second].subFactors;
}

WINBIO_UNIT_SCHEMA* SimPlatform::AllocateSchemas(WINBIO_BIOMETRIC_TYPE factor, SIZE_T count) {
  // Each schema is written once, 5 KB apiece: copied from its unit, or zeroed where a fault's
  // count asks for more schemas than there are units.
  std::unique_ptr<WINBIO_UNIT_SCHEMA[]> array(
      new WINBIO_UNIT_SCHEMA[count]);  // NOLINT(modernize-make-unique): make_unique zeroes it all
  SIZE_T filled = 0;
  for (auto unit = mUnits.begin(); unit != mUnits.end() && filled < count; ++unit) {
    if ((unit->BiometricFactor & factor) != 0) {
      array[filled++] = *unit;
    }
  }
  std::fill(array.get() + filled, array.get() + count, WINBIO_UNIT_SCHEMA{});
  WINBIO_UNIT_SCHEMA* address = array.get();
  mAllocations[address].schemas = std::move(array);
  return address;
}

WINBIO_BIOMETRIC_SUBTYPE* SimPlatform::AllocateSubFactors(const SubFactors& from, SIZE_T count) {
  auto array = std::make_unique<WINBIO_BIOMETRIC_SUBTYPE[]>(count);
  std::copy_n(from.begin(), std::min(count, from.size()), array.get());
  WINBIO_BIOMETRIC_SUBTYPE* address = array.get();
  mAllocations[address].subFactors = std::move(array);
  return address;
}

void SimPlatform::Release(const void* address) { mAllocations.erase(address); }

SIZE_T SimPlatform::CountUnitsOf(WINBIO_BIOMETRIC_TYPE factor) const {
  return static_cast<SIZE_T>(std::count_if(
      mUnits.begin(), mUnits.end(),
      [factor](const WINBIO_UNIT_SCHEMA& unit) { return (unit.BiometricFactor & factor) != 0; }));
}

std::optional<SimPlatform::Clock::duration> SimPlatform::RealTime(
    double machineMilliseconds) const {
  const double real = machineMilliseconds * mClockScale;
  if (!(real < kLongestWaitMilliseconds)) {
    return std::nullopt;
  }
  return std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double, std::milli>(real));
}

std::shared_ptr<SimPlatform::ThreadRecord> SimPlatform::ThreadOf(HANDLE handle) const {
  const auto found = mHandles.find(KeyOf(handle));
  return found == mHandles.end() ? nullptr : found->second.thread;
}

// Hands out the array and count a fault names in place of what the call stored. A real array
// holds at least max(count, 1) elements, so a caller that reads the count it is given stays
// inside what was allocated.
template <typename Element, typename Allocate, typename ReleaseArray>
void OverrideArray(const Fault& fault, Element** array, SIZE_T* count, Element* stored,
                   Allocate allocate, ReleaseArray release) {
  if (fault.nullArray || (stored != nullptr && fault.count)) {
    const SIZE_T wanted = fault.count.value_or(stored != nullptr ? *count : 0);
    const bool wantNull = fault.nullArray.value_or(false);
    if (stored != nullptr) {
      release(stored);
    }
    *array = wantNull ? nullptr : allocate(std::max<SIZE_T>(wanted, 1));
  }
  if (fault.count) {
    *count = *fault.count;
  }
}

// --- The framework ----------------------------------------------------------------------------

HRESULT SimPlatform::WinBioEnumBiometricUnits(WINBIO_BIOMETRIC_TYPE Factor,
                                              WINBIO_UNIT_SCHEMA** UnitSchemaArray,
                                              SIZE_T* UnitCount) {
  const Lock lock(mMutex);
  const std::optional<Fault> fault = NextFault(PlatformCall::WinBioEnumBiometricUnits);
  const bool replaced = fault && AsHResult(fault->result) < 0;
  HRESULT result = S_OK;
  bool stored = false;
  WINBIO_UNIT_SCHEMA* allocated = nullptr;
  if (replaced) {
    result = AsHResult(fault->result);
  } else if (UnitSchemaArray == nullptr || UnitCount == nullptr) {
    result = E_POINTER;
  } else {
    const SIZE_T units = CountUnitsOf(Factor);
    allocated = units == 0 ? nullptr : AllocateSchemas(Factor, units);
    *UnitSchemaArray = allocated;
    *UnitCount = units;
    stored = true;
  }
  if (fault && (replaced || result >= 0) && UnitSchemaArray != nullptr && UnitCount != nullptr) {
    OverrideArray<WINBIO_UNIT_SCHEMA>(
        *fault, UnitSchemaArray, UnitCount, allocated,
        [this, Factor](SIZE_T count) { return AllocateSchemas(Factor, count); },
        [this](const void* address) { Release(address); });
    stored = stored || fault->nullArray || fault->count;
  }
  result = AfterFault(fault, result);
  JournalRecord record(
      CallName(PlatformCall::WinBioEnumBiometricUnits),
      {Value::Unsigned(Factor), Value::Out(UnitSchemaArray), Value::Out(UnitCount)});
  record.SetResult(Value::HResult(result));
  if (stored) {
    record.AddOutput("array", Value::Pointer(*UnitSchemaArray));
    record.AddOutput("count", Value::Unsigned(*UnitCount));
  }
  Record(record);
  return result;
}

HRESULT SimPlatform::WinBioFree(PVOID Address) {
  const Lock lock(mMutex);
  const std::optional<Fault> fault = NextFault(PlatformCall::WinBioFree);
  HRESULT result = S_OK;
  if (fault && AsHResult(fault->result) < 0) {
    result = AsHResult(fault->result);
  } else if (Address == nullptr) {
    result = E_POINTER;
  } else if (mAllocations.count(Address) == 0) {
    result = E_INVALIDARG;
  } else {
    Release(Address);
  }
  result = AfterFault(fault, result);
  JournalRecord record(CallName(PlatformCall::WinBioFree), {Value::Pointer(Address)});
  record.SetResult(Value::HResult(result));
  Record(record);
  return result;
}

HRESULT SimPlatform::WinBioOpenSession(WINBIO_BIOMETRIC_TYPE Factor, WINBIO_POOL_TYPE PoolType,
                                       WINBIO_SESSION_FLAGS Flags, WINBIO_UNIT_ID* UnitArray,
                                       SIZE_T UnitCount, GUID* DatabaseId,
                                       WINBIO_SESSION_HANDLE* SessionHandle) {
  const Lock lock(mMutex);
  const std::optional<Fault> fault = NextFault(PlatformCall::WinBioOpenSession);
  HRESULT result = S_OK;
  JournalRecord record(CallName(PlatformCall::WinBioOpenSession),
                       {Value::Unsigned(Factor), Value::Unsigned(PoolType), Value::Unsigned(Flags),
                        Value::Pointer(UnitArray), Value::Unsigned(UnitCount),
                        Value::Pointer(DatabaseId), Value::Out(SessionHandle)});
  if (fault && AsHResult(fault->result) < 0) {
    result = AsHResult(fault->result);
  } else if ((PoolType != WINBIO_POOL_SYSTEM && PoolType != WINBIO_POOL_PRIVATE) ||
             Flags != WINBIO_FLAG_DEFAULT) {  // NOLINT(bugprone-branch-clone)
    result = E_INVALIDARG;
  } else if (!IsSingleFactor(Factor)) {
    result = WINBIO_E_UNSUPPORTED_FACTOR;
  } else if (SessionHandle == nullptr) {
    result = E_POINTER;
  } else if ((UnitCount == 0) != (UnitArray == nullptr)) {
    result = E_INVALIDARG;
  } else if (UnitArray != nullptr &&
             !std::all_of(UnitArray, UnitArray + UnitCount,
                          [this](WINBIO_UNIT_ID unitId) { return HasUnit(unitId); })) {
    result = WINBIO_E_INVALID_UNIT;
  } else {
    const WINBIO_SESSION_HANDLE handle = gNextSession.fetch_add(1);
    mSessions.insert(handle);
    *SessionHandle = handle;
    record.AddOutput("session", Value::Unsigned(handle));
  }
  result = AfterFault(fault, result);
  record.SetResult(Value::HResult(result));
  Record(record);
  return result;
}

void SimPlatform::CancelPending(WINBIO_SESSION_HANDLE session) {
  for (const std::shared_ptr<PendingIdentify>& pending : mPending) {
    if (pending->session == session) {
      pending->cancelled = true;
    }
  }
  mChanged.notify_all();
}

HRESULT SimPlatform::WinBioCloseSession(WINBIO_SESSION_HANDLE SessionHandle) {
  const Lock lock(mMutex);
  const std::optional<Fault> fault = NextFault(PlatformCall::WinBioCloseSession);
  HRESULT result = S_OK;
  if (fault && AsHResult(fault->result) < 0) {
    result = AsHResult(fault->result);
  } else if (mSessions.erase(SessionHandle) == 0) {
    result = E_HANDLE;
  } else {
    CancelPending(SessionHandle);
  }
  result = AfterFault(fault, result);
  JournalRecord record(CallName(PlatformCall::WinBioCloseSession),
                       {Value::Unsigned(SessionHandle)});
  record.SetResult(Value::HResult(result));
  Record(record);
  return result;
}

HRESULT SimPlatform::WinBioEnumEnrollments(WINBIO_SESSION_HANDLE SessionHandle,
                                           WINBIO_UNIT_ID UnitId, WINBIO_IDENTITY* Identity,
                                           WINBIO_BIOMETRIC_SUBTYPE** SubFactorArray,
                                           SIZE_T* SubFactorCount) {
  const Lock lock(mMutex);
  const std::optional<Fault> fault = NextFault(PlatformCall::WinBioEnumEnrollments);
  const bool replaced = fault && AsHResult(fault->result) < 0;
  HRESULT result = S_OK;
  bool stored = false;
  WINBIO_BIOMETRIC_SUBTYPE* allocated = nullptr;
  const SubFactors none;
  const SubFactors* enrolled = &none;
  if (replaced) {
    result = AsHResult(fault->result);
  } else if (mSessions.count(SessionHandle) == 0) {
    result = E_HANDLE;
  } else if (UnitId == 0) {  // NOLINT(bugprone-branch-clone)
    result = E_INVALIDARG;
  } else if (Identity == nullptr || SubFactorArray == nullptr || SubFactorCount == nullptr) {
    result = E_POINTER;
  } else if (!HasUnit(UnitId)) {
    result = WINBIO_E_INVALID_UNIT;
  } else if (Identity->Type != WINBIO_ID_TYPE_SID ||
             Identity->Value.AccountSid.Size > SECURITY_MAX_SID_SIZE ||
             !SidLength(Identity->Value.AccountSid.Data)) {
    result = E_INVALIDARG;
  } else {
    const BYTE* data = Identity->Value.AccountSid.Data;
    const SidBytes sid(data, data + *SidLength(data));
    const SubFactors* enrollment = FindEnrollment(UnitId, sid);
    if (enrollment == nullptr) {
      result = WINBIO_E_UNKNOWN_ID;
    } else {
      enrolled = enrollment;
      allocated = enrolled->empty() ? nullptr : AllocateSubFactors(*enrolled, enrolled->size());
    }
    *SubFactorArray = allocated;
    *SubFactorCount = enrolled->size();
    stored = true;
  }
  if (fault && (replaced || result >= 0) && SubFactorArray != nullptr &&
      SubFactorCount != nullptr) {
    OverrideArray<WINBIO_BIOMETRIC_SUBTYPE>(
        *fault, SubFactorArray, SubFactorCount, allocated,
        [this, enrolled](SIZE_T count) { return AllocateSubFactors(*enrolled, count); },
        [this](const void* address) { Release(address); });
    stored = stored || fault->nullArray || fault->count;
  }
  result = AfterFault(fault, result);
  JournalRecord record(
      CallName(PlatformCall::WinBioEnumEnrollments),
      {Value::Unsigned(SessionHandle), Value::Unsigned(UnitId), Value::Identity(Identity),
       Value::Out(SubFactorArray), Value::Out(SubFactorCount)});
  if (Identity != nullptr) {
    record.KeepIdentity(*Identity);
  }
  record.SetResult(Value::HResult(result));
  if (stored) {
    record.AddOutput("array", Value::Pointer(*SubFactorArray));
    record.AddOutput("count", Value::Unsigned(*SubFactorCount));
  }
  Record(record);
  return result;
}

HRESULT SimPlatform::WinBioAcquireFocus() {
  const Lock lock(mMutex);
  const std::optional<Fault> fault = NextFault(PlatformCall::WinBioAcquireFocus);
  HRESULT result = S_OK;
  if (fault && AsHResult(fault->result) < 0) {
    result = AsHResult(fault->result);
  } else if (!mFocusGranted) {
    result = E_ACCESSDENIED;
  } else {
    ++mLedger.focusHolds;
  }
  result = AfterFault(fault, result);
  JournalRecord record(CallName(PlatformCall::WinBioAcquireFocus), {});
  record.SetResult(Value::HResult(result));
  Record(record);
  return result;
}

std::optional<std::size_t> SimPlatform::AssignedTouch(const PendingIdentify& pending) const {
  // The oldest identify takes the first touch; one that repeats serves every identify after it.
  std::size_t touch = 0;
  for (const std::shared_ptr<PendingIdentify>& other : mPending) {
    if (other->cancelled) {
      continue;
    }
    if (touch >= mTouches.size()) {
      return std::nullopt;
    }
    if (other.get() == &pending) {
      return touch;
    }
    if (!mTouches[touch].touch.repeat) {
      ++touch;
    }
  }
  return std::nullopt;
}

SimPlatform::IdentifyOutcome SimPlatform::Land(std::size_t touchIndex) {
  const QueuedTouch landed = mTouches[touchIndex];
  if (!landed.touch.repeat) {
    mTouches.erase(mTouches.begin() + static_cast<std::ptrdiff_t>(touchIndex));
  }
  switch (landed.touch.kind) {
    case TouchKind::BadCapture:
      return {WINBIO_E_BAD_CAPTURE, std::nullopt, std::nullopt, std::nullopt,
              landed.touch.rejectDetail};
    case TouchKind::UnknownFinger:
      return {WINBIO_E_UNKNOWN_ID, std::nullopt, std::nullopt, std::nullopt, std::nullopt};
    case TouchKind::Finger:
      break;
  }
  IdentifyOutcome unknown{WINBIO_E_UNKNOWN_ID, std::nullopt, std::nullopt, std::nullopt,
                          std::nullopt};
  const std::optional<SidBytes>& user = landed.user ? landed.user : mConsoleUser;
  if (!user) {
    return unknown;
  }
  std::optional<WINBIO_UNIT_ID> unitId = landed.touch.unitId;
  if (!unitId) {
    for (const WINBIO_UNIT_SCHEMA& unit : mUnits) {
      const SubFactors* enrollment = FindEnrollment(unit.UnitId, *user);
      if (enrollment != nullptr && !enrollment->empty()) {
        unitId = unit.UnitId;
        break;
      }
    }
    if (!unitId && !mUnits.empty()) {
      unitId = mUnits.front().UnitId;
    }
  }
  if (!unitId || !HasUnit(*unitId)) {
    return unknown;
  }
  const SubFactors* enrollment = FindEnrollment(*unitId, *user);
  if (enrollment == nullptr || enrollment->empty()) {
    return unknown;
  }
  const WINBIO_BIOMETRIC_SUBTYPE subFactor = landed.touch.subFactor.value_or(enrollment->front());
  if (std::find(enrollment->begin(), enrollment->end(), subFactor) == enrollment->end()) {
    return unknown;
  }
  return {S_OK, unitId, user, subFactor, std::nullopt};
}

HRESULT SimPlatform::WinBioIdentify(WINBIO_SESSION_HANDLE SessionHandle, WINBIO_UNIT_ID* UnitId,
                                    WINBIO_IDENTITY* Identity, WINBIO_BIOMETRIC_SUBTYPE* SubFactor,
                                    WINBIO_REJECT_DETAIL* RejectDetail) {
  // A host thread may still be on its way out of here when the Machine is destroyed.
  const std::shared_ptr<SimPlatform> keepAlive = shared_from_this();
  Lock lock(mMutex);
  const std::optional<Fault> fault = NextFault(PlatformCall::WinBioIdentify);
  IdentifyOutcome outcome{S_OK, std::nullopt, std::nullopt, std::nullopt, std::nullopt};
  if (fault && AsHResult(fault->result) < 0) {
    outcome.result = AsHResult(fault->result);
  } else if (mSessions.count(SessionHandle) == 0) {
    outcome.result = E_HANDLE;
  } else if (UnitId == nullptr || Identity == nullptr || SubFactor == nullptr ||
             RejectDetail == nullptr) {
    outcome.result = E_POINTER;
  } else if (mShuttingDown) {
    outcome.result = WINBIO_E_CANCELED;
  } else {
    const auto pending =
        std::make_shared<PendingIdentify>(PendingIdentify{SessionHandle, Clock::now()});
    mPending.push_back(pending);
    mChanged.notify_all();
    outcome.result = WINBIO_E_CANCELED;
    while (!pending->cancelled) {
      const std::optional<std::size_t> touch = AssignedTouch(*pending);
      const std::optional<Clock::duration> delay =
          touch ? RealTime(static_cast<double>(mTouches[*touch].touch.after.count()))
                : std::nullopt;
      if (!delay) {
        mChanged.wait(lock);
        continue;
      }
      const Clock::time_point landsAt = pending->started + *delay;
      if (Clock::now() >= landsAt) {
        outcome = Land(*touch);
        break;
      }
      mChanged.wait_until(lock, landsAt);
    }
    mPending.remove(pending);
    mChanged.notify_all();
  }
  JournalRecord record(CallName(PlatformCall::WinBioIdentify),
                       {Value::Unsigned(SessionHandle), Value::Out(UnitId), Value::Out(Identity),
                        Value::Out(SubFactor), Value::Out(RejectDetail)});
  if (outcome.unitId) {
    *UnitId = *outcome.unitId;
    record.AddOutput("unit", Value::Unsigned(*UnitId));
  }
  if (outcome.identity) {
    std::memset(Identity, 0, sizeof *Identity);
    Identity->Type = WINBIO_ID_TYPE_SID;
    Identity->Value.AccountSid.Size = static_cast<ULONG>(outcome.identity->size());
    std::memcpy(Identity->Value.AccountSid.Data, outcome.identity->data(),
                outcome.identity->size());
    record.KeepIdentity(*Identity);
    record.AddOutput("identity", Value::Identity(Identity));
  }
  if (outcome.subFactor) {
    *SubFactor = *outcome.subFactor;
    record.AddOutput("subfactor", Value::Unsigned(*SubFactor));
  }
  if (outcome.rejectDetail) {
    *RejectDetail = *outcome.rejectDetail;
    record.AddOutput("rejectdetail", Value::Unsigned(*RejectDetail));
  }
  outcome.result = AfterFault(fault, outcome.result);
  record.SetResult(Value::HResult(outcome.result));
  Record(record);
  return outcome.result;
}

HRESULT SimPlatform::WinBioReleaseFocus() {
  const Lock lock(mMutex);
  const std::optional<Fault> fault = NextFault(PlatformCall::WinBioReleaseFocus);
  HRESULT result = S_OK;
  if (fault && AsHResult(fault->result) < 0) {
    result = AsHResult(fault->result);
  } else if (mLedger.focusHolds > 0) {
    --mLedger.focusHolds;
  }
  result = AfterFault(fault, result);
  JournalRecord record(CallName(PlatformCall::WinBioReleaseFocus), {});
  record.SetResult(Value::HResult(result));
  Record(record);
  return result;
}

HRESULT SimPlatform::WinBioCancel(WINBIO_SESSION_HANDLE SessionHandle) {
  const Lock lock(mMutex);
  const std::optional<Fault> fault = NextFault(PlatformCall::WinBioCancel);
  HRESULT result = S_OK;
  if (fault && AsHResult(fault->result) < 0) {
    result = AsHResult(fault->result);
  } else if (mSessions.count(SessionHandle) == 0) {
    result = E_HANDLE;
  } else {
    // With nothing pending the cancel is lost, as on the platform.
    CancelPending(SessionHandle);
  }
  result = AfterFault(fault, result);
  JournalRecord record(CallName(PlatformCall::WinBioCancel), {Value::Unsigned(SessionHandle)});
  record.SetResult(Value::HResult(result));
  Record(record);
  return result;
}

// --- Session and token services ----------------------------------------------------------------

DWORD SimPlatform::WTSGetActiveConsoleSessionId() {
  const Lock lock(mMutex);
  const std::optional<Fault> fault = NextFault(PlatformCall::WTSGetActiveConsoleSessionId);
  DWORD result = mConsoleSession;
  if (fault) {
    result = AsDword(fault->result);
    tLastError = fault->lastError;
  }
  JournalRecord record(CallName(PlatformCall::WTSGetActiveConsoleSessionId), {});
  record.SetResult(Value::Unsigned(result));
  Record(record);
  return result;
}

BOOL SimPlatform::WTSQueryUserToken(ULONG SessionId, HANDLE* phToken) {
  const Lock lock(mMutex);
  const std::optional<Fault> fault = NextFault(PlatformCall::WTSQueryUserToken);
  BOOL result = FALSE;
  JournalRecord record(CallName(PlatformCall::WTSQueryUserToken),
                       {Value::Unsigned(SessionId), Value::Out(phToken)});
  if (fault) {
    result = AsInt32(fault->result);
    tLastError = fault->lastError;
  } else if (!mSystemAccount) {
    tLastError = ERROR_PRIVILEGE_NOT_HELD;
  } else if (SessionId != mConsoleSession || mConsoleSession == kNoConsoleSession ||
             !mConsoleUser) {
    tLastError = ERROR_NO_TOKEN;
  } else if (phToken == nullptr) {
    tLastError = ERROR_INVALID_PARAMETER;
  } else {
    HANDLE token = NewHandle();
    mHandles[KeyOf(token)] = {std::make_shared<SidBytes>(*mConsoleUser), nullptr};
    ++mLedger.tokenHandles;
    *phToken = token;
    record.AddOutput("token", Value::Handle(token));
    result = TRUE;
  }
  record.SetResult(Value::Signed(result));
  Record(record);
  return result;
}

BOOL SimPlatform::GetTokenInformation(HANDLE TokenHandle,
                                      TOKEN_INFORMATION_CLASS TokenInformationClass,
                                      LPVOID TokenInformation, DWORD TokenInformationLength,
                                      DWORD* ReturnLength) {
  const Lock lock(mMutex);
  const std::optional<Fault> fault = NextFault(PlatformCall::GetTokenInformation);
  BOOL result = FALSE;
  JournalRecord record(CallName(PlatformCall::GetTokenInformation),
                       {Value::Handle(TokenHandle), Value::Signed(TokenInformationClass),
                        Value::Pointer(TokenInformation), Value::Unsigned(TokenInformationLength),
                        Value::Out(ReturnLength)});
  const auto token = mHandles.find(KeyOf(TokenHandle));
  if (fault) {
    result = AsInt32(fault->result);
    tLastError = fault->lastError;
  } else if (token == mHandles.end() || !token->second.tokenUser) {
    tLastError = ERROR_INVALID_HANDLE;
  } else if (TokenInformationClass != TokenUser) {
    tLastError = ERROR_INVALID_PARAMETER;
  } else {
    const SidBytes& sid = *token->second.tokenUser;
    const std::size_t needed = sizeof(TOKEN_USER) + sid.size();
    if (ReturnLength != nullptr) {
      *ReturnLength = static_cast<DWORD>(needed);
      record.AddOutput("returnlength", Value::Unsigned(needed));
    }
    if (TokenInformation == nullptr || TokenInformationLength < needed) {
      tLastError = ERROR_INSUFFICIENT_BUFFER;
    } else {
      // The SID goes right after the record, inside the caller's buffer, as the platform puts it.
      // The buffer may be a byte array, so the record is copied in rather than assigned.
      auto* bytes = static_cast<BYTE*>(TokenInformation);
      TOKEN_USER user{};
      user.User.Sid = bytes + sizeof(TOKEN_USER);
      user.User.Attributes = 0;
      std::memcpy(bytes, &user, sizeof user);
      std::memcpy(bytes + sizeof(TOKEN_USER), sid.data(), sid.size());
      WINBIO_IDENTITY owner{};
      owner.Type = WINBIO_ID_TYPE_SID;
      owner.Value.AccountSid.Size = static_cast<ULONG>(sid.size());
      std::memcpy(owner.Value.AccountSid.Data, sid.data(), sid.size());
      record.KeepIdentity(owner);
      record.AddOutput("user", Value::Sid());
      result = TRUE;
    }
  }
  record.SetResult(Value::Signed(result));
  Record(record);
  return result;
}

BOOL SimPlatform::CopySid(DWORD nDestinationSidLength, PSID pDestinationSid, PSID pSourceSid) {
  const Lock lock(mMutex);
  const std::optional<Fault> fault = NextFault(PlatformCall::CopySid);
  BOOL result = FALSE;
  const std::optional<std::size_t> length = SidLength(pSourceSid);
  if (fault) {
    result = AsInt32(fault->result);
    tLastError = fault->lastError;
  } else if (!length || pDestinationSid == nullptr) {
    tLastError = ERROR_INVALID_PARAMETER;
  } else if (nDestinationSidLength < *length) {
    tLastError = ERROR_INSUFFICIENT_BUFFER;
  } else {
    std::memmove(pDestinationSid, pSourceSid, *length);
    result = TRUE;
  }
  JournalRecord record(CallName(PlatformCall::CopySid),
                       {Value::Unsigned(nDestinationSidLength), Value::Pointer(pDestinationSid),
                        Value::Pointer(pSourceSid)});
  record.SetResult(Value::Signed(result));
  Record(record);
  return result;
}

DWORD SimPlatform::GetLengthSid(PSID pSid) {
  const Lock lock(mMutex);
  const std::optional<Fault> fault = NextFault(PlatformCall::GetLengthSid);
  DWORD result = 0;
  if (fault) {
    result = AsDword(fault->result);
    tLastError = fault->lastError;
  } else if (const std::optional<std::size_t> length = SidLength(pSid)) {
    result = static_cast<DWORD>(*length);
  } else {
    tLastError = ERROR_INVALID_PARAMETER;
  }
  JournalRecord record(CallName(PlatformCall::GetLengthSid), {Value::Pointer(pSid)});
  record.SetResult(Value::Unsigned(result));
  Record(record);
  return result;
}

BOOL SimPlatform::CloseHandle(HANDLE hObject) {
  const Lock lock(mMutex);
  const std::optional<Fault> fault = NextFault(PlatformCall::CloseHandle);
  BOOL result = FALSE;
  const auto found = mHandles.find(KeyOf(hObject));
  if (fault) {
    result = AsInt32(fault->result);
    tLastError = fault->lastError;
  } else if (found == mHandles.end()) {
    tLastError = ERROR_INVALID_HANDLE;
  } else {
    // A thread goes on running without its handle.
    --(found->second.thread ? mLedger.threadHandles : mLedger.tokenHandles);
    mHandles.erase(found);
    result = TRUE;
  }
  JournalRecord record(CallName(PlatformCall::CloseHandle), {Value::Handle(hObject)});
  record.SetResult(Value::Signed(result));
  Record(record);
  return result;
}

// --- Threads and waits -------------------------------------------------------------------------

void SimPlatform::RunThread(const std::shared_ptr<ThreadRecord>& record,
                            LPTHREAD_START_ROUTINE routine, LPVOID parameter) {
  const DWORD exitCode = routine(parameter);
  const Lock lock(mMutex);
  record->done = true;
  record->exitCode = exitCode;
  --mLedger.runningThreads;
  mChanged.notify_all();
  mThreadEnded.notify_all();
}

void SimPlatform::JoinEndedThreads() {
  Lock lock(mMutex);
  while (true) {
    const auto ended = [this] {
      return std::any_of(mThreads.begin(), mThreads.end(),
                         [](const StartedThread& started) { return started.record->done; });
    };
    mThreadEnded.wait(lock, [&] { return mStopJoining || ended(); });
    const auto firstEnded =
        std::partition(mThreads.begin(), mThreads.end(),
                       [](const StartedThread& started) { return !started.record->done; });
    std::vector<StartedThread> joining;
    std::move(firstEnded, mThreads.end(), std::back_inserter(joining));
    mThreads.erase(firstEnded, mThreads.end());
    if (joining.empty()) {
      return;  // told to stop, and nothing left that has ended: Shutdown joins the rest
    }
    mJoining += joining.size();
    lock.unlock();
    // Each of these has finished its routine and is on its way out: the wait is short.
    for (StartedThread& started : joining) {
      started.thread.join();
    }
    lock.lock();
    mJoining -= joining.size();
    mChanged.notify_all();
  }
}

HANDLE SimPlatform::CreateThread(LPSECURITY_ATTRIBUTES lpThreadAttributes, SIZE_T dwStackSize,
                                 LPTHREAD_START_ROUTINE lpStartAddress, LPVOID lpParameter,
                                 DWORD dwCreationFlags, DWORD* lpThreadId) {
  const Lock lock(mMutex);
  const std::optional<Fault> fault = NextFault(PlatformCall::CreateThread);
  HANDLE result = nullptr;
  JournalRecord record(
      CallName(PlatformCall::CreateThread),
      {Value::Pointer(lpThreadAttributes), Value::Unsigned(dwStackSize),
       Value::Pointer(reinterpret_cast<const void*>(lpStartAddress)), Value::Pointer(lpParameter),
       Value::Unsigned(dwCreationFlags), Value::Out(lpThreadId)});
  if (fault) {
    result = reinterpret_cast<HANDLE>(  // NOLINT(performance-no-int-to-ptr)
        static_cast<std::uintptr_t>(AsDword(fault->result)));
    tLastError = fault->lastError;
  } else if (dwCreationFlags != 0) {
    tLastError = ERROR_NOT_SUPPORTED;
  } else if (lpStartAddress == nullptr) {
    tLastError = ERROR_INVALID_PARAMETER;
  } else {
    if (mBeforeFirstThread) {
      std::function<void()> hook = std::move(mBeforeFirstThread);
      mBeforeFirstThread = nullptr;
      hook();
    }
    auto thread = std::make_shared<ThreadRecord>();
    ++mLedger.runningThreads;
    try {
      // The joiner comes first, so that no thread of the machine is ever left without one. Both
      // use the machine without owning it: Shutdown, which the destructor runs, joins them.
      if (!mJoiner.joinable() && !mStopJoining) {
        mJoiner = std::thread([this] { JoinEndedThreads(); });
      }
      std::thread started([this, thread, lpStartAddress, lpParameter] {
        RunThread(thread, lpStartAddress, lpParameter);
      });
      mThreads.push_back({std::move(started), thread});
      result = NewHandle();
      mHandles[KeyOf(result)] = {nullptr, thread};
      ++mLedger.threadHandles;
      if (lpThreadId != nullptr) {
        *lpThreadId = gNextThreadId.fetch_add(1);
        record.AddOutput("threadid", Value::Unsigned(*lpThreadId));
      }
    } catch (const std::system_error&) {
      --mLedger.runningThreads;
      tLastError = ERROR_NOT_ENOUGH_MEMORY;
    }
  }
  record.SetResult(Value::Handle(result));
  Record(record);
  return result;
}

DWORD SimPlatform::WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds) {
  const std::shared_ptr<SimPlatform> keepAlive = shared_from_this();
  Lock lock(mMutex);
  const std::optional<Fault> fault = NextFault(PlatformCall::WaitForSingleObject);
  DWORD result = WAIT_FAILED;
  const std::shared_ptr<ThreadRecord> thread = ThreadOf(hHandle);
  if (fault) {
    result = AsDword(fault->result);
    tLastError = fault->lastError;
  } else if (!thread) {
    tLastError = ERROR_INVALID_HANDLE;
  } else {
    // The limit is measured from the call's start at the clock scale in force now, so a test may
    // speed up the clock while the wait is under way.
    const Clock::time_point started = Clock::now();
    while (!thread->done) {
      const std::optional<Clock::duration> limit =
          dwMilliseconds == INFINITE ? std::nullopt : RealTime(dwMilliseconds);
      if (!limit) {
        mChanged.wait(lock);
        continue;
      }
      const Clock::time_point deadline = started + *limit;
      if (Clock::now() >= deadline) {
        break;
      }
      mChanged.wait_until(lock, deadline);
    }
    result = thread->done ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
  }
  JournalRecord record(CallName(PlatformCall::WaitForSingleObject),
                       {Value::Handle(hHandle), Value::Unsigned(dwMilliseconds)});
  record.SetResult(Value::Unsigned(result));
  Record(record);
  return result;
}

BOOL SimPlatform::GetExitCodeThread(HANDLE hThread, DWORD* lpExitCode) {
  const Lock lock(mMutex);
  const std::optional<Fault> fault = NextFault(PlatformCall::GetExitCodeThread);
  BOOL result = FALSE;
  JournalRecord record(CallName(PlatformCall::GetExitCodeThread),
                       {Value::Handle(hThread), Value::Out(lpExitCode)});
  const std::shared_ptr<ThreadRecord> thread = ThreadOf(hThread);
  if (fault) {
    result = AsInt32(fault->result);
    tLastError = fault->lastError;
  } else if (!thread) {
    tLastError = ERROR_INVALID_HANDLE;
  } else if (lpExitCode == nullptr) {
    tLastError = ERROR_INVALID_PARAMETER;
  } else {
    *lpExitCode = thread->done ? thread->exitCode : STILL_ACTIVE;
    record.AddOutput("exitcode", Value::Unsigned(*lpExitCode));
    result = TRUE;
  }
  record.SetResult(Value::Signed(result));
  Record(record);
  return result;
}

DWORD SimPlatform::GetLastError() {
  const Lock lock(mMutex);
  const std::optional<Fault> fault = NextFault(PlatformCall::GetLastError);
  DWORD result = tLastError;
  if (fault) {
    result = AsDword(fault->result);
    tLastError = fault->lastError;
  }
  JournalRecord record(CallName(PlatformCall::GetLastError), {});
  record.SetResult(Value::Unsigned(result));
  Record(record);
  return result;
}

// --- C library and code pages ------------------------------------------------------------------

errno_t SimPlatform::wcstombs_s(size_t* pReturnValue, char* mbstr, size_t sizeInWords,
                                const wchar_t* wcstr, size_t count) {
  const Lock lock(mMutex);
  const std::optional<Fault> fault = NextFault(PlatformCall::wcstombs_s);
  errno_t result = 0;
  std::size_t stored = 0;
  const auto fail = [&](errno_t error) {
    if (mbstr != nullptr && sizeInWords > 0) {
      mbstr[0] = '\0';
    }
    result = error;
  };
  if (fault) {
    result = AsInt32(fault->result);
    tLastError = fault->lastError;
  } else if (mbstr == nullptr || sizeInWords == 0 || wcstr == nullptr) {
    fail(EINVAL);
  } else {
    // Character by character into a scratch buffer, so that a character whose bytes would not
    // fit is refused whole; wcstr[i] is read only while fewer than `count` bytes are stored.
    std::mbstate_t state{};
    for (std::size_t index = 0; stored < count; ++index) {
      const wchar_t character = wcstr[index];
      if (character == L'\0') {
        break;
      }
      char bytes[MB_LEN_MAX];
      // With a state of its own wcrtomb shares nothing between threads.
      const std::size_t length =
          std::wcrtomb(bytes, character, &state);  // NOLINT(concurrency-mt-unsafe)
      // glibc turns some characters into nothing (tag characters in the "C" locale): dropping
      // them silently would change the text, so they count as unrepresentable.
      if (length == static_cast<std::size_t>(-1) || length == 0) {
        fail(EILSEQ);
        break;
      }
      // A count below the buffer's size ends the conversion before this character; one that
      // reaches the buffer's end ends nothing, and the text does not fit.
      if (length > count - stored && count < sizeInWords) {
        break;
      }
      if (stored + length >= sizeInWords) {
        fail(ERANGE);
        break;
      }
      std::memcpy(mbstr + stored, bytes, length);
      stored += length;
    }
    if (result == 0) {
      mbstr[stored] = '\0';
    }
  }
  JournalRecord record(
      CallName(PlatformCall::wcstombs_s),
      {Value::Out(pReturnValue), Value::Pointer(mbstr), Value::Unsigned(sizeInWords),
       Value::Pointer(wcstr), Value::Unsigned(count)});
  record.SetResult(Value::Signed(result));
  if (!fault && pReturnValue != nullptr) {
    *pReturnValue = result == 0 ? stored + 1 : 0;
    record.AddOutput("returnvalue", Value::Unsigned(*pReturnValue));
  }
  Record(record);
  return result;
}

int SimPlatform::MultiByteToWideChar(UINT CodePage, DWORD dwFlags, const char* lpMultiByteStr,
                                     int cbMultiByte, wchar_t* lpWideCharStr, int cchWideChar) {
  const Lock lock(mMutex);
  const std::optional<Fault> fault = NextFault(PlatformCall::MultiByteToWideChar);
  int result = 0;
  if (fault) {
    result = AsInt32(fault->result);
    tLastError = fault->lastError;
  } else if (CodePage != CP_ACP) {  // NOLINT(bugprone-branch-clone)
    tLastError = ERROR_INVALID_PARAMETER;
  } else if (dwFlags != 0) {
    tLastError = kErrorInvalidFlags;
  } else if (lpMultiByteStr == nullptr || cbMultiByte == 0 || cbMultiByte < -1 || cchWideChar < 0 ||
             (cchWideChar > 0 && lpWideCharStr == nullptr)) {
    tLastError = ERROR_INVALID_PARAMETER;
  } else if (const std::optional<int> whole =
                 cbMultiByte == -1 ? ReadTerminated(lpMultiByteStr, lpWideCharStr, cchWideChar)
                                   : std::nullopt) {
    result = *whole;
  } else {
    // The ANSI code page here is whatever the C library's current locale reads.
    const std::size_t length =
        cbMultiByte == -1 ? std::strlen(lpMultiByteStr) + 1 : static_cast<std::size_t>(cbMultiByte);
    std::mbstate_t state{};
    std::size_t offset = 0;
    int produced = 0;
    bool failed = false;
    while (offset < length && !failed) {
      wchar_t character = L'\0';
      const std::size_t used = std::mbrtowc(  // NOLINT(concurrency-mt-unsafe): own state
          &character, lpMultiByteStr + offset, length - offset, &state);
      if (used == static_cast<std::size_t>(-1) || used == static_cast<std::size_t>(-2)) {
        tLastError = kErrorNoUnicodeTranslation;
        failed = true;
      } else if (produced == INT_MAX || (cchWideChar > 0 && produced >= cchWideChar)) {
        tLastError = cchWideChar > 0 ? ERROR_INSUFFICIENT_BUFFER : ERROR_INVALID_PARAMETER;
        failed = true;
      } else {
        if (cchWideChar > 0) {
          lpWideCharStr[produced] = character;
        }
        ++produced;
        offset += used == 0 ? 1 : used;
      }
    }
    result = failed ? 0 : produced;
  }
  JournalRecord record(
      CallName(PlatformCall::MultiByteToWideChar),
      {Value::Unsigned(CodePage), Value::Unsigned(dwFlags), Value::Pointer(lpMultiByteStr),
       Value::Signed(cbMultiByte), Value::Pointer(lpWideCharStr), Value::Signed(cchWideChar)});
  record.SetResult(Value::Signed(result));
  Record(record);
  return result;
}

}  // namespace Biometrics::sim::detail
