#include "platform/Guards.h"
#ifndef _WIN32
#include "platform/LinuxPlatform.h"
#endif
#include "platform/Operation.h"
#include "platform/Platform.h"
#include "platform/Sid.h"
#include "platform/journal/JournalText.h"

#include <biometrics/Readiness.h>
#include <biometrics/sim/Machine.h>
#include <biometrics/sim/Record.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace Biometrics::sim {

namespace {

constexpr DWORD kNoConsoleSession = 0xFFFFFFFFU;
// Outside the synthetic SIDs of --anonymize, which count from ...-1001.
constexpr const char* kStandInUser = "S-1-5-21-1000-1000-1000-1000";

// The framework's calls answer an HRESULT, shown in hex.
bool IsFrameworkCall(const char* call) { return std::strncmp(call, "WinBio", 6) == 0; }

// Hands out synthetic SIDs, one per real SID, so that what belonged together still does.
class SidMask {
 public:
  explicit SidMask(bool anonymize) : mAnonymize(anonymize) {}
  std::string operator()(const std::string& sid) {
    if (!mAnonymize) {
      return sid;
    }
    const auto found = mMasks.find(sid);
    if (found != mMasks.end()) {
      return found->second;
    }
    std::string mask = "S-1-5-21-1000-1000-1000-" + std::to_string(1001 + mMasks.size());
    mMasks.emplace(sid, mask);
    return mask;
  }

 private:
  bool mAnonymize;
  std::map<std::string, std::string> mMasks;
};

class Recorder {
 public:
  Recorder(Platform& platform, bool anonymize)
      : mPlatform(platform), mAnonymize(anonymize), mMask(anonymize) {}

  Recording Run() {
    Framework();
    const std::vector<WINBIO_UNIT_SCHEMA> units = Units();
    ConsoleUser();
    std::size_t enumerations = 0;
    for (const WINBIO_UNIT_SCHEMA& unit : units) {
      Enrollments(unit.UnitId, enumerations);
    }
    // The session an identification opens after discovery.
    SessionGuard identification(mPlatform);
    mOpenings.push_back(mPlatform.WinBioOpenSession(WINBIO_TYPE_FINGERPRINT, WINBIO_POOL_SYSTEM,
                                                    WINBIO_FLAG_DEFAULT, nullptr, 0, nullptr,
                                                    identification.out()));
    SessionFaults();
    Focus();
    Recording recording;
    recording.scenario = mMachine.ToScenarioText();
    // What the machine answered need not make a machine (units that share an ID, as in a listing
    // padded with zero-filled schemas): refused here, not written.
    static_cast<void>(Machine::FromScenarioText(recording.scenario, "the recording"));
    recording.captured = std::move(mCaptured);
    return recording;
  }

 private:
  void Fault(const char* call, std::uint32_t nth, std::int64_t result, DWORD lastError) {
    sim::Fault fault;
    fault.call = call;
    fault.nth = nth;
    fault.result = result;
    fault.lastError = lastError;
    mMachine.AddFault(fault);
    mCaptured.push_back(std::string("fault: ") + call +
                        (nth == 0 ? "" : " call " + std::to_string(nth)) + " answered " +
                        (IsFrameworkCall(call) ? detail::HResultText(static_cast<HRESULT>(result))
                                               : std::to_string(result)) +
                        (lastError != 0 ? ", last error " + std::to_string(lastError) : ""));
  }

  // A recording of fprintd replays with the remedies its doctor gave: Linux's.
  void Framework() {
#ifndef _WIN32
    const Platform* answering = &mPlatform;
    while (const Platform* inner = answering->Inner()) {
      answering = inner;
    }
    if (IsFprintdBackend(*answering)) {
      mMachine.SetStandsForFprintd(true);
      mCaptured.emplace_back("the framework: fprintd");
    }
#endif
  }

