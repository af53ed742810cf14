// What `biometrics service install|uninstall|start|stop|status` ask of the service manager, and
// what the running service reports to it, through the ServiceManager seam.
#pragma once

#include "ServiceManager.h"

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace Biometrics::Cli {

// The service manager's name of the service, and the one it shows.
inline constexpr const wchar_t* kServiceName = L"Biometrics";

class ServiceError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct InstallRequest {
  std::filesystem::path program;  // the full path of biometrics.exe, which the service runs
  std::optional<std::filesystem::path> logConfig;  // full paths
  std::optional<std::filesystem::path> scenario;
  // The checks that nobody but SYSTEM and Administrators may write the files become warnings.
  bool allowWritableFiles = false;
};

struct InstallResult {
  std::string output;  // what was registered
  std::vector<std::string>
      warnings;  // what the service manager refused and the service can do without
};

// Refuses files that others than SYSTEM and Administrators may write, registers the service
// (LocalSystem, automatic start, restarted on failure, its least privileges), its event source
// and its log folder. Throws ServiceError; then nothing of the service is left registered.
InstallResult InstallService(ServiceManager& manager, const InstallRequest& request);
// Stops the service if it runs, removes it and its event source.
std::string UninstallService(ServiceManager& manager);
// Each waits for the state as Microsoft's "Starting a Service" and "Stopping a Service" do.
std::string StartService(ServiceManager& manager);
std::string StopService(ServiceManager& manager);
// "running (pid 1234)", "stopped" and, after a failure, what it exited with; when installed with
// a scenario, the simulated machine it names.
std::string ServiceStatus(ServiceManager& manager);

// Why someone other than SYSTEM, Administrators and TrustedInstaller may change `path`, or
// nothing: the first allow entry of its DACL that grants another SID a right to write, append,
// add, delete children, change the DACL or the owner; a missing DACL; or another owner, whom
// its implicit right to change the DACL lets write it (unless an OWNER RIGHTS entry takes that
// away). Throws ServiceError when the DACL cannot be read.
std::optional<std::string> WritableByOthers(ServiceManager& manager,
                                            const std::filesystem::path& path);

// The default log's folder, Biometrics in the ProgramData known folder, and the DACL it is given:
// SYSTEM and Administrators only, nothing inherited.
std::filesystem::path DefaultLogFolder();
inline constexpr const wchar_t* kLogFolderSddl = L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
// Makes the folder if it is missing and gives it that DACL. Returns why it could not, or nothing.
std::optional<std::string> MakeLogFolder(ServiceManager& manager,
                                         const std::filesystem::path& folder);

// One entry in the Application log under the service's event source; false if it could not.
bool ReportServiceEvent(ServiceManager& manager, WORD type, DWORD eventId,
                        const std::wstring& text);
inline constexpr DWORD kEventStartFailed = 1;
inline constexpr DWORD kEventFailed = 2;
inline constexpr DWORD kEventStopLeftWorker = 3;

// The running service's reports to the service manager, from any of its threads. Pending states
// carry a checkpoint that advances with every report; once SERVICE_STOPPED is reported nothing
// more is, since the process may be ended at any moment after.
class StatusReporter {
 public:
  StatusReporter(ServiceManager& manager, SERVICE_STATUS_HANDLE handle)
      : mManager(manager), mHandle(handle) {}

  // `exitCode` is NO_ERROR, a Win32 error, or ERROR_SERVICE_SPECIFIC_ERROR with `specificCode`.
  // Returns false once SERVICE_STOPPED was reported.
  bool Report(DWORD state, DWORD exitCode = NO_ERROR, DWORD specificCode = 0, DWORD waitHint = 0);

 private:
  ServiceManager& mManager;
  SERVICE_STATUS_HANDLE mHandle;
  std::mutex mMutex;
  DWORD mCheckPoint = 0;  // under mMutex
  bool mStopped = false;  // under mMutex
};

// Bounds a stop that was asked for: until Finished, reports SERVICE_STOP_PENDING again every
// `interval`, each with the next checkpoint; if `bound` passes first, calls `overdue` (which says
// what is left), reports SERVICE_STOPPED with NO_ERROR, so that the stop is never taken for a
// failure, and calls `end` (which ends the process). Its own thread does this.
class StopWatch {
 public:
  struct Timing {
    std::chrono::milliseconds bound;
    std::chrono::milliseconds interval;
    DWORD waitHint;
  };
  StopWatch(StatusReporter& reporter, Timing timing, std::function<void()> overdue,
            std::function<void()> end);
  // Finished, then waits for its thread.
  ~StopWatch();
  StopWatch(const StopWatch&) = delete;
  StopWatch& operator=(const StopWatch&) = delete;
  StopWatch(StopWatch&&) = delete;
  StopWatch& operator=(StopWatch&&) = delete;

  // The stop ended by itself: nothing more is reported or called. Any thread.
  void Finished();

 private:
  void Watch();

  StatusReporter& mReporter;
  const Timing mTiming;
  const std::function<void()> mOverdue;
  const std::function<void()> mEnd;
  std::mutex mMutex;
  std::condition_variable mChanged;
  bool mFinished = false;  // under mMutex
  std::thread mThread;     // last: it runs Watch on the members above
};

// The service's own exit codes (ERROR_SERVICE_SPECIFIC_ERROR): it could not start; it failed
// while running.
inline constexpr DWORD kExitCannotStart = 1;
inline constexpr DWORD kExitFailed = 2;

}  // namespace Biometrics::Cli
