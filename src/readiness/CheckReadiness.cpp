#include <biometrics/CBiometricUnit.h>
#include <biometrics/Readiness.h>
#include <biometrics/Version.h>

#include "discovery/UnitText.h"
#include "platform/Format.h"
#include "platform/Guards.h"
#include "platform/HResult.h"
#ifndef _WIN32
#include "platform/LinuxPlatform.h"
#endif
#include "platform/Operation.h"
#include "platform/Platform.h"
#include "platform/Sid.h"
#include "platform/Utf8.h"
#include "platform/sim/DefaultMachine.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace Biometrics {

namespace {

// Named here: the Windows headers define these as macros, and the other build lacks them.
constexpr DWORD kErrorModuleNotFound = 126;
constexpr DWORD kErrorProcedureNotFound = 127;
constexpr DWORD kNoConsoleSession = 0xFFFFFFFFU;
// The wait Identify gives its worker.
constexpr DWORD kWorkerWaitMilliseconds = 60000;
constexpr WINBIO_CAPABILITIES kSecureProcessing = 0x10000;
// The platform header's own secure-sensor bit, which the secure rule does not read.
constexpr WINBIO_CAPABILITIES kSecureSensor = 0x100;

const char* const kFingerNames[] = {
    "right thumb",         "right index finger", "right middle finger", "right ring finger",
    "right little finger", "left thumb",         "left index finger",   "left middle finger",
    "left ring finger",    "left little finger",
};

std::string HexText(HRESULT value) { return "0x" + ToUtf8(Format::Hex(value)); }

std::string Decimal(std::uint64_t value) { return ToUtf8(Format::Unsigned(value)); }

PlatformAnswer HResultAnswer(const char* call, HRESULT result) {
  return {call, CodeKind::HRESULT_VALUE, static_cast<std::uint32_t>(result), HexText(result), {}};
}

PlatformAnswer SystemErrorAnswer(const char* call, DWORD error) {
  return {call, CodeKind::SYSTEM_ERROR, error, Decimal(error), {}};
}

// Discovery logs the console user's lookup failing as an HRESULT made from the system error.
PlatformAnswer LookupErrorAnswer(const char* call, DWORD error) {
  PlatformAnswer answer = SystemErrorAnswer(call, error);
  answer.asHResult = HexText((HRESULT_FROM_WIN32)(error));
  return answer;
}

PlatformAnswer ValueAnswer(const char* call, DWORD value) {
  return {call, CodeKind::RETURN_VALUE, value, Decimal(value), {}};
}

// The schema's text up to its terminator, or all of its array when it has none.
std::string SchemaText(const wchar_t (&text)[WINBIO_MAX_STRING_LEN]) {
  const wchar_t* end = std::find(std::begin(text), std::end(text), L'\0');
  return ToUtf8(std::wstring_view(text, static_cast<std::size_t>(end - std::begin(text))));
}

// A framework call's failure in plain words, where its code has a meaning of its own; `otherwise`
// for the rest.
std::pair<std::string, std::string> FrameworkFailure(const char* call, HRESULT result,
                                                     std::string otherwise,
                                                     std::string otherwiseRemedy) {
  if (result == (HRESULT_FROM_WIN32)(kErrorModuleNotFound)) {
    return {"the biometric framework is not installed",
            "winbio.dll is not in System32: use an edition of Windows that includes the Windows "
            "Biometric Framework"};
  }
  if (result == (HRESULT_FROM_WIN32)(kErrorProcedureNotFound)) {
    return {std::string("the biometric framework has no ") + call,
            "winbio.dll in System32 is incomplete or too old: repair or update Windows"};
  }
  return {std::move(otherwise), std::move(otherwiseRemedy)};
}

// The simulated machine is a Windows machine, whatever the host's system: only the real Linux
// machine, and a scenario that stands for one, has the Linux remedy.
const char* const kServiceRemedy =
    "make sure the Windows Biometric Service (WbioSrvc) is running and the reader's driver is "
    "installed";
const char* const kFprintdRemedy =
    "make sure fprintd is installed (apt install fprintd) and the system bus reaches it, or for a "
    "simulated machine give --demo (BIOMETRICS_DEMO=1) or --scenario FILE";
// The Linux stack's own remedies, for the rows that fprintd, logind and polkit decide.
const char* const kSimulatedInstead =
    "; for a simulated machine give --demo (BIOMETRICS_DEMO=1) or --scenario FILE";
const char* const kPolkitRemedy =
    "add a polkit rule that grants this process's user net.reactivated.fprint.device.verify, and "
    "net.reactivated.fprint.device.setusername when it asks for a user other than itself "
    "(docs/linux.md has one)";
const char* const kFprintdEnrollRemedy =
    "enroll a finger of this user on this device: fprintd-enroll as the user, or "
    "fprintd-enroll -f right-index-finger USER as root";
const char* const kSeatRemedy =
    "log in at the machine's own screen and keyboard (seat0); a remote login such as SSH does not "
    "count";
constexpr HRESULT kServiceNotActive = static_cast<HRESULT>(0x80070426U);
// The framework's focus and the console user's token are for the Local System account alone.
const char* const kLocalSystemRemedy =
    "run the host as a Windows service under the LocalSystem account (a desktop program asks the "
    "biometrics service); to try a command as LocalSystem by hand, start it from a scheduled task "
    "that runs as SYSTEM, or with PsExec -s";
const char* const kEnrollRemedy =
    "enroll a finger of this user on this unit (Settings, Accounts, Sign-in options, Fingerprint)";

class ReadinessWalk {
 public:
  explicit ReadinessWalk(Platform& platform) : mPlatform(platform) {}

