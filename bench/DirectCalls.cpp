#include "DirectCalls.h"

#include "platform/Format.h"
#include "platform/Guards.h"

#include <biometrics/IdentifyStatus.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace Biometrics::bench {

namespace {

constexpr std::size_t kNarrowBytes = 256;
// No code page reads a byte as more than one character.
constexpr int kWideCharacters = 257;
constexpr DWORD kWaitMilliseconds = 60000;

BioFactorTypes FactorOf(WINBIO_BIOMETRIC_TYPE factor) {
  switch (factor) {
    case WINBIO_TYPE_FACIAL_FEATURES:
      return FACE;
    case WINBIO_TYPE_VOICE:
      return VOICE;
    case WINBIO_TYPE_FINGERPRINT:
      return FINGERPRINT;
    case WINBIO_TYPE_IRIS:
      return IRIS;
    default:
      return UNKNOWN_FACTOR;
  }
}

// The record's text: converted under the locale, then read once in the ANSI code page.
std::wstring TextOf(Platform& platform, const wchar_t* text) {
  if (std::find(text, text + WINBIO_MAX_STRING_LEN, L'\0') == text + WINBIO_MAX_STRING_LEN) {
    return L"unknown";
  }
  std::array<char, kNarrowBytes> narrow{};
  size_t converted = 0;
  if (platform.wcstombs_s(&converted, narrow.data(), narrow.size(), text, narrow.size()) != 0) {
    return L"unknown";
  }
  std::array<wchar_t, kWideCharacters> wide;  // NOLINT(cppcoreguidelines-pro-type-member-init)
  const int read =
      platform.MultiByteToWideChar(CP_ACP, 0, narrow.data(), -1, wide.data(), kWideCharacters);
  if (read <= 0) {
    return L"unknown";
  }
  return {wide.data(), static_cast<std::size_t>(read) - 1};
}

bool HasEnrollments(Platform& platform, const log4cxx::LoggerPtr& log, Messages messages,
                    WINBIO_UNIT_ID unitId) {
  SessionGuard session(platform);
  FrameworkArrayGuard<WINBIO_BIOMETRIC_SUBTYPE> subFactors(platform);
  platform.WinBioOpenSession(WINBIO_TYPE_FINGERPRINT, WINBIO_POOL_SYSTEM, WINBIO_FLAG_DEFAULT,
                             nullptr, 0, nullptr, session.out());

  WINBIO_IDENTITY identity{};
  {
    TokenHandleGuard token(platform);
    platform.WTSQueryUserToken(platform.WTSGetActiveConsoleSessionId(), token.out());
    alignas(TOKEN_USER) std::array<BYTE, sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE> buffer{};
    DWORD returnLength = 0;
    platform.GetTokenInformation(token.get(), TokenUser, buffer.data(),
                                 static_cast<DWORD>(buffer.size()), &returnLength);
    TOKEN_USER user{};
    std::memcpy(&user, buffer.data(), sizeof user);
    platform.CopySid(static_cast<DWORD>(SECURITY_MAX_SID_SIZE), identity.Value.AccountSid.Data,
                     user.User.Sid);
    identity.Value.AccountSid.Size = platform.GetLengthSid(user.User.Sid);
    identity.Type = WINBIO_ID_TYPE_SID;
  }

  SIZE_T count = 0;
  platform.WinBioEnumEnrollments(session.get(), unitId, &identity, subFactors.out(), &count);
  if (messages == Messages::Obliged) {
    log->debug(count > 0 ? std::wstring(L"Biometrics::Varnik::UnitHasEnrollments Unit is enrolled")
                         : std::wstring(L"Biometrics::Varnik::UnitHasEnrollments Unit is NOT "
                                        L"enrolled"));
  }
  return count > 0;
}

struct WorkerArgument {
  WINBIO_SESSION_HANDLE session;
  Platform* platform;
  Messages messages;
};

DWORD WINAPI Worker(LPVOID parameter) {
  const WorkerArgument& argument = *static_cast<const WorkerArgument*>(parameter);
  Platform& platform = *argument.platform;
  const bool obliged = argument.messages == Messages::Obliged;
  log4cxx::LoggerPtr log;
  if (obliged) {
    log = log4cxx::Logger::getLogger("IdentifyFinger");
  }

  platform.WinBioAcquireFocus();
  if (obliged) {
    log->debug(std::wstring(L"Biometrics::KestIdentifyThread WinBioIdentify: Session Handle: ") +
               Format::Unsigned(argument.session));
  }
  WINBIO_UNIT_ID unitId = 0;
  WINBIO_IDENTITY identity{};
  WINBIO_BIOMETRIC_SUBTYPE subFactor = 0;
  WINBIO_REJECT_DETAIL rejectDetail = 0;
  const HRESULT identified =
      platform.WinBioIdentify(argument.session, &unitId, &identity, &subFactor, &rejectDetail);
  if (obliged) {
    log->debug(std::wstring(L"Biometrics::KestIdentifyThread WinBioIdentify: match success "));
  }
  platform.WinBioReleaseFocus();
  return static_cast<DWORD>(identified >= 0 ? F_SUCCESS : F_INTERNAL);
}

}  // namespace

