#include "ServiceWindows.h"

#include "HostLogging.h"
#include "IdentifyCommand.h"
#include "Output.h"

#include "ServiceControl.h"
#include "ServiceManager.h"

#include "platform/Utf8.h"

#include "service/Server.h"
#include "service/windows/NamedPipe.h"
#include "service/windows/Win32Guards.h"

#include <biometrics/ServiceClient.h>
#include <biometrics/sim/Machine.h>

#include <log4cxx/file.h>
#include <log4cxx/level.h>
#include <log4cxx/logger.h>
#include <log4cxx/patternlayout.h>
#include <log4cxx/rolling/rollingfileappender.h>

#include <windows.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace Biometrics::Cli {
namespace {

using service::SystemMessage;

// Logging configurations looked for beside the program when none was given at install.
constexpr std::array<const wchar_t*, 2> kConfigBesideProgram{L"biometrics-service.xml",
                                                             L"biometrics-service.properties"};
constexpr const wchar_t* kDefaultLog = L"biometrics-service.log";
constexpr std::size_t kLogFileBytes = std::size_t{10} << 20U;
constexpr int kLogBackups = 5;
// A stop or shutdown ends the process within this long, whatever the framework does.
constexpr auto kStopBound = std::chrono::seconds(4);
// What the stop's reports promise the service manager: the bound, and a margin.
constexpr DWORD kStopWaitHint = 6000;
constexpr auto kStopReportInterval = std::chrono::seconds(1);
// The switches that would make a host a simulator; a service takes its machine from its
// installed command line only.
constexpr std::array<const char*, 2> kSimulatorSwitches{"BIOMETRICS_SCENARIO", "BIOMETRICS_DEMO"};

std::filesystem::path ProgramPath() {
  std::vector<wchar_t> path(MAX_PATH);
  for (;;) {
    const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (length == 0) {
      throw ServiceError("GetModuleFileName: " + SystemMessage(GetLastError()));
    }
    if (length < path.size()) {
      return {std::wstring(path.data(), length)};
    }
    path.resize(path.size() * 2);
  }
}

// The command line comes in the ANSI code page, as a narrow path's constructor reads it.
std::optional<std::filesystem::path> FullPath(const std::string& file) {
  if (file.empty()) {
    return std::nullopt;
  }
  return std::filesystem::absolute(std::filesystem::path(file));
}

// --- the service process ---

// The default when nothing configures logging: a rolling file in the folder only SYSTEM and
// Administrators may read, since it names every client's account, session and process.
void LogToRollingFile(const std::filesystem::path& file) {
  auto appender = std::make_shared<log4cxx::rolling::RollingFileAppender>();
  appender->setLayout(
      std::make_shared<log4cxx::PatternLayout>(LOG4CXX_STR("%d %-5p [%t] %c: %m%n")));
  // Wide all the way: a narrow path throws for a name outside the ANSI code page.
  appender->setFile(log4cxx::File(file.wstring()).getPath());
  appender->setAppend(true);
  appender->setMaximumFileSize(kLogFileBytes);
  appender->setMaxBackupIndex(kLogBackups);
  log4cxx::helpers::Pool pool;
  appender->activateOptions(pool);
  const log4cxx::LoggerPtr root = log4cxx::Logger::getRootLogger();
  root->addAppender(appender);
  root->setLevel(log4cxx::Level::getInfo());
}

void LogToDefaultFile(ServiceManager& manager) {
  const std::filesystem::path folder = DefaultLogFolder();
  const std::optional<std::string> why = MakeLogFolder(manager, folder);
  LogToRollingFile(folder / kDefaultLog);
  if (why) {
    log4cxx::Logger::getLogger("BiometricsService")
        ->warn("the log folder " + ToUtf8(folder.wstring()) +
               " could not be given its DACL (SYSTEM and Administrators only): " + *why);
  }
}

// Given at install; else a file beside the program; else the rolling file.
void ConfigureServiceLogging(ServiceManager& manager,
                             const std::optional<std::filesystem::path>& logConfig,
                             const std::shared_ptr<StatusLine>& nowhere) {
  std::optional<std::filesystem::path> config = logConfig;
  if (!config) {
    const std::filesystem::path folder = ProgramPath().parent_path();
    for (const wchar_t* name : kConfigBesideProgram) {
      std::error_code error;
      if (std::filesystem::is_regular_file(folder / name, error)) {
        config = folder / name;
        break;
      }
    }
  }
  if (!config) {
    LogToDefaultFile(manager);
    return;
  }
  try {
    ConfigureLogging(config, 0, nowhere);
  } catch (const LoggingConfigError&) {
    // The reason goes to the default log, which is where a reader looks next.
    LogToDefaultFile(manager);
    throw;
  }
}

// The service takes its machine from its installed command line, never from its environment:
// gone before anything reads it, while the process has one thread.
void ForgetSimulatorSwitches() {
  for (const char* name : kSimulatorSwitches) {
    _putenv_s(name, "");
    SetEnvironmentVariableA(name, nullptr);
  }
}

// What the service's threads share: the service manager's thread runs the control handler, the
// service's own thread runs the server, and a stop's own thread bounds the stop.
class ServiceProcess {
 public:
  ServiceProcess(ServiceManager& manager, std::optional<std::filesystem::path> logConfig,
                 std::optional<std::filesystem::path> scenario)
      : mManager(manager), mLogConfig(std::move(logConfig)), mScenario(std::move(scenario)) {}
  ~ServiceProcess() = default;
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;
  ServiceProcess(ServiceProcess&&) = delete;
  ServiceProcess& operator=(ServiceProcess&&) = delete;