  ReadinessReport Run() {
    const bool backend = CheckBackend();
    // Held while the units are checked, as the enumeration holds it.
    FrameworkArrayGuard<WINBIO_UNIT_SCHEMA> schemas(mPlatform);
    SIZE_T unitCount = 0;
    bool framework = false;
    bool units = false;
    if (backend) {
      const HRESULT listed =
          mPlatform.WinBioEnumBiometricUnits(WINBIO_TYPE_FINGERPRINT, schemas.out(), &unitCount);
      framework = CheckFramework(listed);
      if (framework) {
        units = CheckUnits(listed, schemas.get(), unitCount);
      }
    } else {
      Skip(CheckKind::FRAMEWORK, "framework",
           mBusFailed ? "system bus"
           : mFprintd ? "fprintd"
                      : "backend");
    }
    if (!framework) {
      Skip(CheckKind::UNITS, "fingerprint units", "framework");
    }

    const std::optional<WINBIO_IDENTITY> identity = CheckConsoleUser();

    if (units) {
      for (SIZE_T index = 0; index < unitCount; ++index) {
        CheckUnit(schemas.get()[index], identity);
      }
    }
    CheckIdentification(framework);
    CheckFocus(framework);
    return std::move(mReport);
  }

 private:
  ReadinessCheck& Add(CheckKind kind, std::string name, CheckOutcome outcome, PlatformAnswer answer,
                      std::string cause, std::string remedy = {}) {
    mReport.checks.push_back({kind, std::move(name), outcome, std::move(answer), std::move(cause),
                              std::move(remedy), std::nullopt});
    return mReport.checks.back();
  }

  // `dependency` names the check it needs ("fprintd" is a name, not a thing).
  void Skip(CheckKind kind, std::string name, const std::string& dependency) {
    Add(kind, std::move(name), CheckOutcome::SKIPPED, {},
        "needs " + std::string(dependency == "fprintd" ? "" : "the ") + dependency +
            ", which failed");
  }

