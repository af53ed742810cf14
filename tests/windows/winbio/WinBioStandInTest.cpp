// The stand-in framework as the backend meets it: loaded by path (dlopen here, LoadLibrary under
// Wine) and called through the nine exported names. It reads its scenario once per process, and
// ctest runs each test in a process of its own.
#include "platform/WinApi.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <ostream>
#include <string>

#ifndef _WIN32
#include <dlfcn.h>
#endif

// The platform's names, which only Windows declares outside Biometrics.
using namespace Biometrics;  // NOLINT(google-build-using-namespace)

namespace {

constexpr const char* kScenarioVariable = "BIOMETRICS_WINBIO_SCENARIO";

std::string Scenario(const char* name) {
  return std::string(BIOMETRICS_WINDOWS_TEST_SCENARIOS "/") + name;
}

void SetScenario(const std::optional<std::string>& file) {
#ifdef _WIN32
  ASSERT_EQ(_putenv_s(kScenarioVariable, file ? file->c_str() : ""), 0);
#else
  // Before the test starts any thread.
  // NOLINTNEXTLINE(concurrency-mt-unsafe)
  ASSERT_EQ(file ? setenv(kScenarioVariable, file->c_str(), 1) : unsetenv(kScenarioVariable), 0);
#endif
}

// The nine functions, looked up once; the library stays loaded for the process, as the backend
// keeps it.
struct Framework {
  HRESULT(WINAPI* enumBiometricUnits)(WINBIO_BIOMETRIC_TYPE, WINBIO_UNIT_SCHEMA**, SIZE_T*);
  HRESULT(WINAPI* free)(PVOID);
  HRESULT(WINAPI* openSession)
  (WINBIO_BIOMETRIC_TYPE, WINBIO_POOL_TYPE, WINBIO_SESSION_FLAGS, WINBIO_UNIT_ID*, SIZE_T, GUID*,
   WINBIO_SESSION_HANDLE*);
  HRESULT(WINAPI* closeSession)(WINBIO_SESSION_HANDLE);
  HRESULT(WINAPI* enumEnrollments)
  (WINBIO_SESSION_HANDLE, WINBIO_UNIT_ID, WINBIO_IDENTITY*, WINBIO_BIOMETRIC_SUBTYPE**, SIZE_T*);
  HRESULT(WINAPI* acquireFocus)();
  HRESULT(WINAPI* identify)
  (WINBIO_SESSION_HANDLE, WINBIO_UNIT_ID*, WINBIO_IDENTITY*, WINBIO_BIOMETRIC_SUBTYPE*,
   WINBIO_REJECT_DETAIL*);
  HRESULT(WINAPI* releaseFocus)();
  HRESULT(WINAPI* cancel)(WINBIO_SESSION_HANDLE);
};

void* Symbol(const char* name) {
#ifdef _WIN32
  static const HMODULE module = ::LoadLibraryA(BIOMETRICS_WINBIO_STANDIN);
  return module == nullptr ? nullptr : reinterpret_cast<void*>(::GetProcAddress(module, name));
#else
  // NOLINTNEXTLINE(cppcoreguidelines-avoid-non-const-global-variables): a handle, never written
  static void* const module = dlopen(BIOMETRICS_WINBIO_STANDIN, RTLD_NOW | RTLD_LOCAL);
  return module == nullptr ? nullptr : dlsym(module, name);
#endif
}

template <typename Function>
void Bind(Function& function, const char* name) {
  void* const address = Symbol(name);
  ASSERT_NE(address, nullptr) << name << " is not exported by " << BIOMETRICS_WINBIO_STANDIN;
  function = reinterpret_cast<Function>(address);
}

Framework Load() {
  Framework framework{};
  Bind(framework.enumBiometricUnits, "WinBioEnumBiometricUnits");
  Bind(framework.free, "WinBioFree");
  Bind(framework.openSession, "WinBioOpenSession");
  Bind(framework.closeSession, "WinBioCloseSession");
  Bind(framework.enumEnrollments, "WinBioEnumEnrollments");
  Bind(framework.acquireFocus, "WinBioAcquireFocus");
  Bind(framework.identify, "WinBioIdentify");
  Bind(framework.releaseFocus, "WinBioReleaseFocus");
  Bind(framework.cancel, "WinBioCancel");
  return framework;
}

// S-1-5-21-0-0-0-1000, the console user of the scenarios, as the framework holds a SID.
WINBIO_IDENTITY ConsoleUser() {
  WINBIO_IDENTITY identity{};
  identity.Type = WINBIO_ID_TYPE_SID;
  const std::array<UCHAR, 28> sid = {1, 5, 0, 0, 0, 0, 0, 5, 21, 0, 0,    0, 0, 0,
                                     0, 0, 0, 0, 0, 0, 0, 0, 0,  0, 0xE8, 3, 0, 0};
  identity.Value.AccountSid.Size = static_cast<ULONG>(sid.size());
  std::memcpy(identity.Value.AccountSid.Data, sid.data(), sid.size());
  return identity;
}

// --- Without a machine -----------------------------------------------------------------------

struct UnloadedRow {
  const char* name;
  std::optional<std::string> scenario;
  std::string reason;  // what standard error says first, once
};

constexpr const char* kConsequence = "; every framework call answers E_FAIL\n";

void PrintTo(const UnloadedRow& row, std::ostream* out) { *out << row.name; }

class WinBioStandInWithoutAMachine : public ::testing::TestWithParam<UnloadedRow> {};

TEST_P(WinBioStandInWithoutAMachine, EveryCallFailsAndTheFirstSaysWhy) {
  const UnloadedRow& row = GetParam();
  SetScenario(row.scenario);
  const Framework framework = Load();
  WINBIO_UNIT_SCHEMA* schemas = nullptr;
  SIZE_T count = 0;
  WINBIO_SESSION_HANDLE session = 0;
  WINBIO_IDENTITY identity = ConsoleUser();
  WINBIO_BIOMETRIC_SUBTYPE* subFactors = nullptr;
  WINBIO_UNIT_ID unitId = 0;
  WINBIO_BIOMETRIC_SUBTYPE subFactor = 0;
  WINBIO_REJECT_DETAIL rejectDetail = 0;

  ::testing::internal::CaptureStderr();
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    EXPECT_EQ(framework.enumBiometricUnits(WINBIO_TYPE_FINGERPRINT, &schemas, &count), E_FAIL);
    EXPECT_EQ(framework.free(&count), E_FAIL);
    EXPECT_EQ(framework.openSession(WINBIO_TYPE_FINGERPRINT, WINBIO_POOL_SYSTEM,
                                    WINBIO_FLAG_DEFAULT, nullptr, 0, nullptr, &session),
              E_FAIL);
    EXPECT_EQ(framework.closeSession(1), E_FAIL);
    EXPECT_EQ(framework.enumEnrollments(1, 1, &identity, &subFactors, &count), E_FAIL);
    EXPECT_EQ(framework.acquireFocus(), E_FAIL);
    EXPECT_EQ(framework.identify(1, &unitId, &identity, &subFactor, &rejectDetail), E_FAIL);
    EXPECT_EQ(framework.releaseFocus(), E_FAIL);
    EXPECT_EQ(framework.cancel(1), E_FAIL);
  }
  std::string errors = ::testing::internal::GetCapturedStderr();
  errors.erase(std::remove(errors.begin(), errors.end(), '\r'), errors.end());
  EXPECT_EQ(errors, "winbio stand-in: " + row.reason + kConsequence);
  EXPECT_EQ(schemas, nullptr);
  EXPECT_EQ(session, 0U);
  EXPECT_EQ(subFactors, nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Unloaded, WinBioStandInWithoutAMachine,
    ::testing::Values(UnloadedRow{"VariableUnset", std::nullopt,
                                  "BIOMETRICS_WINBIO_SCENARIO is not set"},
                      // The loader's own words for the file.
                      UnloadedRow{"FileMissing", Scenario("missing.json"),
                                  "BIOMETRICS_WINBIO_SCENARIO: " + Scenario("missing.json") +
                                      ": No such file or directory"}),
    [](const ::testing::TestParamInfo<UnloadedRow>& info) { return info.param.name; });

// --- On a scenario ---------------------------------------------------------------------------

TEST(WinBioStandIn, EnumeratesTheScenariosUnits) {
  SetScenario(Scenario("three-units.json"));
  const Framework framework = Load();
  WINBIO_UNIT_SCHEMA* schemas = nullptr;
  SIZE_T count = 0;
  ASSERT_EQ(framework.enumBiometricUnits(WINBIO_TYPE_FINGERPRINT, &schemas, &count), S_OK);
  ASSERT_EQ(count, 3U);
  ASSERT_NE(schemas, nullptr);
  EXPECT_EQ(schemas[0].UnitId, 11U);
  EXPECT_EQ(schemas[1].UnitId, 22U);
  EXPECT_EQ(schemas[2].UnitId, 33U);
  EXPECT_EQ(schemas[1].Capabilities, 0x20000U);
  EXPECT_EQ(std::wstring(schemas[2].Manufacturer), L"Contoso");
  EXPECT_EQ(std::wstring(schemas[0].Model), L"FS7600");
  EXPECT_EQ(framework.free(schemas), S_OK);
}

TEST(WinBioStandIn, IdentifiesTheScenariosTouchInASession) {
  SetScenario(Scenario("touch-finger.json"));
  const Framework framework = Load();
  WINBIO_SESSION_HANDLE session = 0;
  ASSERT_EQ(framework.openSession(WINBIO_TYPE_FINGERPRINT, WINBIO_POOL_SYSTEM, WINBIO_FLAG_DEFAULT,
                                  nullptr, 0, nullptr, &session),
            S_OK);
  EXPECT_NE(session, 0U);

  WINBIO_IDENTITY user = ConsoleUser();
  WINBIO_BIOMETRIC_SUBTYPE* subFactors = nullptr;
  SIZE_T count = 0;
  ASSERT_EQ(framework.enumEnrollments(session, 1, &user, &subFactors, &count), S_OK);
  ASSERT_EQ(count, 1U);
  EXPECT_EQ(subFactors[0], 2U);
  EXPECT_EQ(framework.free(subFactors), S_OK);

  ASSERT_EQ(framework.acquireFocus(), S_OK);
  WINBIO_UNIT_ID unitId = 0;
  WINBIO_IDENTITY identity{};
  WINBIO_BIOMETRIC_SUBTYPE subFactor = 0;
  WINBIO_REJECT_DETAIL rejectDetail = 0;
  EXPECT_EQ(framework.identify(session, &unitId, &identity, &subFactor, &rejectDetail), S_OK);
  EXPECT_EQ(unitId, 1U);
  EXPECT_EQ(subFactor, 2U);
  EXPECT_EQ(identity.Type, WINBIO_ID_TYPE_SID);
  EXPECT_EQ(identity.Value.AccountSid.Size, user.Value.AccountSid.Size);
  EXPECT_EQ(std::memcmp(identity.Value.AccountSid.Data, user.Value.AccountSid.Data,
                        user.Value.AccountSid.Size),
            0);
  EXPECT_EQ(framework.releaseFocus(), S_OK);
  // Nothing pending: a cancel does nothing and succeeds.
  EXPECT_EQ(framework.cancel(session), S_OK);
  EXPECT_EQ(framework.closeSession(session), S_OK);
}

#ifdef _WIN32
TEST(WinBioStandIn, AFaultsLastErrorReachesTheCallerAndOtherCallsLeaveItAlone) {
  SetScenario(Scenario("open-session-fails.json"));
  const Framework framework = Load();
  // Each last error is read at once: a failed expectation's report would change it.
  WINBIO_SESSION_HANDLE session = 0;
  ::SetLastError(1234);
  const HRESULT opened = framework.openSession(WINBIO_TYPE_FINGERPRINT, WINBIO_POOL_SYSTEM,
                                               WINBIO_FLAG_DEFAULT, nullptr, 0, nullptr, &session);
  const DWORD afterFault = ::GetLastError();
  EXPECT_EQ(opened, E_ACCESSDENIED);
  EXPECT_EQ(afterFault, 5U);

  WINBIO_UNIT_SCHEMA* schemas = nullptr;
  SIZE_T count = 0;
  ::SetLastError(1234);
  const HRESULT enumerated =
      framework.enumBiometricUnits(WINBIO_TYPE_FINGERPRINT, &schemas, &count);
  const DWORD afterSuccess = ::GetLastError();
  EXPECT_EQ(enumerated, S_OK);
  EXPECT_EQ(afterSuccess, 1234U);
  EXPECT_EQ(framework.free(schemas), S_OK);
}
#endif

}  // namespace
