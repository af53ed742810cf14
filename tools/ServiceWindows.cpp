#include "ServiceWindows.h"

#include "HostLogging.h"
#include "IdentifyCommand.h"
#include "Output.h"

#include "platform/Utf8.h"

#include "service/Server.h"
#include "service/windows/NamedPipe.h"
#include "service/windows/Win32Guards.h"

#include <biometrics/ServiceClient.h>

#include <log4cxx/level.h>
#include <log4cxx/logger.h>
#include <log4cxx/patternlayout.h>
#include <log4cxx/rolling/rollingfileappender.h>

#include <windows.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace Biometrics::Cli {
namespace {

using service::SystemMessage;

constexpr const wchar_t* kDisplayName = L"Biometrics";
constexpr const wchar_t* kDescription =
    L"Lists the fingerprint units and identifies fingers for every program on this machine, "
    L"through the Windows Biometric Framework, on the named pipe \\\\.\\pipe\\biometrics.";
// Logging configurations looked for beside the program when none was given at install.
constexpr std::array<const char*, 2> kConfigBesideProgram{"biometrics-service.xml",
                                                          "biometrics-service.properties"};
constexpr const char* kLogBesideProgram = "biometrics-service.log";
constexpr std::size_t kLogFileBytes = std::size_t{10} << 20U;
constexpr int kLogBackups = 5;
// How long start and stop wait for the service to get there.
constexpr auto kStateTimeout = std::chrono::seconds(30);

class ServiceError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

[[noreturn]] void Fail(const std::string& what) {
  throw ServiceError(what + ": " + SystemMessage(GetLastError()));
}

// A handle of the service manager or of one service; closed with CloseServiceHandle.
class ServiceHandle {
 public:
  explicit ServiceHandle(SC_HANDLE handle) : mHandle(handle) {}
  ~ServiceHandle() {
    if (mHandle != nullptr) {
      CloseServiceHandle(mHandle);
    }
  }
  ServiceHandle(const ServiceHandle&) = delete;
  ServiceHandle& operator=(const ServiceHandle&) = delete;
  ServiceHandle(ServiceHandle&& other) noexcept : mHandle(other.mHandle) {
    other.mHandle = nullptr;
  }
  ServiceHandle& operator=(ServiceHandle&&) = delete;

  [[nodiscard]] SC_HANDLE get() const { return mHandle; }

 private:
  SC_HANDLE mHandle;
};

std::filesystem::path ProgramPath() {
  std::vector<wchar_t> path(MAX_PATH);
  for (;;) {
    const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (length == 0) {
      Fail("GetModuleFileName");
    }
    if (length < path.size()) {
      return std::filesystem::path(std::wstring(path.data(), length));
    }
    path.resize(path.size() * 2);
  }
}

std::wstring Quoted(const std::wstring& text) { return L"\"" + text + L"\""; }

ServiceHandle OpenManager(DWORD access) {
  ServiceHandle manager(OpenSCManagerW(nullptr, nullptr, access));
  if (manager.get() == nullptr) {
    Fail("OpenSCManager");
  }
  return manager;
}

ServiceHandle OpenTheService(const ServiceHandle& manager, DWORD access) {
  ServiceHandle service(OpenServiceW(manager.get(), kServiceName, access));
  if (service.get() == nullptr) {
    if (GetLastError() == ERROR_SERVICE_DOES_NOT_EXIST) {
      throw ServiceError("the service is not installed; 'biometrics service install' installs it");
    }
    Fail("OpenService");
  }
  return service;
}

SERVICE_STATUS_PROCESS QueryStatus(const ServiceHandle& service) {
  SERVICE_STATUS_PROCESS status{};
  DWORD needed = 0;
  if (QueryServiceStatusEx(service.get(), SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status),
                           sizeof(status), &needed) == FALSE) {
    Fail("QueryServiceStatusEx");
  }
  return status;
}

const char* StateName(DWORD state) {
  switch (state) {
    case SERVICE_STOPPED:
      return "stopped";
    case SERVICE_START_PENDING:
      return "starting";
    case SERVICE_STOP_PENDING:
      return "stopping";
    case SERVICE_RUNNING:
      return "running";
    case SERVICE_CONTINUE_PENDING:
      return "continuing";
    case SERVICE_PAUSE_PENDING:
      return "pausing";
    case SERVICE_PAUSED:
      return "paused";
    default:
      return "unknown";
  }
}

// The service manager tells a state change only to those who ask: the documented way is to ask
// again after a tenth of the service's wait hint, within one to ten seconds.
SERVICE_STATUS_PROCESS WaitWhile(const ServiceHandle& service, DWORD pending) {
  const auto deadline = std::chrono::steady_clock::now() + kStateTimeout;
  SERVICE_STATUS_PROCESS status = QueryStatus(service);
  while (status.dwCurrentState == pending && std::chrono::steady_clock::now() < deadline) {
    const DWORD pause = std::clamp<DWORD>(status.dwWaitHint / 10, 100, 1000);
    std::this_thread::sleep_for(std::chrono::milliseconds(pause));
    status = QueryStatus(service);
  }
  return status;
}