  // What answers the calls. Only a simulated machine that could not be loaded fails here.
  bool CheckBackend() {
    Platform* answering = &mPlatform;
    while (Platform* inner = answering->Inner()) {
      answering = inner;
    }
    const auto* machine = dynamic_cast<const sim::detail::SimPlatform*>(answering);
    if (machine == nullptr) {
#ifdef _WIN32
      Add(CheckKind::BACKEND, "backend", CheckOutcome::OK, {},
          "the Windows Biometric Framework (winbio.dll from System32)");
#else
      if (answering == &LinuxSystemPlatform() && !kWithFprintd) {
        Add(CheckKind::BACKEND, "backend", CheckOutcome::FAILED, {},
            "this library was built without fprintd, so Linux has no real fingerprint framework "
            "here: every framework call fails with " +
                HexText(kNoFprintdBackend),
            "build the library where libsdbus-c++-dev is installed (scripts/install-deps.sh cli), "
            "or for a simulated machine give --demo (BIOMETRICS_DEMO=1) or --scenario FILE");
        return false;
      }
      if (const std::optional<FprintdPresence> presence = FprintdPresenceOf(*answering)) {
        return CheckFprintd(*presence);
      }
      Add(CheckKind::BACKEND, "backend", CheckOutcome::OK, {}, "a platform of the host's own");
#endif
      return true;
    }
    const bool byDefault = sim::detail::IsDefaultMachine(*machine);
    const std::string* const why = byDefault ? sim::detail::DefaultMachineUnavailable() : nullptr;
    if (why != nullptr) {
      Add(CheckKind::BACKEND, "backend", CheckOutcome::FAILED, {},
          "the simulated machine is unavailable, because the scenario that BIOMETRICS_SCENARIO "
          "names does not load: " +
              *why,
          "correct the scenario file (biometrics scenario check names what is wrong), or unset "
          "BIOMETRICS_SCENARIO");
      return false;
    }
    if (machine->StandsForFprintd()) {
      // A recording of fprintd gives the remedies that the recorded machine's doctor gave.
      mFprintd = true;
      mServiceRemedy = kFprintdRemedy;
    }
    const std::string origin = machine->Origin();
    std::string cause = "a simulated machine that the host set up";
    if (origin == sim::detail::SimPlatform::kDemoOrigin) {
      cause = "the simulated demo machine";
    } else if (!origin.empty()) {
      cause = "the simulated machine of " + origin + (byDefault ? " (BIOMETRICS_SCENARIO)" : "");
    }
    Add(CheckKind::BACKEND, "backend", CheckOutcome::OK, {}, std::move(cause));
    return true;
  }

#ifndef _WIN32
  // The system bus and fprintd on it, which no framework call can tell apart: each fails alike.
  bool CheckFprintd(const FprintdPresence& presence) {
    mFprintd = true;
    mServiceRemedy = kFprintdRemedy;
    Add(CheckKind::BACKEND, "backend", CheckOutcome::OK, {},
        "fprintd (net.reactivated.Fprint on the system bus) and logind");
    if (!presence.busReached) {
      mBusFailed = true;
      Add(CheckKind::BACKEND, "system bus", CheckOutcome::FAILED, {},
          "no system bus answers at " + presence.busAddress +
              ": neither fprintd nor logind can be asked",
          std::string("start the system bus (systemctl start dbus), or set "
                      "DBUS_SYSTEM_BUS_ADDRESS to its address") +
              kSimulatedInstead);
      Skip(CheckKind::BACKEND, "fprintd", "system bus");
      return false;
    }
    Add(CheckKind::BACKEND, "system bus", CheckOutcome::OK, {},
        "the system bus answers at " + presence.busAddress);
    if (presence.running) {
      Add(CheckKind::BACKEND, "fprintd", CheckOutcome::OK, {},
          "fprintd is running (net.reactivated.Fprint is on the system bus)");
      return true;
    }
    if (presence.activatable) {
      Add(CheckKind::BACKEND, "fprintd", CheckOutcome::OK, {},
          "fprintd is not running, but the system bus starts it on the first call "
          "(net.reactivated.Fprint is activatable)");
      return true;
    }
    if (presence.installed) {
      Add(CheckKind::BACKEND, "fprintd", CheckOutcome::FAILED, {},
          "fprintd is installed, but it is not running and this system bus cannot start it: "
          "every framework call fails",
          "start it (systemctl start fprintd), or make the system bus read its activation file "
          "(net.reactivated.Fprint.service)");
      return false;
    }
    Add(CheckKind::BACKEND, "fprintd", CheckOutcome::FAILED, {},
        "fprintd is not installed, and no fprintd is on the system bus: Linux has no fingerprint "
        "framework here",
        std::string("apt install fprintd") + kSimulatedInstead);
    return false;
  }
#endif

