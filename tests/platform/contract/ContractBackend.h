// A backend that the platform contract suite runs on: what it is called, the scenario its machine
// is built from, what it can be set up to model, and how a test obtains its Platform. Each backend
// has a factory function of its own; ContractBackends() lists those of this build, and every
// contract test runs once for each of them.
#pragma once

#include "platform/Platform.h"

#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

namespace Biometrics::testing::contract {

// A state of the machine that some rows need and that only some backends can be put in.
enum class MachineCondition {
  NotTheSystemAccount,  // the process does not run as the system account
  NobodyAtTheConsole,   // the console session has nobody logged on
};

// The backend for the life of one test.
class BackendInstance {
 public:
  BackendInstance() = default;
  BackendInstance(const BackendInstance&) = delete;
  BackendInstance& operator=(const BackendInstance&) = delete;
  BackendInstance(BackendInstance&&) = delete;
  BackendInstance& operator=(BackendInstance&&) = delete;
  // Ends the test's use of the backend; the platform must not be used afterwards.
  virtual ~BackendInstance() = default;

  // The platform under test; valid until the instance is destroyed.
  virtual Platform& platform() = 0;

  // Puts the machine in `condition`. Called only on a backend whose ContractBackend says it
  // models that kind of condition.
  virtual void Arrange(MachineCondition condition) = 0;

  // Runs at the end of each test: records a test failure for anything the test obtained and did
  // not release, as far as the backend can tell.
  virtual void ExpectEverythingReleased() = 0;
};

struct ContractBackend {
  std::string name;          // names the rows' tests ("Simulated"); letters and digits only
  std::string scenarioFile;  // the machine the backend runs on
  // Whether Arrange can put the process outside the system account and the console session
  // without a user: privilege checks and log-on state.
  bool modelsPrivileges = false;
  // Whether the test process counts as the system account, for whom alone the platform documents
  // the console user's token. The Windows test process is an ordinary one; Wine hands it the token
  // anyway, which is Wine's own kindness and no part of the contract.
  bool runsAsSystemAccount = false;
  // The machine's console user, enrolled on unit 1 with sub-factors 2 and 7, and a user that no
  // unit's database knows.
  std::string consoleUser = "S-1-5-21-0-0-0-1000";
  std::string unknownUser = "S-1-5-21-0-0-0-1001";
  // Whether a unit's database can know a user with nothing enrolled there (fprintd knows a user on
  // a device only by their prints).
  bool knowsUsersWithoutEnrollments = true;
  // A fresh instance for one test; null when the backend cannot run on this machine, which skips
  // the test.
  std::function<std::unique_ptr<BackendInstance>(const ContractBackend&)> start;
};

// tests/scenarios/contract.json: the machine every backend of the suite runs on.
std::string ContractScenarioFile();

// One factory per backend, each in a file of its own.
ContractBackend SimulatedBackend();  // SimulatedBackend.cpp
#ifdef _WIN32
ContractBackend WindowsBackend();  // WindowsBackend.cpp
#endif
#ifdef BIOMETRICS_HAS_FPRINTD
ContractBackend FprintdBackend();  // FprintdBackend.cpp
#endif

// The backends of this build, in the order their tests run.
std::vector<ContractBackend> ContractBackends();

// For Google Test: a backend prints as its name, and names its tests.
void PrintTo(const ContractBackend& backend, std::ostream* out);

}  // namespace Biometrics::testing::contract