  std::vector<WINBIO_UNIT_SCHEMA> Units() {
    FrameworkArrayGuard<WINBIO_UNIT_SCHEMA> array(mPlatform);
    SIZE_T count = 0;
    const HRESULT result =
        mPlatform.WinBioEnumBiometricUnits(WINBIO_TYPE_FINGERPRINT, array.out(), &count);
    std::vector<WINBIO_UNIT_SCHEMA> units;
    if (result != S_OK) {
      // A real machine answers every listing alike; a success code other than S_OK is kept too.
      Fault("WinBioEnumBiometricUnits", 0, result, 0);
    }
    if (result < 0) {
      return units;
    }
    if (array.get() != nullptr) {
      units.assign(array.get(), array.get() + count);
    }
    for (WINBIO_UNIT_SCHEMA& unit : units) {
      if (mAnonymize) {
        std::memset(unit.SerialNumber, 0, sizeof unit.SerialNumber);
      }
      mMachine.AddUnit(unit);
    }
    mCaptured.push_back(
        std::to_string(units.size()) +
        (units.size() == 1 ? " unit, every schema field" : " units, every schema field") +
        (mAnonymize ? ", serial numbers blanked" : ", serial numbers included"));
    return units;
  }

  void ConsoleUser() {
    const DWORD session = mPlatform.WTSGetActiveConsoleSessionId();
    mMachine.SetConsoleSession(session);
    mCaptured.push_back(session == kNoConsoleSession
                            ? std::string("no console session")
                            : "console session " + std::to_string(session));
    TokenHandleGuard token(mPlatform);
    if (mPlatform.WTSQueryUserToken(session, token.out()) == FALSE) {
      const DWORD error = mPlatform.GetLastError();
      if (error == ERROR_PRIVILEGE_NOT_HELD) {
        mMachine.SetSystemAccount(false);
        mSystemAccount = false;
        mCaptured.emplace_back("not run as the system account: the console user is unknown");
      } else if (error == ERROR_NO_TOKEN) {
        mCaptured.emplace_back("nobody logged on to the console");
      } else {
        Fault("WTSQueryUserToken", 0, FALSE, error);
      }
      return;
    }
    alignas(TOKEN_USER) std::array<BYTE, sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE> buffer{};
    DWORD length = 0;
    if (mPlatform.GetTokenInformation(token.get(), TokenUser, buffer.data(),
                                      static_cast<DWORD>(buffer.size()), &length) == FALSE) {
      UnreadableUser("GetTokenInformation", mPlatform.GetLastError());
      return;
    }
    TOKEN_USER user{};
    std::memcpy(&user, buffer.data(), sizeof user);
    std::array<BYTE, SECURITY_MAX_SID_SIZE> sid{};
    if (mPlatform.CopySid(static_cast<DWORD>(sid.size()), sid.data(), user.User.Sid) == FALSE ||
        !detail::SidLength(sid.data())) {
      UnreadableUser("CopySid", mPlatform.GetLastError());
      return;
    }
    mSid = sid;
    mConsoleUser = mMask(detail::SidText(sid.data()));
    mMachine.SetConsoleUser(*mConsoleUser);
    mCaptured.push_back("console user " + *mConsoleUser + (mAnonymize ? " (synthetic)" : ""));
  }

  // The token came but not its user's SID. A synthetic user stands in, so that the replay obtains
  // the token too and then fails at the same call with the same last error.
  void UnreadableUser(const char* call, DWORD lastError) {
    mMachine.SetConsoleUser(kStandInUser);
    mCaptured.push_back(std::string("console user unreadable: ") + call + " failed, recorded as " +
                        kStandInUser + " (synthetic)");
    Fault(call, 0, FALSE, lastError);
  }