  // A framework call's failure on fprintd, where its code says which part of the Linux stack
  // refused; nullopt where the code has no meaning of its own there.
  [[nodiscard]] std::optional<std::pair<std::string, std::string>> FprintdFailure(
      HRESULT result, const std::string& consequence) const {
    if (!mFprintd) {
      return std::nullopt;
    }
    if (result == E_ACCESSDENIED) {
      return std::make_pair("polkit does not allow this process to ask fprintd: " + consequence,
                            std::string(kPolkitRemedy));
    }
    if (result == kServiceNotActive) {
      return std::make_pair(
          "fprintd left the system bus: " + consequence,
          "start fprintd again (systemctl start fprintd)" + std::string(kSimulatedInstead));
    }
    return std::nullopt;
  }

  bool CheckFramework(HRESULT listed) {
    const PlatformAnswer answer = HResultAnswer("WinBioEnumBiometricUnits", listed);
    if (listed >= 0) {
      Add(CheckKind::FRAMEWORK, "framework", CheckOutcome::OK, answer,
          "the biometric framework answers");
      return true;
    }
    auto [cause, remedy] = FrameworkFailure(
        "WinBioEnumBiometricUnits", listed,
        "the framework could not list its units: discovery finds none", mServiceRemedy);
    Add(CheckKind::FRAMEWORK, "framework", CheckOutcome::FAILED, answer, std::move(cause),
        std::move(remedy));
    return false;
  }

  bool CheckUnits(HRESULT listed, const WINBIO_UNIT_SCHEMA* schemas, SIZE_T count) {
    const PlatformAnswer answer = HResultAnswer("WinBioEnumBiometricUnits", listed);
    if (count == 0) {
      Add(CheckKind::UNITS, "fingerprint units", CheckOutcome::FAILED, answer,
          "no fingerprint reader: discovery lists nothing and an identification waits for a "
          "touch that cannot come",
          "connect a fingerprint reader and install its driver");
      return false;
    }
    if (schemas == nullptr) {
      Add(CheckKind::UNITS, "fingerprint units", CheckOutcome::FAILED, answer,
          "the framework counted " + Decimal(count) +
              " fingerprint units but handed out no list of them: discovery lists nothing",
          mServiceRemedy);
      return false;
    }
    std::string ids;
    for (SIZE_T index = 0; index < count; ++index) {
      ids += (index == 0 ? "" : ", ") + Decimal(schemas[index].UnitId);
    }
    Add(CheckKind::UNITS, "fingerprint units", CheckOutcome::OK, answer,
        Decimal(count) + (count == 1 ? " fingerprint unit: " : " fingerprint units: ") + ids);
    return true;
  }