std::string Install(const std::string& logConfig) {
  std::wstring command = Quoted(ProgramPath().wstring());
  if (!logConfig.empty()) {
    // The service starts in System32: the file is kept by its full name.
    command += L" --log-config " + Quoted(std::filesystem::absolute(logConfig).wstring());
  }
  command += L" service";
  const ServiceHandle manager = OpenManager(SC_MANAGER_CREATE_SERVICE);
  // No account named: LocalSystem, the only account the framework gives the sensor focus.
  const ServiceHandle service(
      CreateServiceW(manager.get(), kServiceName, kDisplayName, SERVICE_CHANGE_CONFIG | DELETE,
                     SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL,
                     command.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr));
  if (service.get() == nullptr) {
    if (GetLastError() == ERROR_SERVICE_EXISTS) {
      throw ServiceError("the service is installed already; 'biometrics service uninstall' first");
    }
    Fail("CreateService");
  }
  SERVICE_DESCRIPTIONW description{const_cast<wchar_t*>(kDescription)};
  // Restarted 5 s after a failure, twice; then after a minute; the count starts again each day.
  std::array<SC_ACTION, 3> actions{
      {{SC_ACTION_RESTART, 5000}, {SC_ACTION_RESTART, 5000}, {SC_ACTION_RESTART, 60000}}};
  SERVICE_FAILURE_ACTIONSW failure{24 * 60 * 60, nullptr, nullptr,
                                   static_cast<DWORD>(actions.size()), actions.data()};
  if (ChangeServiceConfig2W(service.get(), SERVICE_CONFIG_DESCRIPTION, &description) == FALSE ||
      ChangeServiceConfig2W(service.get(), SERVICE_CONFIG_FAILURE_ACTIONS, &failure) == FALSE) {
    const DWORD error = GetLastError();
    // Half a registration is none: the service goes again.
    DeleteService(service.get());
    SetLastError(error);
    Fail("ChangeServiceConfig2");
  }
  return "installed the service \"Biometrics\": " + ToUtf8(command) + "\n";
}

std::string Start() {
  const ServiceHandle manager = OpenManager(SC_MANAGER_CONNECT);
  const ServiceHandle service = OpenTheService(manager, SERVICE_START | SERVICE_QUERY_STATUS);
  if (StartServiceW(service.get(), 0, nullptr) == FALSE &&
      GetLastError() != ERROR_SERVICE_ALREADY_RUNNING) {
    Fail("StartService");
  }
  const SERVICE_STATUS_PROCESS status = WaitWhile(service, SERVICE_START_PENDING);
  if (status.dwCurrentState != SERVICE_RUNNING) {
    throw ServiceError(std::string("the service did not start: it is ") +
                       StateName(status.dwCurrentState) +
                       (status.dwWin32ExitCode == ERROR_SERVICE_SPECIFIC_ERROR
                            ? "; its log says why"
                            : "; exit code " + std::to_string(status.dwWin32ExitCode)));
  }
  return "the service is running (pid " + std::to_string(status.dwProcessId) + ")\n";
}

SERVICE_STATUS_PROCESS StopAndWait(const ServiceHandle& service) {
  SERVICE_STATUS ignored{};
  if (ControlService(service.get(), SERVICE_CONTROL_STOP, &ignored) == FALSE &&
      GetLastError() != ERROR_SERVICE_NOT_ACTIVE) {
    Fail("ControlService(SERVICE_CONTROL_STOP)");
  }
  const SERVICE_STATUS_PROCESS status = WaitWhile(service, SERVICE_STOP_PENDING);
  if (status.dwCurrentState != SERVICE_STOPPED) {
    throw ServiceError(std::string("the service did not stop: it is ") +
                       StateName(status.dwCurrentState));
  }
  return status;
}

std::string Stop() {
  const ServiceHandle manager = OpenManager(SC_MANAGER_CONNECT);
  const ServiceHandle service = OpenTheService(manager, SERVICE_STOP | SERVICE_QUERY_STATUS);
  StopAndWait(service);
  return "the service is stopped\n";
}

std::string Uninstall() {
  const ServiceHandle manager = OpenManager(SC_MANAGER_CONNECT);
  const ServiceHandle service =
      OpenTheService(manager, SERVICE_STOP | SERVICE_QUERY_STATUS | DELETE);
  if (QueryStatus(service).dwCurrentState != SERVICE_STOPPED) {
    StopAndWait(service);
  }
  if (DeleteService(service.get()) == FALSE) {
    Fail("DeleteService");
  }
  return "uninstalled the service \"Biometrics\"\n";
}

