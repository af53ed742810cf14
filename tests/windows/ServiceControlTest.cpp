// `biometrics service install|uninstall|start|stop|status` and the running service's reports,
// against a service manager as strict as its reference pages (StrictServiceManager.h): Wine's
// accepts what Windows refuses, so these rules are held here. Every test ends with nothing
// obtained from the manager left unreleased.
#include "ServiceControl.h"
#include "StrictServiceManager.h"

#include "platform/Utf8.h"
#include "service/windows/Win32Guards.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <ostream>
#include <string>
#include <vector>

namespace Biometrics::testing {
namespace {

using namespace std::chrono_literals;
using Cli::InstallRequest;
using Cli::InstallResult;
using Cli::ServiceError;
using service::SystemMessage;

constexpr const wchar_t* kFolder = L"C:\\Program Files\\biometrics\\bin";
constexpr const wchar_t* kProgram = L"C:\\Program Files\\biometrics\\bin\\biometrics.exe";
constexpr const wchar_t* kEventSourceKey =
    L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\Biometrics";
constexpr const wchar_t* kTrustedInstaller =
    L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";

// What a folder under Program Files inherits (SYSTEM, Administrators and TrustedInstaller may
// write; users, application packages and CREATOR OWNER's inherit-only entry as Windows sets them).
const std::wstring kProgramFilesDacl =
    std::wstring(L"O:") + kTrustedInstaller + L"D:PAI(A;;FA;;;" + kTrustedInstaller +
    L")(A;OICIIO;GA;;;" + kTrustedInstaller +
    L")(A;;0x1301bf;;;SY)(A;OICIIO;GA;;;SY)(A;;0x1301bf;;;BA)(A;OICIIO;GA;;;BA)"
    L"(A;;0x1200a9;;;BU)(A;OICIIO;GXGR;;;BU)(A;OICIIO;GA;;;CO)(A;;0x1200a9;;;AC)"
    L"(A;OICIIO;GXGR;;;AC)";
const std::wstring kProgramFilesFileDacl =
    L"O:BAD:AI(A;ID;FA;;;SY)(A;ID;FA;;;BA)(A;ID;0x1200a9;;;BU)(A;ID;0x1200a9;;;AC)";

class ServiceControl : public ::testing::Test {
 protected:
  ServiceControl() {
    manager.dacls[kFolder] = kProgramFilesDacl;
    manager.dacls[kProgram] = kProgramFilesFileDacl;
    request.program = kProgram;
  }
  ~ServiceControl() override { EXPECT_EQ(manager.Unreleased(), std::vector<std::string>{}); }
  ServiceControl(const ServiceControl&) = delete;
  ServiceControl& operator=(const ServiceControl&) = delete;

  // Installed as an administrator would, with the manager's refusals shown when it fails.
  InstallResult Install() {
    try {
      return Cli::InstallService(manager, request);
    } catch (const ServiceError& error) {
      ADD_FAILURE() << error.what() << "\n" << Refusals();
      return {};
    }
  }

  std::string InstallError() {
    try {
      Cli::InstallService(manager, request);
    } catch (const ServiceError& error) {
      return error.what();
    }
    return "(installed)";
  }

  std::string Refusals() const {
    std::string text;
    for (const std::string& refusal : manager.refusals) {
      text += "  refused: " + refusal + "\n";
    }
    return text;
  }

  void Running() {
    manager.service->status.dwCurrentState = SERVICE_RUNNING;
    manager.service->status.dwProcessId = 4242;
  }