  // The console session, the user's token and the user's SID; the identity that the enrollment
  // checks ask about, when all three worked.
  std::optional<WINBIO_IDENTITY> CheckConsoleUser() {
    if (mBusFailed) {
      Skip(CheckKind::CONSOLE_SESSION, "console session", "system bus");
      Skip(CheckKind::USER_TOKEN, "console user's token", "system bus");
      Skip(CheckKind::USER_SID, "console user's SID", "system bus");
      return std::nullopt;
    }
    const DWORD sessionId = mPlatform.WTSGetActiveConsoleSessionId();
    const PlatformAnswer session = ValueAnswer("WTSGetActiveConsoleSessionId", sessionId);
    if (sessionId == kNoConsoleSession && mFprintd) {
      Add(CheckKind::CONSOLE_SESSION, "console session", CheckOutcome::FAILED, session,
          "logind has no active session on seat0 (0xFFFFFFFF): the enrollment check has no user "
          "to ask about",
          kSeatRemedy);
      Skip(CheckKind::USER_TOKEN, "console user's token", "console session");
      Skip(CheckKind::USER_SID, "console user's SID", "console user's token");
      return std::nullopt;
    }
    if (sessionId == kNoConsoleSession) {
      Add(CheckKind::CONSOLE_SESSION, "console session", CheckOutcome::FAILED, session,
          "no session is attached to the physical console (0xFFFFFFFF): the enrollment check has "
          "no user to ask about",
          "try again once a user session is attached to the console (there is none while users "
          "are switched)");
      Skip(CheckKind::USER_TOKEN, "console user's token", "console session");
      Skip(CheckKind::USER_SID, "console user's SID", "console user's token");
      return std::nullopt;
    }
    Add(CheckKind::CONSOLE_SESSION, "console session", CheckOutcome::OK, session,
        "session " + Decimal(sessionId) + " is attached to the physical console");

    // Closed once the SID has been copied out, as the library's own lookup does.
    TokenHandleGuard token(mPlatform);
    if (mPlatform.WTSQueryUserToken(sessionId, token.out()) == FALSE) {
      const DWORD error = mPlatform.GetLastError();
      const PlatformAnswer answer = LookupErrorAnswer("WTSQueryUserToken", error);
      if (error == ERROR_PRIVILEGE_NOT_HELD) {
        Add(CheckKind::USER_TOKEN, "console user's token", CheckOutcome::FAILED, answer,
            "the process is not running as LocalSystem, the only account that may read the "
            "console user's token: every unit reads not enrolled",
            kLocalSystemRemedy);
      } else if (error == ERROR_NO_TOKEN && mFprintd) {
        Add(CheckKind::USER_TOKEN, "console user's token", CheckOutcome::FAILED, answer,
            "logind's active session on seat0 is no longer the one asked about, or has no user",
            kSeatRemedy);
      } else if (error == ERROR_NO_TOKEN) {
        Add(CheckKind::USER_TOKEN, "console user's token", CheckOutcome::FAILED, answer,
            "nobody is logged on at the console",
            "log on at the machine's own console; a Remote Desktop session does not count");
      } else {
        Add(CheckKind::USER_TOKEN, "console user's token", CheckOutcome::FAILED, answer,
            "the console user's token could not be obtained: every unit reads not enrolled",
            "see what system error " + answer.text + " means");
      }
      Skip(CheckKind::USER_SID, "console user's SID", "console user's token");
      return std::nullopt;
    }
    Add(CheckKind::USER_TOKEN, "console user's token", CheckOutcome::OK,
        ValueAnswer("WTSQueryUserToken", TRUE), "the process may read the console user's token");
    return CheckSid(token.get());
  }

  std::optional<WINBIO_IDENTITY> CheckSid(HANDLE token) {
    const auto failed = [this](const char* call, const std::string& what) {
      const DWORD error = mPlatform.GetLastError();
      Add(CheckKind::USER_SID, "console user's SID", CheckOutcome::FAILED,
          LookupErrorAnswer(call, error), what + ": every unit reads not enrolled",
          "see what system error " + Decimal(error) + " means");
      return std::nullopt;
    };
    // The TOKEN_USER's SID pointer designates the room behind it, so the buffer is ours.
    alignas(TOKEN_USER) std::array<BYTE, sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE> buffer{};
    DWORD returnLength = 0;
    if (mPlatform.GetTokenInformation(token, TokenUser, buffer.data(),
                                      static_cast<DWORD>(buffer.size()), &returnLength) == FALSE) {
      return failed("GetTokenInformation", "the token's user could not be read");
    }
    TOKEN_USER tokenUser{};
    std::memcpy(&tokenUser, buffer.data(), sizeof(tokenUser));
    WINBIO_IDENTITY identity{};
    std::memset(&identity, 0, sizeof(identity));
    if (mPlatform.CopySid(static_cast<DWORD>(SECURITY_MAX_SID_SIZE), identity.Value.AccountSid.Data,
                          tokenUser.User.Sid) == FALSE) {
      return failed("CopySid", "the console user's SID could not be copied");
    }
    identity.Value.AccountSid.Size = mPlatform.GetLengthSid(tokenUser.User.Sid);
    identity.Type = WINBIO_ID_TYPE_SID;
    const PlatformAnswer answer = ValueAnswer("GetLengthSid", identity.Value.AccountSid.Size);
    const std::optional<std::size_t> length =
        sim::detail::SidLength(identity.Value.AccountSid.Data);
    if (!length) {
      Add(CheckKind::USER_SID, "console user's SID", CheckOutcome::FAILED, answer,
          "the token does not hold a valid SID: every unit reads not enrolled");
      return std::nullopt;
    }
    const std::string sid = sim::detail::SidText(identity.Value.AccountSid.Data);
    mReport.consoleUser = sid;
    if (*length != identity.Value.AccountSid.Size) {
      // The library sends the identity on regardless; whether the framework minds is its own
      // affair.
      Add(CheckKind::USER_SID, "console user's SID", CheckOutcome::WARNING, answer,
          "the console user is " + sid + ", but GetLengthSid gave " +
              Decimal(identity.Value.AccountSid.Size) + " for a SID of " + Decimal(*length) +
              " bytes: the framework may not recognise the user");
    } else {
      Add(CheckKind::USER_SID, "console user's SID", CheckOutcome::OK, answer,
          "the console user is " + sid);
    }
    return identity;
  }