  static void WINAPI Main(DWORD /*argc*/, LPWSTR* /*argv*/) { Instance()->Serve(); }

  static ServiceProcess*& Instance() {
    // NOLINTNEXTLINE(cppcoreguidelines-avoid-non-const-global-variables): the dispatcher's way in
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
    SERVICE_STATUS_HANDLE handle =
        mManager.RegisterServiceCtrlHandlerExW(kServiceName, Control, this);
    if (handle == nullptr) {
      return;  // nobody to report to
    }
    {
      const std::lock_guard<std::mutex> lock(mMutex);
      mReporter.emplace(mManager, handle);
    }
    mReporter->Report(SERVICE_START_PENDING, NO_ERROR, 0, 10000);
    const log4cxx::LoggerPtr log = log4cxx::Logger::getLogger("BiometricsService");
    bool running = false;
    try {
      ConfigureServiceLogging(mManager, mLogConfig, std::make_shared<StatusLine>(false));
      std::optional<sim::Machine> machine;
      std::optional<sim::MachineScope> scope;
      if (mScenario) {
        machine = sim::Machine::FromScenarioFile(*mScenario);
        scope.emplace(*machine);
      }
      service::Server server(service::ServerOptions{});
      const std::unique_ptr<service::Listener> listener =
          service::ListenOnPipe(DefaultServiceEndpoint());
      const Published published(*this, server);
      running = true;
      if (mScenario) {
        log->warn("service running on " + listener->Endpoint() +
                  ", on the simulated machine of the scenario " + ToUtf8(mScenario->wstring()) +
                  " given at install: it identifies no real finger");
      } else {
        log->info("service running on " + listener->Endpoint() +
                  ", on the Windows Biometric Framework");
      }
      server.Run(*listener);
    } catch (const std::exception& error) {
      Failed(running, error.what());
      return;
    }
    log->info("service stopped");
    Finish();
  }

  // A failure the administrator did not ask for: an exit code, so that the service manager's
  // failure actions restart the service. During a stop it is only logged.
  void Failed(bool running, const std::string& reason) {
    const log4cxx::LoggerPtr log = log4cxx::Logger::getLogger("BiometricsService");
    bool stopping = false;
    {
      const std::lock_guard<std::mutex> lock(mMutex);
      stopping = mStopRequested;
    }
    const std::string text =
        std::string(running ? "service failed: " : "service cannot run: ") + reason;
    log->error(text);
    if (stopping) {
      Finish();
      return;
    }
    ReportServiceEvent(mManager, EVENTLOG_ERROR_TYPE, running ? kEventFailed : kEventStartFailed,
                       FromUtf8(text).value_or(L"service cannot run"));
    Conclude(ERROR_SERVICE_SPECIFIC_ERROR, running ? kExitFailed : kExitCannotStart);
  }

  void Finish() { Conclude(NO_ERROR, 0); }

  void Conclude(DWORD exitCode, DWORD specificCode) {
    {
      const std::lock_guard<std::mutex> lock(mMutex);
      mFinished = true;
      if (mStopWatch) {
        mStopWatch->Finished();
      }
    }
    mReporter->Report(SERVICE_STOPPED, exitCode, specificCode);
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
        mProcess.mReporter->Report(SERVICE_RUNNING);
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
    if (!mReporter || mStopRequested || mFinished) {
      return;
    }
    mStopRequested = true;
    mReporter->Report(SERVICE_STOP_PENDING, NO_ERROR, 0, kStopWaitHint);
    // Stop cancels a pending identification and ends every connection; the server's thread
    // reports the stop once they have, or the stop's own thread does when they have not in time.
    if (mServer != nullptr) {
      mServer->Stop();
    }
    mStopWatch.emplace(
        *mReporter, StopWatch::Timing{kStopBound, kStopReportInterval, kStopWaitHint},
        [this] { Overdue(); }, [] { TerminateProcess(GetCurrentProcess(), NO_ERROR); });
  }