std::vector<DirectUnit> DirectDiscovery(Platform& platform, const log4cxx::LoggerPtr& log,
                                        Messages messages) {
  std::vector<DirectUnit> units;
  FrameworkArrayGuard<WINBIO_UNIT_SCHEMA> schemas(platform);
  SIZE_T count = 0;
  platform.WinBioEnumBiometricUnits(WINBIO_TYPE_FINGERPRINT, schemas.out(), &count);
  if (messages == Messages::Obliged) {
    log->debug(std::wstring(
                   L"Biometrics::Varnik::EnumerateFingerprintUnits Number of FINGERPRINT Units =") +
               Format::Unsigned(count));
  }
  units.reserve(count);
  for (SIZE_T index = 0; index < count; ++index) {
    const WINBIO_UNIT_SCHEMA& schema = schemas.get()[index];
    DirectUnit& unit = units.emplace_back();
    unit.factor = FactorOf(schema.BiometricFactor);
    unit.secureProcessing = (schema.Capabilities & 0x10000U) != 0;
    unit.secureCapture = (schema.Capabilities & 0x20000U) != 0;
    unit.manufacturer = TextOf(platform, schema.Manufacturer);
    unit.model = TextOf(platform, schema.Model);
    unit.enrolled = HasEnrollments(platform, log, messages, schema.UnitId);
  }
  return units;
}

DWORD DirectIdentify(Platform& platform, const log4cxx::LoggerPtr& log, Messages messages) {
  const bool obliged = messages == Messages::Obliged;
  if (obliged) {
    log->debug(std::wstring(L"Biometrics::IdentifyFinger::Identify ENTER"));
  }
  DWORD exitCode = 0;
  {
    WINBIO_SESSION_HANDLE opened = 0;
    platform.WinBioOpenSession(WINBIO_TYPE_FINGERPRINT, WINBIO_POOL_SYSTEM, WINBIO_FLAG_DEFAULT,
                               nullptr, 0, nullptr, &opened);
    const SessionGuard session(platform, opened);
    // On this stack: with a finger already on the sensor the worker ends long before the wait's
    // limit, so it never outlives this call as the library's may.
    WorkerArgument argument{opened, &platform, messages};
    DWORD threadId = 0;
    const ThreadHandleGuard thread(
        platform, platform.CreateThread(nullptr, 0, Worker, &argument, 0, &threadId));
    platform.WaitForSingleObject(thread.get(), kWaitMilliseconds);
    platform.GetExitCodeThread(thread.get(), &exitCode);
    if (obliged) {
      log->debug(std::wstring(L"Biometrics::IdentifyFinger::KestIdentify Thread exit status: ") +
                 Format::Unsigned(exitCode));
    }
  }
  if (obliged) {
    log->debug(std::wstring(L"Biometrics::IdentifyFinger::Identify EXIT Return Value ") +
               Format::Signed(static_cast<std::int32_t>(exitCode)));
  }
  return exitCode;
}

}  // namespace Biometrics::bench