  UnitFindings DescribeUnit(const WINBIO_UNIT_SCHEMA& schema) {
    UnitFindings unit;
    unit.unitId = schema.UnitId;
    unit.capabilities = schema.Capabilities;
    unit.description = SchemaText(schema.Description);
    unit.manufacturer = SchemaText(schema.Manufacturer);
    unit.model = SchemaText(schema.Model);
    // The record decides, so the verdict is the one discovery gives.
    unit.secure = CBiometricUnit(schema).isSecure();
    if (unit.secure) {
      unit.secureReason =
          "it declares secure processing (0x10000) and its manufacturer is Synaptics";
    } else if ((schema.Capabilities & kSecureProcessing) == 0) {
      unit.secureReason = "it does not declare secure processing (0x10000)";
      if ((schema.Capabilities & kSecureSensor) != 0) {
        unit.secureReason += "; the framework's secure-sensor bit (0x100) does not count";
      }
    } else if (const std::optional<std::wstring> read =
                   Discovery::ConvertUnitText(mPlatform, schema.Manufacturer)) {
      unit.secureReason = "its manufacturer is \"" + ToUtf8(*read) + "\", not Synaptics";
    } else {
      unit.secureReason =
          "its manufacturer's name does not convert in the C library's current locale";
    }
    return unit;
  }

  void CheckUnit(const WINBIO_UNIT_SCHEMA& schema, const std::optional<WINBIO_IDENTITY>& identity) {
    const std::string name = "unit " + Decimal(schema.UnitId);
    UnitFindings findings = DescribeUnit(schema);
    // Declared before the array, so that the array is freed first and the session closed last.
    SessionGuard session(mPlatform);
    FrameworkArrayGuard<WINBIO_BIOMETRIC_SUBTYPE> subFactors(mPlatform);
    SIZE_T count = 0;

    const HRESULT opened =
        mPlatform.WinBioOpenSession(WINBIO_TYPE_FINGERPRINT, WINBIO_POOL_SYSTEM,
                                    WINBIO_FLAG_DEFAULT, nullptr, 0, nullptr, session.out());
    if (opened < 0) {
      auto [cause, remedy] = FrameworkFailure(
          "WinBioOpenSession", opened,
          "the framework refused a session: discovery marks this unit not enrolled",
          mServiceRemedy);
      Add(CheckKind::UNIT, name, CheckOutcome::FAILED, HResultAnswer("WinBioOpenSession", opened),
          std::move(cause), std::move(remedy))
          .unit = std::move(findings);
      return;
    }
    if (!identity) {
      Add(CheckKind::UNIT, name, CheckOutcome::SKIPPED, HResultAnswer("WinBioOpenSession", opened),
          "the enrollments were not asked for: the console user is not known")
          .unit = std::move(findings);
      return;
    }

    WINBIO_IDENTITY asked = *identity;
    const HRESULT enumerated = mPlatform.WinBioEnumEnrollments(session.get(), schema.UnitId, &asked,
                                                               subFactors.out(), &count);
    const PlatformAnswer answer = HResultAnswer("WinBioEnumEnrollments", enumerated);
    const char* const enrollRemedy = mFprintd ? kFprintdEnrollRemedy : kEnrollRemedy;
    if (enumerated == WINBIO_E_UNKNOWN_ID) {
      Add(CheckKind::UNIT, name, CheckOutcome::WARNING, answer,
          "nothing enrolled for this user on this unit", enrollRemedy)
          .unit = std::move(findings);
      return;
    }
    if (enumerated < 0) {
      const char* const consequence = "discovery marks this unit not enrolled";
      auto [cause, remedy] =
          FprintdFailure(enumerated, consequence)
              .value_or(FrameworkFailure("WinBioEnumEnrollments", enumerated,
                                         std::string("the framework could not list the user's "
                                                     "enrollments: ") +
                                             consequence,
                                         mServiceRemedy));
      Add(CheckKind::UNIT, name, CheckOutcome::FAILED, answer, std::move(cause), std::move(remedy))
          .unit = std::move(findings);
      return;
    }
    if (count == 0) {
      Add(CheckKind::UNIT, name, CheckOutcome::WARNING, answer,
          "this unit knows the user but has no finger of theirs enrolled", enrollRemedy)
          .unit = std::move(findings);
      return;
    }
    std::string fingers;
    if (subFactors.get() != nullptr) {
      for (SIZE_T index = 0; index < count; ++index) {
        const WINBIO_BIOMETRIC_SUBTYPE subFactor = subFactors.get()[index];
        findings.enrolled.push_back({subFactor, FingerName(subFactor)});
        fingers += (index == 0 ? "" : ", ") + findings.enrolled.back().name;
      }
    } else {
      fingers = Decimal(count) + " fingers, which the framework did not name";
    }
    Add(CheckKind::UNIT, name, CheckOutcome::OK, answer, "enrolled: " + fingers).unit =
        std::move(findings);
  }