  // The framework may never return from an identification whose cancel fails: the stop then
  // says what it leaves and ends the process.
  void Overdue() {
    const std::string text =
        "service stop: the server has not ended within " +
        std::to_string(std::chrono::seconds(kStopBound).count()) +
        " s, an identification still inside the framework; the process ends without it";
    log4cxx::Logger::getLogger("BiometricsService")->warn(text);
    ReportServiceEvent(mManager, EVENTLOG_WARNING_TYPE, kEventStopLeftWorker,
                       FromUtf8(text).value_or(L"service stop"));
  }

  ServiceManager& mManager;
  const std::optional<std::filesystem::path> mLogConfig;
  const std::optional<std::filesystem::path> mScenario;
  std::optional<StatusReporter> mReporter;  // set once, under mMutex, before the first report
  std::mutex mMutex;
  service::Server* mServer = nullptr;   // under mMutex
  bool mStopRequested = false;          // under mMutex
  bool mFinished = false;               // under mMutex
  std::optional<StopWatch> mStopWatch;  // made under mMutex, once
};

int RunAsService(const std::optional<std::filesystem::path>& logConfig,
                 const std::optional<std::filesystem::path>& scenario, StatusLine& statusLine) {
  ForgetSimulatorSwitches();
  ServiceProcess process(ServiceManager::System(), logConfig, scenario);
  ServiceProcess::Instance() = &process;
  std::wstring name(kServiceName);
  std::array<SERVICE_TABLE_ENTRYW, 2> table{
      {{name.data(), ServiceProcess::Main}, {nullptr, nullptr}}};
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
  commands.install->add_option(
      "--scenario", commands.installOptions->scenario,
      "Serve the simulated machine of this scenario file instead of the framework (test machines "
      "only); the service's environment never chooses it");
  commands.install->add_flag(
      "--allow-writable-files", commands.installOptions->allowWritableFiles,
      "Install even where others than SYSTEM and Administrators may write the program, its folder "
      "or the files given (test machines only: Wine gives its one user every right)");
  commands.uninstall =
      commands.service->add_subcommand("uninstall", "Stop the service if it runs, and remove it");
  commands.start = commands.service->add_subcommand("start", "Start the service and wait for it");
  commands.stop = commands.service->add_subcommand(
      "stop", "Stop the service, cancelling a pending identification, and wait for it");
  commands.status = commands.service->add_subcommand(
      "status", "Print the service's state, and the scenario it serves if it was given one");
  return commands;
}

int RunServiceCommand(const ServiceCommands& commands, const std::string& logConfig,
                      const std::string& scenario, StatusLine& statusLine) {
  const char* name = "service";
  ServiceManager& manager = ServiceManager::System();
  try {
    std::string output;
    if (commands.install->parsed()) {
      name = "service install";
      InstallRequest request;
      request.program = ProgramPath();
      request.logConfig = FullPath(logConfig);
      const std::string& ownScenario = commands.installOptions->scenario;
      request.scenario = FullPath(ownScenario.empty() ? scenario : ownScenario);
      request.allowWritableFiles = commands.installOptions->allowWritableFiles;
      const InstallResult result = InstallService(manager, request);
      for (const std::string& warning : result.warnings) {
        statusLine.Print(std::string("biometrics: ") + name + ": warning: " + warning + "\n");
      }
      output = result.output;
    } else if (commands.uninstall->parsed() || commands.start->parsed() ||
               commands.stop->parsed() || commands.status->parsed()) {
      if (!scenario.empty()) {
        statusLine.Print("biometrics: --scenario: only 'service install' takes a scenario\n");
        return kExitUsage;
      }
      if (commands.uninstall->parsed()) {
        name = "service uninstall";
        output = UninstallService(manager);
      } else if (commands.start->parsed()) {
        name = "service start";
        output = StartService(manager);
      } else if (commands.stop->parsed()) {
        name = "service stop";
        output = StopService(manager);
      } else {
        name = "service status";
        output = ServiceStatus(manager);
      }
    } else {
      return RunAsService(FullPath(logConfig), FullPath(scenario), statusLine);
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