  StrictServiceManager manager;
  InstallRequest request;
};

// --- install -------------------------------------------------------------------------------------

TEST_F(ServiceControl, InstallRegistersRestartsOnEveryFailureAndTheLeastPrivileges) {
  const InstallResult result = Install();
  EXPECT_EQ(result.warnings, std::vector<std::string>{});
  ASSERT_TRUE(manager.service) << Refusals();
  const StrictServiceManager::Service& service = *manager.service;
  EXPECT_FALSE(service.markedForDeletion) << Refusals();
  EXPECT_EQ(service.command, std::wstring(L"\"") + kProgram + L"\" service");
  EXPECT_EQ(service.startType, DWORD{SERVICE_AUTO_START});
  EXPECT_EQ(service.account, L"");  // LocalSystem
  ASSERT_EQ(service.failureActions.size(), 3U);
  for (const SC_ACTION& action : service.failureActions) {
    EXPECT_EQ(action.Type, SC_ACTION_RESTART);
  }
  EXPECT_EQ(service.failureActions[2].Delay, 60000U);
  EXPECT_EQ(service.resetPeriod, DWORD{24 * 60 * 60});
  EXPECT_EQ(service.failureActionsOnNonCrash, true);
  EXPECT_EQ(service.requiredPrivileges,
            (std::vector<std::wstring>{L"SeTcbPrivilege", L"SeImpersonatePrivilege",
                                       L"SeChangeNotifyPrivilege"}));
  EXPECT_EQ(service.sidType, DWORD{SERVICE_SID_TYPE_UNRESTRICTED});
  ASSERT_TRUE(service.description);
  EXPECT_NE(service.description->find(L"\\\\.\\pipe\\biometrics"), std::wstring::npos);
  EXPECT_EQ(result.output, "installed the service \"Biometrics\": \"" +
                               std::string("C:\\Program Files\\biometrics\\bin\\biometrics.exe") +
                               "\" service\n");
}

TEST_F(ServiceControl, InstallRegistersTheEventSourceAndAFolderForTheLogOnlyAdministratorsRead) {
  Install();
  ASSERT_EQ(manager.registry.count(kEventSourceKey), 1U);
  EXPECT_EQ(manager.registry[kEventSourceKey][L"TypesSupported"],
            DWORD{EVENTLOG_ERROR_TYPE | EVENTLOG_WARNING_TYPE | EVENTLOG_INFORMATION_TYPE});
  const std::wstring folder = Cli::DefaultLogFolder().wstring();
  EXPECT_EQ(folder.substr(folder.size() - 11), L"\\Biometrics");
  EXPECT_EQ(manager.madeFolders[folder], L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)");
}

TEST_F(ServiceControl, InstallGivesAFolderThatWasThereTheServicesDacl) {
  manager.existingFolders.insert(Cli::DefaultLogFolder().wstring());
  Install();
  EXPECT_EQ(manager.securedFolders[Cli::DefaultLogFolder().wstring()],
            L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)");
}

TEST_F(ServiceControl, InstallNamesTheLogConfigurationAndTheScenarioByTheirFullPaths) {
  request.logConfig = L"C:\\Program Files\\biometrics\\service.xml";
  request.scenario = L"C:\\Program Files\\biometrics\\test machine.json";
  manager.dacls[L"C:\\Program Files\\biometrics"] = kProgramFilesDacl;
  manager.dacls[*request.logConfig] = kProgramFilesFileDacl;
  manager.dacls[*request.scenario] = kProgramFilesFileDacl;
  Install();
  ASSERT_TRUE(manager.service);
  EXPECT_EQ(manager.service->command,
            std::wstring(L"\"") + kProgram +
                L"\" --log-config \"C:\\Program Files\\biometrics\\service.xml\" --scenario "
                L"\"C:\\Program Files\\biometrics\\test machine.json\" service");
}

struct LevelRow {
  const char* name;
  DWORD level;
  DWORD error;
  // What the install says: a warning (the service stays), or the error it fails with (the
  // service is deleted).
  std::string warning;
  std::string failure;
};

void PrintTo(const LevelRow& row, std::ostream* out) { *out << row.name; }

class InstallLevels : public ServiceControl, public ::testing::WithParamInterface<LevelRow> {};

TEST_P(InstallLevels, WarnsOfHardeningRefusedAndUndoesTheRegistrationOnlyForWhatItNeeds) {
  const LevelRow& row = GetParam();
  manager.failingLevels[row.level] = row.error;
  if (row.failure.empty()) {
    const InstallResult result = Install();
    EXPECT_EQ(result.warnings, std::vector<std::string>{row.warning});
    ASSERT_TRUE(manager.service);
    EXPECT_FALSE(manager.service->markedForDeletion);
  } else {
    EXPECT_EQ(InstallError(), row.failure);
    EXPECT_FALSE(manager.service) << "the service stays registered";
    EXPECT_EQ(manager.registry.count(kEventSourceKey), 0U);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Each, InstallLevels,
    ::testing::Values(
        LevelRow{"FailureActionsFlag", SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, ERROR_INVALID_LEVEL,
                 "the service manager refused restarts after a failure that is not a crash "
                 "(SERVICE_CONFIG_FAILURE_ACTIONS_FLAG): " +
                     SystemMessage(ERROR_INVALID_LEVEL) + "; the service runs without it",
                 ""},
        LevelRow{"RequiredPrivileges", SERVICE_CONFIG_REQUIRED_PRIVILEGES_INFO, ERROR_INVALID_LEVEL,
                 "the service manager refused the least privileges "
                 "(SERVICE_CONFIG_REQUIRED_PRIVILEGES_INFO): " +
                     SystemMessage(ERROR_INVALID_LEVEL) + "; the service runs without it",
                 ""},
        LevelRow{"ServiceSid", SERVICE_CONFIG_SERVICE_SID_INFO, ERROR_INVALID_LEVEL,
                 "the service manager refused a SID of the service's own "
                 "(SERVICE_CONFIG_SERVICE_SID_INFO): " +
                     SystemMessage(ERROR_INVALID_LEVEL) + "; the service runs without it",
                 ""},
        LevelRow{"Description", SERVICE_CONFIG_DESCRIPTION, ERROR_INVALID_PARAMETER, "",
                 "ChangeServiceConfig2(SERVICE_CONFIG_DESCRIPTION): " +
                     SystemMessage(ERROR_INVALID_PARAMETER)},
        LevelRow{"FailureActions", SERVICE_CONFIG_FAILURE_ACTIONS, ERROR_INVALID_LEVEL, "",
                 "ChangeServiceConfig2(SERVICE_CONFIG_FAILURE_ACTIONS): " +
                     SystemMessage(ERROR_INVALID_LEVEL)}),
    [](const ::testing::TestParamInfo<LevelRow>& info) { return std::string(info.param.name); });

TEST_F(ServiceControl, InstallOverAnInstalledServiceSaysSoAndLeavesIt) {
  Install();
  EXPECT_EQ(InstallError(),
            "the service is installed already; 'biometrics service uninstall' first");
  ASSERT_TRUE(manager.service);
  EXPECT_FALSE(manager.service->markedForDeletion);
}

TEST_F(ServiceControl, AStandardUserIsToldToElevate) {
  manager.administrator = false;
  const std::string elevate = "the service manager refused: " + SystemMessage(ERROR_ACCESS_DENIED) +
                              "; run this from an elevated prompt (as an Administrator)";
  EXPECT_EQ(InstallError(), elevate);
  manager.administrator = true;
  Install();
  manager.administrator = false;
  for (const auto& command : {Cli::StartService, Cli::StopService, Cli::UninstallService}) {
    try {
      command(manager);
      ADD_FAILURE() << "a standard user controlled the service";
    } catch (const ServiceError& error) {
      EXPECT_EQ(std::string(error.what()), elevate);
    }
  }
  // Every local user may ask for the status (the service's default security).
  EXPECT_EQ(Cli::ServiceStatus(manager), "stopped\n") << Refusals();
}

// --- who may write what the service runs ---------------------------------------------------------

struct DaclRow {
  const char* name;
  std::wstring dacl;   // the program folder's
  std::string reason;  // empty: installed
};

void PrintTo(const DaclRow& row, std::ostream* out) { *out << row.name; }

class InstallFolder : public ServiceControl, public ::testing::WithParamInterface<DaclRow> {};

TEST_P(InstallFolder, RefusesAProgramFolderOthersThanAdministratorsMayWrite) {
  manager.dacls[kFolder] = GetParam().dacl;
  if (GetParam().reason.empty()) {
    EXPECT_EQ(Install().warnings, std::vector<std::string>{});
    EXPECT_TRUE(manager.service);
    return;
  }
  EXPECT_EQ(InstallError(),
            "the program's folder C:\\Program Files\\biometrics\\bin " + GetParam().reason +
                ": whoever may write it can run code as LocalSystem; keep it in a folder only "
                "SYSTEM and Administrators may write, such as one under Program Files "
                "(docs/windows.md)");
  EXPECT_FALSE(manager.service) << "registered a service that others may replace";
}

std::string WrittenBy(const std::string& sid) {
  return "may be written by " + sid + ", not only by SYSTEM and Administrators";
}

INSTANTIATE_TEST_SUITE_P(
    Dacls, InstallFolder,
    ::testing::Values(
        DaclRow{"ProgramFiles", kProgramFilesDacl, ""},
        DaclRow{"OnlySystemAndAdministrators", L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)", ""},
        DaclRow{"TrustedInstaller",
                std::wstring(L"D:P(A;OICI;FA;;;") + kTrustedInstaller + L")(A;OICI;FA;;;SY)", ""},
        DaclRow{"UsersDeniedEverything", L"D:(D;;FA;;;BU)(A;;FA;;;SY)(A;;FA;;;BA)", ""},
        DaclRow{"UsersReadAndRun", L"D:(A;;FA;;;SY)(A;OICI;0x1200a9;;;BU)", ""},
        DaclRow{"CreatorOwnerInheritOnly", L"D:(A;;FA;;;SY)(A;OICIIO;GA;;;CO)", ""},
        DaclRow{"NoDacl", L"D:NO_ACCESS_CONTROL", "has no DACL, which lets everyone write it"},
        DaclRow{"UnderADrivesRoot",
                L"D:AI(A;OICIID;FA;;;SY)(A;OICIID;FA;;;BA)(A;OICIID;0x1200a9;;;BU)"
                L"(A;OICIID;0x1301bf;;;AU)",
                WrittenBy("S-1-5-11")},
        DaclRow{"WinesOneUser",
                L"O:S-1-5-21-0-0-0-1000D:(A;OICI;FA;;;SY)(A;OICI;FA;;;S-1-5-21-0-0-0-1000)"
                L"(A;OICI;0x1200a9;;;WD)",
                WrittenBy("S-1-5-21-0-0-0-1000")},
        DaclRow{"CreatorOwnerOnTheFolderItself", L"D:(A;;FA;;;SY)(A;;FA;;;CO)",
                WrittenBy("S-1-3-0")},
        DaclRow{"UsersOnWhatIsMadeThere", L"D:(A;;FA;;;SY)(A;OICIIO;FA;;;BU)",
                WrittenBy("S-1-5-32-545")},
        DaclRow{"UsersAddFiles", L"D:(A;;FA;;;SY)(A;;0x2;;;BU)", WrittenBy("S-1-5-32-545")},
        DaclRow{"UsersAddFolders", L"D:(A;;FA;;;SY)(A;;0x4;;;BU)", WrittenBy("S-1-5-32-545")},
        DaclRow{"UsersDeleteChildren", L"D:(A;;FA;;;SY)(A;;0x40;;;BU)", WrittenBy("S-1-5-32-545")},
        DaclRow{"UsersDelete", L"D:(A;;FA;;;SY)(A;;SD;;;BU)", WrittenBy("S-1-5-32-545")},
        DaclRow{"UsersWriteDac", L"D:(A;;FA;;;SY)(A;;WD;;;BU)", WrittenBy("S-1-5-32-545")},
        DaclRow{"UsersWriteOwner", L"D:(A;;FA;;;SY)(A;;WO;;;BU)", WrittenBy("S-1-5-32-545")},
        DaclRow{"EveryoneGenericWrite", L"D:(A;;FA;;;SY)(A;;GW;;;WD)", WrittenBy("S-1-1-0")},
        DaclRow{"EveryoneGenericAll", L"D:(A;;FA;;;SY)(A;;GA;;;WD)", WrittenBy("S-1-1-0")},
        DaclRow{"OwnedByUsers", L"O:BUD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)",
                "is owned by S-1-5-32-545, who may change who writes it, not by SYSTEM or "
                "Administrators"},
        DaclRow{"OwnedByUsersWhoMayOnlyRead",
                L"O:BUD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;;0x1200a9;;;S-1-3-4)", ""},
        DaclRow{"OwnedByUsersWhoMayWrite",
                L"O:BUD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;;FA;;;S-1-3-4)", WrittenBy("S-1-3-4")},
        DaclRow{"OwnedBySystem", L"O:SYD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)", ""},
        DaclRow{"OwnedByAdministratorsWhoMayWrite", L"O:BAD:P(A;OICI;FA;;;SY)(A;;FA;;;S-1-3-4)",
                ""}),
    [](const ::testing::TestParamInfo<DaclRow>& info) { return std::string(info.param.name); });

TEST_F(ServiceControl, RefusesAProgramOrAFileGivenThatOthersMayWrite) {
  struct Row {
    const char* name;
    std::wstring file;
    std::string role;
  };
  const std::wstring config = L"C:\\Program Files\\biometrics\\bin\\service.xml";
  const std::wstring scenario = L"C:\\Program Files\\biometrics\\bin\\machine.json";
  for (const Row& row : {Row{"program", kProgram, "the program"},
                         Row{"log config", config, "the logging configuration"},
                         Row{"scenario", scenario, "the scenario"}}) {
    SCOPED_TRACE(row.name);
    manager.dacls[kProgram] = kProgramFilesFileDacl;
    manager.dacls[config] = kProgramFilesFileDacl;
    manager.dacls[scenario] = kProgramFilesFileDacl;
    request.logConfig = config;
    request.scenario = scenario;
    manager.dacls[row.file] = L"D:(A;;FA;;;SY)(A;;0x1301bf;;;BU)";
    EXPECT_EQ(InstallError(), row.role + " " + ToUtf8(row.file) + " " + WrittenBy("S-1-5-32-545") +
                                  ": whoever may write it can run code as LocalSystem; keep it in "
                                  "a folder only SYSTEM and Administrators may write, such as one "
                                  "under Program Files (docs/windows.md)");
    EXPECT_FALSE(manager.service);
  }
}

TEST_F(ServiceControl, AllowingWritableFilesInstallsWithAWarning) {
  manager.dacls[kFolder] = L"D:NO_ACCESS_CONTROL";
  request.allowWritableFiles = true;
  EXPECT_EQ(Install().warnings,
            std::vector<std::string>{
                "the program's folder C:\\Program Files\\biometrics\\bin has no DACL, which lets "
                "everyone write it: whoever may write it can run code as LocalSystem "
                "(--allow-writable-files)"});
  EXPECT_TRUE(manager.service);
}

TEST_F(ServiceControl, AProgramWhoseDaclCannotBeReadIsNotInstalled) {
  manager.dacls.erase(kProgram);
  EXPECT_EQ(InstallError(),
            "GetNamedSecurityInfo(C:\\Program Files\\biometrics\\bin\\biometrics.exe): " +
                SystemMessage(ERROR_FILE_NOT_FOUND));
  EXPECT_FALSE(manager.service);
}

// --- start, stop, status, uninstall --------------------------------------------------------------

SERVICE_STATUS_PROCESS Pending(DWORD state, DWORD checkPoint, DWORD waitHint) {
  SERVICE_STATUS_PROCESS status{};
  status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  status.dwCurrentState = state;
  status.dwCheckPoint = checkPoint;
  status.dwWaitHint = waitHint;
  status.dwProcessId = 4242;
  return status;
}

TEST_F(ServiceControl, StartAsksAgainAfterATenthOfTheWaitHintWithinOneToTenSeconds) {
  struct Row {
    DWORD waitHint;
    DWORD pause;
  };
  for (const Row& row : {Row{30000, 3000}, Row{2000, 1000}, Row{500, 1000}, Row{200000, 10000}}) {
    SCOPED_TRACE(row.waitHint);
    if (!manager.service) {
      Install();
    }
    manager.service->status.dwCurrentState = SERVICE_STOPPED;
    manager.sleeps.clear();
    manager.upcoming = {Pending(SERVICE_START_PENDING, 1, row.waitHint),
                        Pending(SERVICE_START_PENDING, 2, row.waitHint)};
    EXPECT_EQ(Cli::StartService(manager), "the service is running (pid 4242)\n") << Refusals();
    EXPECT_EQ(manager.sleeps, (std::vector<DWORD>{row.pause, row.pause}));
  }
}

TEST_F(ServiceControl, StartGivesUpWhenTheCheckpointStopsForAWholeWaitHint) {
  Install();
  manager.settles = false;
  manager.upcoming = {Pending(SERVICE_START_PENDING, 1, 3000),
                      Pending(SERVICE_START_PENDING, 2, 3000)};
  try {
    Cli::StartService(manager);
    ADD_FAILURE() << "started";
  } catch (const ServiceError& error) {
    EXPECT_EQ(std::string(error.what()), "the service did not start: it is starting");
  }
  // One pause after which it had advanced, then until more than the hint passed without.
  EXPECT_EQ(manager.sleeps, (std::vector<DWORD>{1000, 1000, 1000, 1000, 1000}));
}

TEST_F(ServiceControl, AFailedStartSaysWhatTheServiceExitedWith) {
  Install();
  SERVICE_STATUS_PROCESS failed{};
  failed.dwCurrentState = SERVICE_STOPPED;
  failed.dwWin32ExitCode = ERROR_SERVICE_SPECIFIC_ERROR;
  failed.dwServiceSpecificExitCode = Cli::kExitCannotStart;
  manager.upcoming = {failed};
  try {
    Cli::StartService(manager);
    ADD_FAILURE() << "started";
  } catch (const ServiceError& error) {
    EXPECT_EQ(std::string(error.what()),
              "the service did not start: it is stopped; it exited with its own code 1: its log "
              "and the Application event log say why");
  }
}

TEST_F(ServiceControl, StopWaitsWhileTheCheckpointAdvancesAndGivesUpAfterThirtySeconds) {
  Install();
  Running();
  manager.settles = false;
  for (DWORD checkPoint = 2; checkPoint < 60; ++checkPoint) {
    manager.upcoming.push_back(Pending(SERVICE_STOP_PENDING, checkPoint, 6000));
  }
  try {
    Cli::StopService(manager);
    ADD_FAILURE() << "stopped";
  } catch (const ServiceError& error) {
    EXPECT_EQ(std::string(error.what()), "the service did not stop: it is stopping");
  }
  EXPECT_EQ(manager.sleeps.size(), 31U);
}

TEST_F(ServiceControl, StopOfAStoppedServiceSucceeds) {
  Install();
  EXPECT_EQ(Cli::StopService(manager), "the service is stopped\n") << Refusals();
}

TEST_F(ServiceControl, UninstallStopsTheServiceAndRemovesItAndItsEventSource) {
  Install();
  Running();
  EXPECT_EQ(Cli::UninstallService(manager), "uninstalled the service \"Biometrics\"\n")
      << Refusals();
  EXPECT_FALSE(manager.service) << "the service stays registered";
  EXPECT_EQ(manager.registry.count(kEventSourceKey), 0U);
}

TEST_F(ServiceControl, CommandsOnAServiceNotInstalledSaySo) {
  for (const auto& command :
       {Cli::StartService, Cli::StopService, Cli::UninstallService, Cli::ServiceStatus}) {
    try {
      command(manager);
      ADD_FAILURE() << "no error";
    } catch (const ServiceError& error) {
      EXPECT_EQ(std::string(error.what()),
                "the service is not installed; 'biometrics service install' installs it");
    }
  }
}

TEST_F(ServiceControl, StatusNamesTheProcessAndTheScenarioTheServiceWasInstalledWith) {
  Install();
  EXPECT_EQ(Cli::ServiceStatus(manager), "stopped\n");
  Running();
  EXPECT_EQ(Cli::ServiceStatus(manager), "running (pid 4242)\n");
  manager.service->status = SERVICE_STATUS_PROCESS{};
  manager.service->status.dwCurrentState = SERVICE_STOPPED;
  manager.service->status.dwWin32ExitCode = ERROR_SERVICE_SPECIFIC_ERROR;
  manager.service->status.dwServiceSpecificExitCode = Cli::kExitFailed;
  EXPECT_EQ(Cli::ServiceStatus(manager),
            "stopped; it exited with its own code 2: its log and the Application event log say "
            "why\n");
  Cli::UninstallService(manager);
  request.scenario = L"C:\\Program Files\\biometrics\\bin\\machine.json";
  manager.dacls[*request.scenario] = kProgramFilesFileDacl;
  Install();
  Running();
  EXPECT_EQ(Cli::ServiceStatus(manager),
            "running (pid 4242); simulated machine: C:\\Program Files\\biometrics\\bin\\"
            "machine.json\n");
}

// --- what the running service reports -----------------------------------------------------------

TEST_F(ServiceControl, TheServicesReportsAdvanceTheCheckpointAndEndAtStopped) {
  Cli::StatusReporter reporter(
      manager, manager.RegisterServiceCtrlHandlerExW(Cli::kServiceName, nullptr, nullptr));
  reporter.Report(SERVICE_START_PENDING, NO_ERROR, 0, 10000);
  reporter.Report(SERVICE_RUNNING);
  reporter.Report(SERVICE_STOP_PENDING, NO_ERROR, 0, 6000);
  reporter.Report(SERVICE_STOP_PENDING, NO_ERROR, 0, 6000);
  EXPECT_TRUE(reporter.Report(SERVICE_STOPPED));
  EXPECT_FALSE(reporter.Report(SERVICE_STOPPED, ERROR_SERVICE_SPECIFIC_ERROR, 2));
  struct Expected {
    DWORD state, accepted, checkPoint, waitHint, exitCode;
  };
  const std::vector<Expected> expected{
      {SERVICE_START_PENDING, 0, 1, 10000, NO_ERROR},
      {SERVICE_RUNNING, SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN, 0, 0, NO_ERROR},
      {SERVICE_STOP_PENDING, 0, 2, 6000, NO_ERROR},
      {SERVICE_STOP_PENDING, 0, 3, 6000, NO_ERROR},
      {SERVICE_STOPPED, 0, 0, 0, NO_ERROR}};
  ASSERT_EQ(manager.reports.size(), expected.size());
  for (std::size_t index = 0; index < expected.size(); ++index) {
    SCOPED_TRACE(index);
    const SERVICE_STATUS& report = manager.reports[index];
    EXPECT_EQ(report.dwCurrentState, expected[index].state);
    EXPECT_EQ(report.dwControlsAccepted, expected[index].accepted);
    EXPECT_EQ(report.dwCheckPoint, expected[index].checkPoint);
    EXPECT_EQ(report.dwWaitHint, expected[index].waitHint);
    EXPECT_EQ(report.dwWin32ExitCode, expected[index].exitCode);
  }
}

TEST_F(ServiceControl, AFailureIsReportedWithTheServicesOwnCode) {
  Cli::StatusReporter reporter(
      manager, manager.RegisterServiceCtrlHandlerExW(Cli::kServiceName, nullptr, nullptr));
  reporter.Report(SERVICE_STOPPED, ERROR_SERVICE_SPECIFIC_ERROR, Cli::kExitFailed);
  ASSERT_EQ(manager.reports.size(), 1U);
  EXPECT_EQ(manager.reports[0].dwWin32ExitCode, DWORD{ERROR_SERVICE_SPECIFIC_ERROR});
  EXPECT_EQ(manager.reports[0].dwServiceSpecificExitCode, Cli::kExitFailed);
}

TEST_F(ServiceControl, AStopThatOutlivesItsBoundReportsStoppedWithoutAnExitCodeThenEnds) {
  Cli::StatusReporter reporter(
      manager, manager.RegisterServiceCtrlHandlerExW(Cli::kServiceName, nullptr, nullptr));
  reporter.Report(SERVICE_STOP_PENDING, NO_ERROR, 0, 6000);
  std::size_t reportsWhenOverdue = 0;
  std::promise<void> ended;
  {
    Cli::StopWatch watch(
        reporter, Cli::StopWatch::Timing{100ms, 10ms, 6000},
        [&] { reportsWhenOverdue = manager.reports.size(); }, [&] { ended.set_value(); });
    ASSERT_EQ(ended.get_future().wait_for(30s), std::future_status::ready);
  }
  ASSERT_GE(manager.reports.size(), 2U);
  // Pending, each report with the next checkpoint, until the bound; then stopped, no error.
  for (std::size_t index = 0; index + 1 < manager.reports.size(); ++index) {
    SCOPED_TRACE(index);
    EXPECT_EQ(manager.reports[index].dwCurrentState, DWORD{SERVICE_STOP_PENDING});
    EXPECT_EQ(manager.reports[index].dwCheckPoint, index + 1);
    EXPECT_EQ(manager.reports[index].dwWaitHint, 6000U);
  }
  EXPECT_EQ(reportsWhenOverdue, manager.reports.size() - 1) << "said what is left after stopped";
  EXPECT_EQ(manager.reports.back().dwCurrentState, DWORD{SERVICE_STOPPED});
  EXPECT_EQ(manager.reports.back().dwWin32ExitCode, DWORD{NO_ERROR});
}

TEST_F(ServiceControl, AStopInProgressAdvancesItsCheckpoint) {
  Cli::StatusReporter reporter(
      manager, manager.RegisterServiceCtrlHandlerExW(Cli::kServiceName, nullptr, nullptr));
  reporter.Report(SERVICE_STOP_PENDING, NO_ERROR, 0, 6000);
  bool ended = false;
  {
    Cli::StopWatch watch(
        reporter, Cli::StopWatch::Timing{std::chrono::hours(1), 1ms, 6000}, [] {},
        [&] { ended = true; });
    ASSERT_TRUE(manager.WaitForReports(4, 30s));
  }
  EXPECT_FALSE(ended);
  for (std::size_t index = 0; index < manager.reports.size(); ++index) {
    SCOPED_TRACE(index);
    EXPECT_EQ(manager.reports[index].dwCurrentState, DWORD{SERVICE_STOP_PENDING});
    EXPECT_EQ(manager.reports[index].dwCheckPoint, index + 1);
  }
}

TEST_F(ServiceControl, AStopThatEndsInTimeIsLeftToTheService) {
  Cli::StatusReporter reporter(
      manager, manager.RegisterServiceCtrlHandlerExW(Cli::kServiceName, nullptr, nullptr));
  bool overdue = false;
  bool ended = false;
  {
    Cli::StopWatch watch(
        reporter, Cli::StopWatch::Timing{std::chrono::hours(1), std::chrono::hours(1), 6000},
        [&] { overdue = true; }, [&] { ended = true; });
    watch.Finished();
  }
  EXPECT_FALSE(overdue);
  EXPECT_FALSE(ended);
  EXPECT_EQ(manager.reports.size(), 0U);
}

TEST_F(ServiceControl, AnEventReachesTheApplicationLogThroughAReleasedSource) {
  EXPECT_TRUE(Cli::ReportServiceEvent(manager, EVENTLOG_ERROR_TYPE, Cli::kEventStartFailed,
                                      L"service cannot run: the pipe is taken"));
  EXPECT_EQ(manager.events, std::vector<std::wstring>{L"service cannot run: the pipe is taken"});
}

}  // namespace
}  // namespace Biometrics::testing