  static DWORD WINAPI ReturnAtOnce(LPVOID /*parameter*/) { return 0; }

  void CheckIdentification(bool framework) {
    if (!framework) {
      Skip(CheckKind::IDENTIFICATION, "identification", "framework");
      return;
    }
    const char* const internal = ": an identification would end with F_INTERNAL at once";
    // Declared before the thread handle, so the handle is released first and the session last.
    SessionGuard session(mPlatform);
    const HRESULT opened =
        mPlatform.WinBioOpenSession(WINBIO_TYPE_FINGERPRINT, WINBIO_POOL_SYSTEM,
                                    WINBIO_FLAG_DEFAULT, nullptr, 0, nullptr, session.out());
    if (opened < 0) {
      auto [cause, remedy] = FrameworkFailure(
          "WinBioOpenSession", opened, std::string("the framework refused a session") + internal,
          mServiceRemedy);
      Add(CheckKind::IDENTIFICATION, "identification", CheckOutcome::FAILED,
          HResultAnswer("WinBioOpenSession", opened), std::move(cause), std::move(remedy));
      return;
    }
    const auto failed = [this, internal](const char* call, const std::string& what) {
      Add(CheckKind::IDENTIFICATION, "identification", CheckOutcome::FAILED,
          SystemErrorAnswer(call, mPlatform.GetLastError()), what + internal,
          "the process may be short of memory or threads: end what it does not need");
    };
    DWORD threadId = 0;
    const ThreadHandleGuard thread(
        mPlatform, mPlatform.CreateThread(nullptr, 0, ReturnAtOnce, nullptr, 0, &threadId));
    if (thread.get() == nullptr) {
      failed("CreateThread", "no worker thread could be started");
      return;
    }
    const DWORD waited = mPlatform.WaitForSingleObject(thread.get(), kWorkerWaitMilliseconds);
    if (waited == WAIT_TIMEOUT) {
      Add(CheckKind::IDENTIFICATION, "identification", CheckOutcome::FAILED,
          ValueAnswer("WaitForSingleObject", waited),
          std::string("a worker that returns at once did not end within 60 000 ms") + internal,
          "the machine is too busy: try again when it is idle");
      return;
    }
    if (waited != WAIT_OBJECT_0) {
      failed("WaitForSingleObject", "the wait for the worker thread failed");
      return;
    }
    DWORD exitCode = 0;
    if (mPlatform.GetExitCodeThread(thread.get(), &exitCode) == FALSE) {
      failed("GetExitCodeThread", "the worker thread's exit code could not be read");
      return;
    }
    Add(CheckKind::IDENTIFICATION, "identification", CheckOutcome::OK,
        ValueAnswer("WaitForSingleObject", waited),
        "a session opens and a worker thread starts and ends, as an identification needs");
  }