  // Sessions that fail at every opening fail so on every call; others on the same call as here.
  void SessionFaults() {
    const bool everyAlike = std::all_of(mOpenings.begin(), mOpenings.end(),
                                        [this](HRESULT result) { return result == mOpenings[0]; });
    if (everyAlike && mOpenings[0] != S_OK) {
      Fault("WinBioOpenSession", 0, mOpenings[0], 0);
      return;
    }
    for (std::size_t index = 0; index < mOpenings.size(); ++index) {
      if (mOpenings[index] != S_OK) {
        Fault("WinBioOpenSession", static_cast<std::uint32_t>(index + 1), mOpenings[index], 0);
      }
    }
  }

  void Enrollments(WINBIO_UNIT_ID unitId, std::size_t& enumerations) {
    SessionGuard session(mPlatform);
    const HRESULT opened =
        mPlatform.WinBioOpenSession(WINBIO_TYPE_FINGERPRINT, WINBIO_POOL_SYSTEM,
                                    WINBIO_FLAG_DEFAULT, nullptr, 0, nullptr, session.out());
    mOpenings.push_back(opened);
    if (opened < 0) {
      return;
    }
    if (!mConsoleUser) {
      return;
    }
    WINBIO_IDENTITY identity{};
    identity.Type = WINBIO_ID_TYPE_SID;
    identity.Value.AccountSid.Size = static_cast<ULONG>(*detail::SidLength(mSid.data()));
    std::memcpy(identity.Value.AccountSid.Data, mSid.data(), identity.Value.AccountSid.Size);
    FrameworkArrayGuard<WINBIO_BIOMETRIC_SUBTYPE> subFactors(mPlatform);
    SIZE_T count = 0;
    ++enumerations;
    const HRESULT enumerated =
        mPlatform.WinBioEnumEnrollments(session.get(), unitId, &identity, subFactors.out(), &count);
    if (enumerated == WINBIO_E_UNKNOWN_ID) {
      return;
    }
    if (enumerated < 0) {
      Fault("WinBioEnumEnrollments", static_cast<std::uint32_t>(enumerations), enumerated, 0);
      return;
    }
    std::vector<WINBIO_BIOMETRIC_SUBTYPE> enrolled;
    if (subFactors.get() != nullptr) {
      enrolled.assign(subFactors.get(), subFactors.get() + count);
    }
    mMachine.Enroll(unitId, *mConsoleUser, enrolled);
    std::string line = "unit " + std::to_string(unitId) + ": the console user's fingers: ";
    for (std::size_t index = 0; index < enrolled.size(); ++index) {
      line += (index == 0 ? "" : ", ") + FingerName(enrolled[index]);
    }
    mCaptured.push_back(enrolled.empty() ? line + "nothing enrolled" : line);
  }

  void Focus() {
    const HRESULT acquired = mPlatform.WinBioAcquireFocus();
    // The account decides the focus; the recording overrides it only where the machine did not
    // follow that rule.
    if (acquired >= 0) {
      mPlatform.WinBioReleaseFocus();
      if (!mSystemAccount) {
        mMachine.SetFocusGranted(true);
      }
      mCaptured.emplace_back("focus granted");
    } else if (acquired == E_ACCESSDENIED) {
      if (mSystemAccount) {
        mMachine.SetFocusGranted(false);
      }
      mCaptured.emplace_back("focus refused");
    } else {
      Fault("WinBioAcquireFocus", 0, acquired, 0);
    }
  }

  Platform& mPlatform;
  bool mAnonymize;
  SidMask mMask;
  Machine mMachine;
  bool mSystemAccount = true;  // until the token query says otherwise
  std::array<BYTE, SECURITY_MAX_SID_SIZE> mSid{};
  std::optional<std::string> mConsoleUser;
  std::vector<std::string> mCaptured;
  std::vector<HRESULT> mOpenings;  // each session opening's answer, in order
};

}  // namespace

Recording RecordMachine(bool anonymize) {
  const OperationScope operation(OperationKind::Record);
  return Recorder(Platform::Current(), anonymize).Run();
}

}  // namespace Biometrics::sim
