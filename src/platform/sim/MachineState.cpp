// The machine model: units, the console session and its user, enrollments and touches.
#include "platform/sim/SimPlatform.h"

#include "platform/sim/CallSupport.h"

#include <stdexcept>
#include <utility>

namespace Biometrics::sim::detail {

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
  mFocusOverride = granted;
}

void SimPlatform::SetOrigin(std::string origin) {
  const Lock lock(mMutex);
  mOrigin = std::move(origin);
}

std::string SimPlatform::Origin() const {
  const Lock lock(mMutex);
  return mOrigin;
}

void SimPlatform::SetStandsForFprintd(bool fprintd) {
  const Lock lock(mMutex);
  mStandsForFprintd = fprintd;
}

bool SimPlatform::StandsForFprintd() const {
  const Lock lock(mMutex);
  return mStandsForFprintd;
}

void SimPlatform::ClearFocusOverride() {
  const Lock lock(mMutex);
  mFocusOverride.reset();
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

Ledger SimPlatform::GetLedger() const {
  const Lock lock(mMutex);
  Ledger ledger = mLedger;
  ledger.sessions = mSessions.size();
  ledger.frameworkArrays = mAllocations.size();
  return ledger;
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

SIZE_T SimPlatform::CountUnitsOf(WINBIO_BIOMETRIC_TYPE factor) const {
  return static_cast<SIZE_T>(std::count_if(
      mUnits.begin(), mUnits.end(),
      [factor](const WINBIO_UNIT_SCHEMA& unit) { return (unit.BiometricFactor & factor) != 0; }));
}

}  // namespace Biometrics::sim::detail