  void CheckFocus(bool framework) {
    if (!framework) {
      Skip(CheckKind::FOCUS, "sensor focus", "framework");
      return;
    }
    const FocusGuard focus(mPlatform);
    const PlatformAnswer answer = HResultAnswer("WinBioAcquireFocus", focus.result());
    if (focus.result() == E_ACCESSDENIED && mFprintd) {
      Add(CheckKind::FOCUS, "sensor focus", CheckOutcome::FAILED, answer,
          "polkit does not allow this process to verify fingers "
          "(net.reactivated.fprint.device.verify): an identification would end with F_INTERNAL "
          "at once",
          kPolkitRemedy);
    } else if (focus.result() == E_ACCESSDENIED) {
      Add(CheckKind::FOCUS, "sensor focus", CheckOutcome::FAILED, answer,
          "the process is not running as LocalSystem, the only account the framework gives the "
          "sensor focus: an identification would end with F_INTERNAL at once",
          kLocalSystemRemedy);
    } else if (focus.result() < 0) {
      auto [cause, remedy] =
          FrameworkFailure("WinBioAcquireFocus", focus.result(),
                           "the focus request failed; an identification goes on without it and "
                           "may not see a touch",
                           mServiceRemedy);
      Add(CheckKind::FOCUS, "sensor focus", CheckOutcome::WARNING, answer, std::move(cause),
          std::move(remedy));
    } else {
      Add(CheckKind::FOCUS, "sensor focus", CheckOutcome::OK, answer,
          "the focus was taken and given back");
    }
  }

  Platform& mPlatform;
  ReadinessReport mReport;
  const char* mServiceRemedy = kServiceRemedy;
  // The machine is fprintd's: the rows that fprintd, logind and polkit decide give Linux remedies.
  bool mFprintd = false;
  bool mBusFailed = false;
};

}  // namespace

bool ReadinessReport::IsReady() const {
  return std::none_of(checks.begin(), checks.end(), [](const ReadinessCheck& check) {
    return check.outcome == CheckOutcome::FAILED;
  });
}

const char* CheckKindName(CheckKind kind) {
  switch (kind) {
    case CheckKind::BACKEND:
      return "backend";
    case CheckKind::FRAMEWORK:
      return "framework";
    case CheckKind::UNITS:
      return "units";
    case CheckKind::CONSOLE_SESSION:
      return "console_session";
    case CheckKind::USER_TOKEN:
      return "user_token";
    case CheckKind::USER_SID:
      return "user_sid";
    case CheckKind::UNIT:
      return "unit";
    case CheckKind::IDENTIFICATION:
      return "identification";
    case CheckKind::FOCUS:
      return "focus";
  }
  return "unknown";
}

const char* CodeKindName(CodeKind kind) {
  switch (kind) {
    case CodeKind::NONE:
      return "none";
    case CodeKind::HRESULT_VALUE:
      return "hresult";
    case CodeKind::SYSTEM_ERROR:
      return "system_error";
    case CodeKind::RETURN_VALUE:
      return "value";
  }
  return "unknown";
}

const char* CheckOutcomeName(CheckOutcome outcome) {
  switch (outcome) {
    case CheckOutcome::OK:
      return "ok";
    case CheckOutcome::WARNING:
      return "warning";
    case CheckOutcome::FAILED:
      return "failed";
    case CheckOutcome::SKIPPED:
      return "skipped";
  }
  return "unknown";
}

std::string FingerName(WINBIO_BIOMETRIC_SUBTYPE subFactor) {
  if (subFactor >= 1 && subFactor <= std::size(kFingerNames)) {
    return kFingerNames[subFactor - 1];
  }
  return "sub-factor " + Decimal(subFactor);
}

ReadinessReport CheckReadiness() {
  const OperationScope operation(OperationKind::Doctor);
  return ReadinessWalk(Platform::Current()).Run();
}

}  // namespace Biometrics
