#include "platform/sim/DefaultMachine.h"

#include "platform/sim/MachineBuilders.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

namespace Biometrics::sim::detail {

const char* DefaultScenarioFile() {
  // Nothing in the library sets the environment.
  // NOLINTNEXTLINE(concurrency-mt-unsafe)
  const char* scenario = std::getenv(kScenarioEnvironmentVariable);
  return scenario != nullptr && *scenario != '\0' ? scenario : nullptr;
}

bool DefaultDemoRequested() {
  // NOLINTNEXTLINE(concurrency-mt-unsafe): nothing in the library sets the environment
  const char* demo = std::getenv(kDemoEnvironmentVariable);
  return demo != nullptr && std::string(demo) == "1";
}

namespace {

// What a machine that could not be loaded answers: the framework's service is not there
// (ERROR_SERVICE_NOT_ACTIVE, and the HRESULT made of it).
constexpr DWORD kErrorServiceNotActive = 1062;
constexpr std::uint32_t kServiceNotActive = 0x80070426;

// NOLINTNEXTLINE(cppcoreguidelines-avoid-non-const-global-variables): set once, when it is made
std::atomic<const SimPlatform*> gDefaultMachine{nullptr};
// Written while the default machine is made, before gDefaultMachine is published.
// NOLINTNEXTLINE(cppcoreguidelines-avoid-non-const-global-variables)
std::optional<std::string> gUnavailable;

// The host's own program, for the one line the default machine writes: the host's user reads it.
std::string ProgramName() {
  try {
#ifdef _WIN32
    wchar_t path[MAX_PATH];
    const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
    if (length > 0 && length < MAX_PATH) {
      return std::filesystem::path(path, path + length).filename().string();
    }
#else
    std::error_code error;
    const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
    if (!error && program.has_filename()) {
      return program.filename().string();
    }
#endif
  } catch (const std::exception&) {
    // A name that does not convert: the fallback below says enough.
  }
  return "biometrics";
}

// Fails fast instead of leaving an empty machine, on which an identification would wait out its
// whole time limit: every framework call fails at once, and the log says so.
void MakeUnavailable(SimPlatform& machine) {
  for (const char* call : {"WinBioEnumBiometricUnits", "WinBioFree", "WinBioOpenSession",
                           "WinBioCloseSession", "WinBioEnumEnrollments", "WinBioAcquireFocus",
                           "WinBioIdentify", "WinBioReleaseFocus", "WinBioCancel"}) {
    Fault fault;
    fault.call = call;
    fault.nth = 0;
    fault.result = kServiceNotActive;
    fault.lastError = kErrorServiceNotActive;
    machine.AddFault(fault);
  }
}

std::shared_ptr<SimPlatform> MakeDefaultMachine() {
  auto machine = std::make_shared<SimPlatform>();
  const char* scenario = DefaultScenarioFile();
  if (scenario == nullptr) {
    BuildDemo(*machine);
    return machine;
  }
  try {
    LoadScenarioFile(scenario, *machine);
    return machine;
  } catch (const ScenarioError& error) {
    gUnavailable = error.what();
    std::cerr << ProgramName() << ": " << kScenarioEnvironmentVariable << ": " << error.what()
              << "; the simulated machine is unavailable: every framework call fails with 0x"
              << std::hex << std::uppercase << kServiceNotActive << std::dec << std::nouppercase
              << std::endl;
  }
  machine = std::make_shared<SimPlatform>();  // not what the file left half-built
  MakeUnavailable(*machine);
  return machine;
}

#ifndef _WIN32
// Long enough for a worker to write its last line after a time-out; short enough to exit promptly.
constexpr std::chrono::seconds kExitGrace{1};

// Ending the identifies at exit would send the threads in them back into the host and the logging
// library while both are being torn down; the machine keeps them instead.
void StopDefaultMachine() { DefaultMachine().StopAnswering(kExitGrace); }
#endif

}  // namespace

SimPlatform& DefaultMachine() {
  // Never destroyed, so that a thread still running at exit never meets a dead machine; held
  // through a static pointer, so that leak checkers see it as reachable.
  // NOLINTBEGIN(cppcoreguidelines-owning-memory,cppcoreguidelines-avoid-non-const-global-variables)
  static std::shared_ptr<SimPlatform>* const machine = [] {
    auto* made = new std::shared_ptr<SimPlatform>(MakeDefaultMachine());
#ifndef _WIN32
    // Registered when the first worker is about to start, by which time the library has obtained
    // its loggers: the logging library's objects, made before, are destroyed after the hook has
    // stopped the machine. On Windows the process ends its threads at exit, and waiting there
    // (under the loader's lock) could hang.
    (*made)->BeforeFirstThread([] { static_cast<void>(std::atexit(StopDefaultMachine)); });
#endif
    gDefaultMachine.store(made->get(), std::memory_order_release);
    return made;
  }();
  // NOLINTEND(cppcoreguidelines-owning-memory,cppcoreguidelines-avoid-non-const-global-variables)
  return **machine;
}

const std::string* DefaultMachineUnavailable() {
  if (gDefaultMachine.load(std::memory_order_acquire) == nullptr || !gUnavailable) {
    return nullptr;
  }
  return &*gUnavailable;
}

bool IsDefaultMachine(const SimPlatform& machine) {
  return gDefaultMachine.load(std::memory_order_acquire) == &machine;
}

}  // namespace Biometrics::sim::detail