std::string Status() {
  const ServiceHandle manager = OpenManager(SC_MANAGER_CONNECT);
  const ServiceHandle service = OpenTheService(manager, SERVICE_QUERY_STATUS);
  const SERVICE_STATUS_PROCESS status = QueryStatus(service);
  std::string text = StateName(status.dwCurrentState);
  if (status.dwProcessId != 0) {
    text += " (pid " + std::to_string(status.dwProcessId) + ")";
  }
  return text + "\n";
}

// --- the service process ---

// The default when nothing configures logging: a rolling file beside the program.
void LogToRollingFile(const std::filesystem::path& file) {
  auto appender = std::make_shared<log4cxx::rolling::RollingFileAppender>();
  appender->setLayout(
      std::make_shared<log4cxx::PatternLayout>(LOG4CXX_STR("%d %-5p [%t] %c: %m%n")));
  appender->setFile(file.string());
  appender->setAppend(true);
  appender->setMaximumFileSize(kLogFileBytes);
  appender->setMaxBackupIndex(kLogBackups);
  log4cxx::helpers::Pool pool;
  appender->activateOptions(pool);
  const log4cxx::LoggerPtr root = log4cxx::Logger::getRootLogger();
  root->addAppender(appender);
  root->setLevel(log4cxx::Level::getDebug());
}

// Given at install; else a file beside the program; else the rolling file.
void ConfigureServiceLogging(const std::string& logConfig,
                             const std::shared_ptr<StatusLine>& nowhere) {
  const std::filesystem::path folder = ProgramPath().parent_path();
  std::optional<std::filesystem::path> config;
  if (!logConfig.empty()) {
    config = logConfig;
  } else {
    for (const char* name : kConfigBesideProgram) {
      std::error_code error;
      if (std::filesystem::is_regular_file(folder / name, error)) {
        config = folder / name;
        break;
      }
    }
  }
  if (!config) {
    LogToRollingFile(folder / kLogBesideProgram);
    return;
  }
  try {
    ConfigureLogging(config, false, nowhere);
  } catch (const LoggingConfigError&) {
    // The reason goes to the default log, which is where a reader looks next.
    LogToRollingFile(folder / kLogBesideProgram);
    throw;
  }
}

// What the service's threads share: the service manager's thread runs the control handler, the
// service's own thread runs the server.
class ServiceProcess {
 public:
  explicit ServiceProcess(std::string logConfig) : mLogConfig(std::move(logConfig)) {}

  static void WINAPI Main(DWORD /*argc*/, LPWSTR* /*argv*/) { Instance()->Serve(); }

  static ServiceProcess*& Instance() {
    static ServiceProcess* process = nullptr;
    return process;
  }

 private:
  static DWORD WINAPI Control(DWORD control, DWORD /*type*/, void* /*data*/, void* context) {
    auto* const process = static_cast<ServiceProcess*>(context);
    switch (control) {
      case SERVICE_CONTROL_STOP:
      case SERVICE_CONTROL_SHUTDOWN:
        process->RequestStop();
        return NO_ERROR;
      case SERVICE_CONTROL_INTERROGATE:
        return NO_ERROR;
      default:
        return ERROR_CALL_NOT_IMPLEMENTED;
    }
  }

  void Serve() {
    mHandle = RegisterServiceCtrlHandlerExW(kServiceName, Control, this);
    if (mHandle == nullptr) {
      return;  // nobody to report to
    }
    Report(SERVICE_START_PENDING, NO_ERROR, 10000);
    const log4cxx::LoggerPtr log = log4cxx::Logger::getLogger("BiometricsService");
    try {
      ConfigureServiceLogging(mLogConfig, std::make_shared<StatusLine>(false));
      service::Server server;
      const std::unique_ptr<service::Listener> listener =
          service::ListenOnPipe(DefaultServiceEndpoint());
      const Published published(*this, server);
      log->info("service running on " + listener->Endpoint());
      server.Run(*listener);
    } catch (const std::exception& error) {
      log->error(std::string("service cannot run: ") + error.what());
      const std::lock_guard<std::mutex> lock(mMutex);
      Report(SERVICE_STOPPED, ERROR_SERVICE_SPECIFIC_ERROR, 0);
      return;
    }
    log->info("service stopped");
    const std::lock_guard<std::mutex> lock(mMutex);
    Report(SERVICE_STOPPED, NO_ERROR, 0);
  }

