// The Windows Biometric Framework's nine calls.
#include "platform/sim/SimPlatform.h"

#include "platform/sim/CallSupport.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <utility>

namespace Biometrics::sim::detail {

namespace {

bool IsSingleFactor(WINBIO_BIOMETRIC_TYPE factor) {
  return factor == WINBIO_TYPE_FACIAL_FEATURES || factor == WINBIO_TYPE_VOICE ||
         factor == WINBIO_TYPE_FINGERPRINT || factor == WINBIO_TYPE_IRIS;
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

}  // namespace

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

HRESULT SimPlatform::WinBioEnumBiometricUnits(WINBIO_BIOMETRIC_TYPE Factor,
                                              WINBIO_UNIT_SCHEMA** UnitSchemaArray,
                                              SIZE_T* UnitCount) {
  Lock lock(mMutex);
  const std::optional<Fault> fault = NextFault(lock, PlatformCall::WinBioEnumBiometricUnits);
  const bool replaced = fault && AsHResult(fault->result) < 0;
  HRESULT result = S_OK;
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
  }
  if (fault && (replaced || result >= 0) && UnitSchemaArray != nullptr && UnitCount != nullptr) {
    OverrideArray<WINBIO_UNIT_SCHEMA>(
        *fault, UnitSchemaArray, UnitCount, allocated,
        [this, Factor](SIZE_T count) { return AllocateSchemas(Factor, count); },
        [this](const void* address) { Release(address); });
  }
  result = AfterFault(fault, result);
  Record(entry::WinBioEnumBiometricUnits(Factor, UnitSchemaArray, UnitCount, result));
  return result;
}

HRESULT SimPlatform::WinBioFree(PVOID Address) {
  Lock lock(mMutex);
  const std::optional<Fault> fault = NextFault(lock, PlatformCall::WinBioFree);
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
  Record(entry::WinBioFree(Address, result));
  return result;
}

HRESULT SimPlatform::WinBioOpenSession(WINBIO_BIOMETRIC_TYPE Factor, WINBIO_POOL_TYPE PoolType,
                                       WINBIO_SESSION_FLAGS Flags, WINBIO_UNIT_ID* UnitArray,
                                       SIZE_T UnitCount, GUID* DatabaseId,
                                       WINBIO_SESSION_HANDLE* SessionHandle) {
  Lock lock(mMutex);
  const std::optional<Fault> fault = NextFault(lock, PlatformCall::WinBioOpenSession);
  HRESULT result = S_OK;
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
  }
  result = AfterFault(fault, result);
  if (result < 0 && SessionHandle != nullptr) {
    // As the framework does: no session, and a handle that says so.
    *SessionHandle = 0;
  }
  Record(entry::WinBioOpenSession(Factor, PoolType, Flags, UnitArray, UnitCount, DatabaseId,
                                  SessionHandle, result));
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
  Lock lock(mMutex);
  const std::optional<Fault> fault = NextFault(lock, PlatformCall::WinBioCloseSession);
  HRESULT result = S_OK;
  if (fault && AsHResult(fault->result) < 0) {
    result = AsHResult(fault->result);
  } else if (mSessions.erase(SessionHandle) == 0) {
    result = E_HANDLE;
  } else {
    CancelPending(SessionHandle);
  }
  result = AfterFault(fault, result);
  Record(entry::WinBioCloseSession(SessionHandle, result));
  return result;
}

HRESULT SimPlatform::WinBioEnumEnrollments(WINBIO_SESSION_HANDLE SessionHandle,
                                           WINBIO_UNIT_ID UnitId, WINBIO_IDENTITY* Identity,
                                           WINBIO_BIOMETRIC_SUBTYPE** SubFactorArray,
                                           SIZE_T* SubFactorCount) {
  Lock lock(mMutex);
  const std::optional<Fault> fault = NextFault(lock, PlatformCall::WinBioEnumEnrollments);
  const bool replaced = fault && AsHResult(fault->result) < 0;
  HRESULT result = S_OK;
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
  }
  if (fault && (replaced || result >= 0) && SubFactorArray != nullptr &&
      SubFactorCount != nullptr) {
    OverrideArray<WINBIO_BIOMETRIC_SUBTYPE>(
        *fault, SubFactorArray, SubFactorCount, allocated,
        [this, enrolled](SIZE_T count) { return AllocateSubFactors(*enrolled, count); },
        [this](const void* address) { Release(address); });
  }
  result = AfterFault(fault, result);
  Record(entry::WinBioEnumEnrollments(SessionHandle, UnitId, Identity, SubFactorArray,
                                      SubFactorCount, result));
  return result;
}

HRESULT SimPlatform::WinBioAcquireFocus() {
  Lock lock(mMutex);
  const std::optional<Fault> fault = NextFault(lock, PlatformCall::WinBioAcquireFocus);
  HRESULT result = S_OK;
  if (fault && AsHResult(fault->result) < 0) {
    result = AsHResult(fault->result);
  } else if (!mFocusOverride.value_or(mSystemAccount)) {
    result = E_ACCESSDENIED;
  } else {
    ++mLedger.focusHolds;
  }
  result = AfterFault(fault, result);
  Record(entry::WinBioAcquireFocus(result));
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
  const std::optional<Fault> fault = NextFault(lock, PlatformCall::WinBioIdentify);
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
      StayIfStopped(lock);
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
    StayIfStopped(lock);  // nothing returns once the machine has stopped answering
    mPending.remove(pending);
    mChanged.notify_all();
  }
  if (outcome.unitId) {
    *UnitId = *outcome.unitId;
  }
  if (outcome.identity) {
    std::memset(Identity, 0, sizeof *Identity);
    Identity->Type = WINBIO_ID_TYPE_SID;
    Identity->Value.AccountSid.Size = static_cast<ULONG>(outcome.identity->size());
    std::memcpy(Identity->Value.AccountSid.Data, outcome.identity->data(),
                outcome.identity->size());
  }
  if (outcome.subFactor) {
    *SubFactor = *outcome.subFactor;
  }
  if (outcome.rejectDetail) {
    *RejectDetail = *outcome.rejectDetail;
  }
  outcome.result = AfterFault(fault, outcome.result);
  Record(entry::WinBioIdentify(SessionHandle, UnitId, Identity, SubFactor, RejectDetail,
                               outcome.result));
  return outcome.result;
}

HRESULT SimPlatform::WinBioReleaseFocus() {
  Lock lock(mMutex);
  const std::optional<Fault> fault = NextFault(lock, PlatformCall::WinBioReleaseFocus);
  HRESULT result = S_OK;
  if (fault && AsHResult(fault->result) < 0) {
    result = AsHResult(fault->result);
  } else if (!mFocusOverride.value_or(mSystemAccount)) {
    // The same rule as for the request, and nothing to give back.
    result = E_ACCESSDENIED;
  } else if (mLedger.focusHolds > 0) {
    --mLedger.focusHolds;
  }
  result = AfterFault(fault, result);
  Record(entry::WinBioReleaseFocus(result));
  return result;
}

HRESULT SimPlatform::WinBioCancel(WINBIO_SESSION_HANDLE SessionHandle) {
  Lock lock(mMutex);
  const std::optional<Fault> fault = NextFault(lock, PlatformCall::WinBioCancel);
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
  Record(entry::WinBioCancel(SessionHandle, result));
  return result;
}

}  // namespace Biometrics::sim::detail
