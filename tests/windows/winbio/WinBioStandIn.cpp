// Test-only winbio.dll: the framework's nine functions, answered by the simulated machine's
// framework half. The machine comes from the scenario file that BIOMETRICS_WINBIO_SCENARIO names,
// read once, on the first call. Without the variable, or when the file does not load, every
// function answers E_FAIL and the first call says why on standard error.
#include "platform/Platform.h"
#include "platform/sim/MachineBuilders.h"
#include "platform/sim/SimPlatform.h"

#include <biometrics/sim/Machine.h>

#include <cstdlib>
#include <exception>
#include <iostream>
#include <memory>
#include <utility>

#ifdef _WIN32
#define WINBIO_STANDIN_EXPORT extern "C"  // exported by winbio.def, without decoration
#else
#define WINBIO_STANDIN_EXPORT extern "C" __attribute__((visibility("default")))
#endif

// The platform's names, which only Windows declares outside Biometrics.
using namespace Biometrics;  // NOLINT(google-build-using-namespace)

namespace {

using Biometrics::sim::detail::SimPlatform;

constexpr const char* kScenarioVariable = "BIOMETRICS_WINBIO_SCENARIO";

struct Framework {
  std::shared_ptr<SimPlatform> machine = std::make_shared<SimPlatform>();
  bool loaded = false;
};

Framework Load() {
  Framework framework;
  // Read once, before any thread of the machine exists; nothing here sets the environment.
  // NOLINTNEXTLINE(concurrency-mt-unsafe)
  const char* const scenario = std::getenv(kScenarioVariable);
  if (scenario == nullptr || *scenario == '\0') {
    std::cerr << "winbio stand-in: " << kScenarioVariable
              << " is not set; every framework call answers E_FAIL" << std::endl;
    return framework;
  }
  try {
    Biometrics::sim::detail::LoadScenarioFile(scenario, *framework.machine);
    framework.loaded = true;
  } catch (const std::exception& error) {
    std::cerr << "winbio stand-in: " << kScenarioVariable << ": " << error.what()
              << "; every framework call answers E_FAIL" << std::endl;
    framework.machine = std::make_shared<SimPlatform>();
  }
  return framework;
}

const Framework& TheFramework() {
  // Never destroyed: a thread may still be inside WinBioIdentify while the process exits.
  // NOLINTNEXTLINE(cppcoreguidelines-owning-memory)
  static const Framework* const framework = new Framework(Load());
  return *framework;
}

// The machine's last error stands for the framework's: a fault that sets one reaches the caller's
// GetLastError, and a call without one leaves the caller's last error as it was.
template <typename Call>
HRESULT Answer(Call&& call) {
#ifdef _WIN32
  const DWORD callersError = ::GetLastError();
#endif
  const Framework& framework = TheFramework();
  if (!framework.loaded) {
#ifdef _WIN32
    ::SetLastError(callersError);
#endif
    return E_FAIL;
  }
  SimPlatform& machine = *framework.machine;
#ifdef _WIN32
  const DWORD before = machine.GetLastError();
  const HRESULT result = std::forward<Call>(call)(machine);
  const DWORD after = machine.GetLastError();
  ::SetLastError(after != before ? after : callersError);
  return result;
#else
  return std::forward<Call>(call)(machine);
#endif
}

}  // namespace

namespace Biometrics {

// Platform::Current() needs a default; nothing in this DLL asks for it.
Platform& DefaultPlatform() { return *TheFramework().machine; }

}  // namespace Biometrics

WINBIO_STANDIN_EXPORT HRESULT WINAPI WinBioEnumBiometricUnits(WINBIO_BIOMETRIC_TYPE Factor,
                                                              WINBIO_UNIT_SCHEMA** UnitSchemaArray,
                                                              SIZE_T* UnitCount) {
  return Answer([&](SimPlatform& machine) {
    return machine.WinBioEnumBiometricUnits(Factor, UnitSchemaArray, UnitCount);
  });
}

WINBIO_STANDIN_EXPORT HRESULT WINAPI WinBioFree(PVOID Address) {
  return Answer([&](SimPlatform& machine) { return machine.WinBioFree(Address); });
}

WINBIO_STANDIN_EXPORT HRESULT WINAPI WinBioOpenSession(WINBIO_BIOMETRIC_TYPE Factor,
                                                       WINBIO_POOL_TYPE PoolType,
                                                       WINBIO_SESSION_FLAGS Flags,
                                                       WINBIO_UNIT_ID* UnitArray, SIZE_T UnitCount,
                                                       GUID* DatabaseId,
                                                       WINBIO_SESSION_HANDLE* SessionHandle) {
  return Answer([&](SimPlatform& machine) {
    return machine.WinBioOpenSession(Factor, PoolType, Flags, UnitArray, UnitCount, DatabaseId,
                                     SessionHandle);
  });
}

WINBIO_STANDIN_EXPORT HRESULT WINAPI WinBioCloseSession(WINBIO_SESSION_HANDLE SessionHandle) {
  return Answer([&](SimPlatform& machine) { return machine.WinBioCloseSession(SessionHandle); });
}

WINBIO_STANDIN_EXPORT HRESULT WINAPI WinBioEnumEnrollments(
    WINBIO_SESSION_HANDLE SessionHandle, WINBIO_UNIT_ID UnitId, WINBIO_IDENTITY* Identity,
    WINBIO_BIOMETRIC_SUBTYPE** SubFactorArray, SIZE_T* SubFactorCount) {
  return Answer([&](SimPlatform& machine) {
    return machine.WinBioEnumEnrollments(SessionHandle, UnitId, Identity, SubFactorArray,
                                         SubFactorCount);
  });
}

WINBIO_STANDIN_EXPORT HRESULT WINAPI WinBioAcquireFocus() {
  return Answer([](SimPlatform& machine) { return machine.WinBioAcquireFocus(); });
}

WINBIO_STANDIN_EXPORT HRESULT WINAPI WinBioIdentify(WINBIO_SESSION_HANDLE SessionHandle,
                                                    WINBIO_UNIT_ID* UnitId,
                                                    WINBIO_IDENTITY* Identity,
                                                    WINBIO_BIOMETRIC_SUBTYPE* SubFactor,
                                                    WINBIO_REJECT_DETAIL* RejectDetail) {
  return Answer([&](SimPlatform& machine) {
    return machine.WinBioIdentify(SessionHandle, UnitId, Identity, SubFactor, RejectDetail);
  });
}

WINBIO_STANDIN_EXPORT HRESULT WINAPI WinBioReleaseFocus() {
  return Answer([](SimPlatform& machine) { return machine.WinBioReleaseFocus(); });
}

WINBIO_STANDIN_EXPORT HRESULT WINAPI WinBioCancel(WINBIO_SESSION_HANDLE SessionHandle) {
  return Answer([&](SimPlatform& machine) { return machine.WinBioCancel(SessionHandle); });
}