  // The server, reachable by the control handler from when it runs until before it goes, on
  // every way out.
  class Published {
   public:
    Published(ServiceProcess& process, service::Server& server) : mProcess(process) {
      const std::lock_guard<std::mutex> lock(mProcess.mMutex);
      mProcess.mServer = &server;
      if (mProcess.mStopRequested) {
        server.Stop();  // Run then returns at once
      } else {
        mProcess.Report(SERVICE_RUNNING, NO_ERROR, 0);
      }
    }
    ~Published() {
      const std::lock_guard<std::mutex> lock(mProcess.mMutex);
      mProcess.mServer = nullptr;
    }
    Published(const Published&) = delete;
    Published& operator=(const Published&) = delete;
    Published(Published&&) = delete;
    Published& operator=(Published&&) = delete;

   private:
    ServiceProcess& mProcess;
  };

  void RequestStop() {
    const std::lock_guard<std::mutex> lock(mMutex);
    if (mStopRequested) {
      return;
    }
    mStopRequested = true;
    // Stop cancels a pending identification and ends every connection; the server's thread
    // reports the stop once they have.
    Report(SERVICE_STOP_PENDING, NO_ERROR, 30000);
    if (mServer != nullptr) {
      mServer->Stop();
    }
  }

  // With mMutex held, or before the handler can run.
  void Report(DWORD state, DWORD exitCode, DWORD waitHint) {
    SERVICE_STATUS status{};
    status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    status.dwCurrentState = state;
    status.dwControlsAccepted =
        state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : 0;
    status.dwWin32ExitCode = exitCode;
    status.dwServiceSpecificExitCode = exitCode == ERROR_SERVICE_SPECIFIC_ERROR ? 1 : 0;
    const bool pending = state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING;
    status.dwCheckPoint = pending ? ++mCheckPoint : 0;
    status.dwWaitHint = waitHint;
    SetServiceStatus(mHandle, &status);
  }

  const std::string mLogConfig;
  SERVICE_STATUS_HANDLE mHandle = nullptr;
  std::mutex mMutex;
  service::Server* mServer = nullptr;  // under mMutex
  bool mStopRequested = false;         // under mMutex
  DWORD mCheckPoint = 0;               // under mMutex
};

int RunAsService(const std::string& logConfig, StatusLine& statusLine) {
  ServiceProcess process(logConfig);
  ServiceProcess::Instance() = &process;
  std::array<SERVICE_TABLE_ENTRYW, 2> table{
      {{const_cast<wchar_t*>(kServiceName), ServiceProcess::Main}, {nullptr, nullptr}}};
  const BOOL dispatched = StartServiceCtrlDispatcherW(table.data());
  const DWORD error = GetLastError();
  ServiceProcess::Instance() = nullptr;
  if (dispatched == FALSE) {
    statusLine.Print(
        error == ERROR_FAILED_SERVICE_CONTROLLER_CONNECT
            ? "biometrics: service: only the service manager runs the service; "
              "'biometrics service install' and 'biometrics service start' do that\n"
            : "biometrics: service: StartServiceCtrlDispatcher: " + SystemMessage(error) + "\n");
    return kExitUsage;
  }
  return kExitSuccess;
}

}  // namespace

ServiceCommands AddServiceCommands(CLI::App& app) {
  ServiceCommands commands;
  commands.service = app.add_subcommand(
      "service",
      "The Windows service that hosts the library for every program on the machine; alone, runs "
      "as that service (the service manager does this)");
  commands.service->require_subcommand(0, 1);
  commands.install = commands.service->add_subcommand(
      "install",
      "Register the service: LocalSystem, automatic start, restarted on failure; a --log-config "
      "FILE given here is the service's");
  commands.uninstall =
      commands.service->add_subcommand("uninstall", "Stop the service if it runs, and remove it");
  commands.start = commands.service->add_subcommand("start", "Start the service and wait for it");
  commands.stop = commands.service->add_subcommand(
      "stop", "Stop the service, cancelling a pending identification, and wait for it");
  commands.status = commands.service->add_subcommand("status", "Print the service's state");
  return commands;
}

int RunServiceCommand(const ServiceCommands& commands, const std::string& logConfig,
                      StatusLine& statusLine) {
  const char* name = "service";
  try {
    std::string output;
    if (commands.install->parsed()) {
      name = "service install";
      output = Install(logConfig);
    } else if (commands.uninstall->parsed()) {
      name = "service uninstall";
      output = Uninstall();
    } else if (commands.start->parsed()) {
      name = "service start";
      output = Start();
    } else if (commands.stop->parsed()) {
      name = "service stop";
      output = Stop();
    } else if (commands.status->parsed()) {
      name = "service status";
      output = Status();
    } else {
      return RunAsService(logConfig, statusLine);
    }
    if (WriteOutput(output) == Written::ReaderGone) {
      return kExitUnexpected;
    }
    return kExitSuccess;
  } catch (const std::exception& error) {
    statusLine.Print(std::string("biometrics: ") + name + ": " + error.what() + "\n");
    return kExitUnexpected;
  }
}

}  // namespace Biometrics::Cli
