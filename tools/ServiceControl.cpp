#include "ServiceControl.h"

#include "platform/Utf8.h"

#include "service/windows/Win32Guards.h"

#include <knownfolders.h>
#include <sddl.h>
#include <shlobj.h>

#include <algorithm>
#include <array>
#include <iterator>
#include <memory>
#include <string_view>

namespace Biometrics::Cli {
namespace {

using service::LocalMemory;
using service::SystemMessage;

constexpr const wchar_t* kDisplayName = L"Biometrics";
constexpr const wchar_t* kDescription =
    L"Lists the fingerprint units and identifies fingers for every program on this machine, "
    L"through the Windows Biometric Framework, on the named pipe \\\\.\\pipe\\biometrics.";
constexpr const wchar_t* kEventSourceKey =
    L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\Biometrics";
// What the service's token keeps of LocalSystem's privileges (docs/windows.md says why each):
// WTSQueryUserToken needs SeTcbPrivilege, acting as a pipe's client SeImpersonatePrivilege;
// SeChangeNotifyPrivilege is never removed, and named so that the list reads whole.
// A multi-string: each name ends in a null, the list in one more.
constexpr wchar_t kRequiredPrivileges[] =
    L"SeTcbPrivilege\0SeImpersonatePrivilege\0SeChangeNotifyPrivilege\0";
// When stop gives up, as Microsoft's "Stopping a Service" sample does.
constexpr ULONGLONG kStopTimeoutMs = 30000;

[[noreturn]] void Fail(const std::string& what, DWORD error) {
  throw ServiceError(what + ": " + SystemMessage(error));
}

std::wstring Quoted(const std::wstring& text) { return L"\"" + text + L"\""; }

std::string Narrow(const std::filesystem::path& path) { return ToUtf8(path.wstring()); }

ScHandle OpenManager(ServiceManager& manager, DWORD access) {
  ScHandle handle(manager, manager.OpenSCManagerW(nullptr, nullptr, access));
  if (handle.get() == nullptr) {
    const DWORD error = GetLastError();
    if (error == ERROR_ACCESS_DENIED) {
      throw ServiceError("the service manager refused: " + SystemMessage(error) +
                         "; run this from an elevated prompt (as an Administrator)");
    }
    Fail("OpenSCManager", error);
  }
  return handle;
}

ScHandle OpenTheService(ServiceManager& manager, const ScHandle& scm, DWORD access) {
  ScHandle service(manager, manager.OpenServiceW(scm.get(), kServiceName, access));
  if (service.get() == nullptr) {
    const DWORD error = GetLastError();
    if (error == ERROR_SERVICE_DOES_NOT_EXIST) {
      throw ServiceError("the service is not installed; 'biometrics service install' installs it");
    }
    if (error == ERROR_ACCESS_DENIED) {
      throw ServiceError("the service manager refused: " + SystemMessage(error) +
                         "; run this from an elevated prompt (as an Administrator)");
    }
    Fail("OpenService", error);
  }
  return service;
}

SERVICE_STATUS_PROCESS QueryStatus(ServiceManager& manager, const ScHandle& service) {
  SERVICE_STATUS_PROCESS status{};
  DWORD needed = 0;
  if (manager.QueryServiceStatusEx(service.get(), SC_STATUS_PROCESS_INFO,
                                   reinterpret_cast<BYTE*>(&status), sizeof(status),
                                   &needed) == FALSE) {
    Fail("QueryServiceStatusEx", GetLastError());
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

// As Microsoft's samples wait: ask again after a tenth of the wait hint, within 1 to 10 s; give
// up when the checkpoint has not advanced for a whole wait hint, or, for a stop, after 30 s.
SERVICE_STATUS_PROCESS WaitWhile(ServiceManager& manager, const ScHandle& service, DWORD pending) {
  SERVICE_STATUS_PROCESS status = QueryStatus(manager, service);
  const ULONGLONG began = manager.GetTickCount64();
  ULONGLONG progressed = began;
  DWORD checkPoint = status.dwCheckPoint;
  while (status.dwCurrentState == pending) {
    manager.Sleep(std::clamp<DWORD>(status.dwWaitHint / 10, 1000, 10000));
    status = QueryStatus(manager, service);
    const ULONGLONG now = manager.GetTickCount64();
    if (status.dwCheckPoint > checkPoint) {
      checkPoint = status.dwCheckPoint;
      progressed = now;
    } else if (now - progressed > status.dwWaitHint) {
      break;
    }
    if (pending == SERVICE_STOP_PENDING && now - began > kStopTimeoutMs) {
      break;
    }
  }
  return status;
}

std::string Exit(const SERVICE_STATUS_PROCESS& status) {
  if (status.dwWin32ExitCode == ERROR_SERVICE_SPECIFIC_ERROR) {
    return "; it exited with its own code " + std::to_string(status.dwServiceSpecificExitCode) +
           ": its log and the Application event log say why";
  }
  if (status.dwWin32ExitCode != NO_ERROR) {
    return "; it exited with " + SystemMessage(status.dwWin32ExitCode);
  }
  return "";
}

// Until dismissed, deletes the service it was given: half a registration is none.
class Rollback {
 public:
  Rollback(ServiceManager& manager, const ScHandle& service)
      : mManager(manager), mService(service) {}
  ~Rollback() {
    if (!mDismissed) {
      const DWORD error = GetLastError();
      mManager.DeleteService(mService.get());
      SetLastError(error);
    }
  }
  Rollback(const Rollback&) = delete;
  Rollback& operator=(const Rollback&) = delete;
  Rollback(Rollback&&) = delete;
  Rollback& operator=(Rollback&&) = delete;

  void Dismiss() { mDismissed = true; }

 private:
  ServiceManager& mManager;
  const ScHandle& mService;
  bool mDismissed = false;
};

std::string SidText(PSID sid) {
  wchar_t* text = nullptr;
  if (ConvertSidToStringSidW(sid, &text) == FALSE) {
    return "an account";
  }
  const LocalMemory owned(text);
  return ToUtf8(text);
}

bool IsSid(PSID sid, WELL_KNOWN_SID_TYPE type) { return IsWellKnownSid(sid, type) != FALSE; }

// SYSTEM, Administrators and TrustedInstaller, the accounts that own Program Files.
bool TrustedToWrite(PSID sid) {
  if (IsSid(sid, WinLocalSystemSid) || IsSid(sid, WinBuiltinAdministratorsSid)) {
    return true;
  }
  // NT SERVICE\TrustedInstaller has no well-known type of its own.
  return SidText(sid) == "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";
}

constexpr ACCESS_MASK kWriteRights = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_DELETE_CHILD |
                                     DELETE | WRITE_DAC | WRITE_OWNER | GENERIC_WRITE |
                                     GENERIC_ALL | MAXIMUM_ALLOWED;

// The checks of every file the service reads at start, and of the folder each lies in, since who
// may add or delete there may put another file in its place.
void RefuseWritable(ServiceManager& manager, const std::filesystem::path& file,
                    const std::string& role, bool allowed, std::vector<std::string>& warnings) {
  for (const bool folder : {false, true}) {
    const std::filesystem::path path = folder ? file.parent_path() : file;
    const std::optional<std::string> why = WritableByOthers(manager, path);
    if (!why) {
      continue;
    }
    const std::string text = role + (folder ? "'s folder " : " ") + Narrow(path) + " " + *why +
                             ": whoever may write it can run code as LocalSystem";
    if (allowed) {
      warnings.push_back(text + " (--allow-writable-files)");
      continue;
    }
    throw ServiceError(text + "; keep it in a folder only SYSTEM and Administrators may write, " +
                       "such as one under Program Files (docs/windows.md)");
  }
}

// The hardening the service works without: the manager may refuse it (Wine answers some levels
// with ERROR_INVALID_LEVEL), and the install says so.
void Harden(ServiceManager& manager, const ScHandle& service, DWORD level, void* info,
            const std::string& what, std::vector<std::string>& warnings) {
  if (manager.ChangeServiceConfig2W(service.get(), level, info) == FALSE) {
    warnings.push_back("the service manager refused " + what + ": " +
                       SystemMessage(GetLastError()) + "; the service runs without it");
  }
}

std::optional<std::string> RegisterEventSource(ServiceManager& manager) {
  HKEY key = nullptr;
  const LSTATUS created =
      manager.RegCreateKeyExW(HKEY_LOCAL_MACHINE, kEventSourceKey, 0, nullptr,
                              REG_OPTION_NON_VOLATILE, KEY_SET_VALUE, nullptr, &key, nullptr);
  if (created != ERROR_SUCCESS) {
    return SystemMessage(static_cast<DWORD>(created));
  }
  const RegistryKey owned(manager, key);
  const DWORD types = EVENTLOG_ERROR_TYPE | EVENTLOG_WARNING_TYPE | EVENTLOG_INFORMATION_TYPE;
  const LSTATUS set = manager.RegSetValueExW(key, L"TypesSupported", 0, REG_DWORD,
                                             reinterpret_cast<const BYTE*>(&types), sizeof(types));
  if (set != ERROR_SUCCESS) {
    return SystemMessage(static_cast<DWORD>(set));
  }
  return std::nullopt;
}

// The --scenario FILE the service was installed with, read back from its command line.
std::optional<std::wstring> InstalledScenario(ServiceManager& manager, const ScHandle& service) {
  DWORD needed = 0;
  if (manager.QueryServiceConfigW(service.get(), nullptr, 0, &needed) != FALSE ||
      GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
    return std::nullopt;
  }
  // QUERY_SERVICE_CONFIGW's pointers point into the same buffer, after the structure.
  std::vector<QUERY_SERVICE_CONFIGW> buffer(needed / sizeof(QUERY_SERVICE_CONFIGW) + 1);
  if (manager.QueryServiceConfigW(service.get(), buffer.data(),
                                  static_cast<DWORD>(buffer.size() * sizeof(buffer[0])),
                                  &needed) == FALSE ||
      buffer[0].lpBinaryPathName == nullptr) {
    return std::nullopt;
  }
  const std::wstring command = buffer[0].lpBinaryPathName;
  constexpr std::wstring_view kOption = L" --scenario \"";
  const std::size_t at = command.find(kOption);
  if (at == std::wstring::npos) {
    return std::nullopt;
  }
  const std::size_t begin = at + kOption.size();
  const std::size_t end = command.find(L'"', begin);
  if (end == std::wstring::npos) {
    return std::nullopt;
  }
  return command.substr(begin, end - begin);
}

SERVICE_STATUS_PROCESS StopAndWait(ServiceManager& manager, const ScHandle& service) {
  SERVICE_STATUS ignored{};
  if (manager.ControlService(service.get(), SERVICE_CONTROL_STOP, &ignored) == FALSE &&
      GetLastError() != ERROR_SERVICE_NOT_ACTIVE) {
    Fail("ControlService(SERVICE_CONTROL_STOP)", GetLastError());
  }
  const SERVICE_STATUS_PROCESS status = WaitWhile(manager, service, SERVICE_STOP_PENDING);
  if (status.dwCurrentState != SERVICE_STOPPED) {
    throw ServiceError(std::string("the service did not stop: it is ") +
                       StateName(status.dwCurrentState));
  }
  return status;
}

}  // namespace

std::optional<std::string> WritableByOthers(ServiceManager& manager,
                                            const std::filesystem::path& path) {
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const DWORD error = manager.GetNamedSecurityInfoW(
      path.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
      nullptr, &dacl, nullptr, &descriptor);
  if (error != ERROR_SUCCESS) {
    Fail("GetNamedSecurityInfo(" + Narrow(path) + ")", error);
  }
  const SecurityDescriptor owned(manager, descriptor);
  if (dacl == nullptr) {
    return "has no DACL, which lets everyone write it";
  }
  ACL_SIZE_INFORMATION size{};
  if (GetAclInformation(dacl, &size, sizeof(size), AclSizeInformation) == FALSE) {
    Fail("GetAclInformation(" + Narrow(path) + ")", GetLastError());
  }
  // The owner may always change the DACL, unless an OWNER RIGHTS entry says what it may do.
  bool ownerRightsSaid = false;
  for (DWORD index = 0; index < size.AceCount; ++index) {
    void* entry = nullptr;
    if (GetAce(dacl, index, &entry) == FALSE) {
      Fail("GetAce(" + Narrow(path) + ")", GetLastError());
    }
    const auto* header = static_cast<const ACE_HEADER*>(entry);
    // Deny entries only take away; object entries do not occur on files.
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE && header->AceType != ACCESS_DENIED_ACE_TYPE) {
      continue;
    }
    auto* const allowed = static_cast<ACCESS_ALLOWED_ACE*>(entry);
    if (IsSid(&allowed->SidStart, WinCreatorOwnerRightsSid) &&
        (header->AceFlags & INHERIT_ONLY_ACE) == 0) {
      ownerRightsSaid = true;
    }
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) {
      continue;
    }
    if ((allowed->Mask & kWriteRights) == 0) {
      continue;
    }
    PSID const sid = &allowed->SidStart;
    if (TrustedToWrite(sid)) {
      continue;
    }
    // OWNER RIGHTS stands for the owner, checked below.
    if (IsSid(sid, WinCreatorOwnerRightsSid) && owner != nullptr && TrustedToWrite(owner)) {
      continue;
    }
    // CREATOR OWNER stands for whoever makes a child, given only to what is made there: its own
    // right to make one is the entry that counts.
    if (IsSid(sid, WinCreatorOwnerSid) && (header->AceFlags & INHERIT_ONLY_ACE) != 0) {
      continue;
    }
    return "may be written by " + SidText(sid) + ", not only by SYSTEM and Administrators";
  }
  if (owner != nullptr && !ownerRightsSaid && !TrustedToWrite(owner)) {
    return "is owned by " + SidText(owner) +
           ", who may change who writes it, not by SYSTEM or Administrators";
  }
  return std::nullopt;
}

std::filesystem::path DefaultLogFolder() {
  // The known folder, not %ProgramData%: a service's environment need not name it.
  wchar_t* folder = nullptr;
  const HRESULT found =
      SHGetKnownFolderPath(FOLDERID_ProgramData, KF_FLAG_DEFAULT, nullptr, &folder);
  const std::unique_ptr<wchar_t, decltype(&CoTaskMemFree)> owned(folder, CoTaskMemFree);
  if (FAILED(found)) {
    throw ServiceError("SHGetKnownFolderPath(FOLDERID_ProgramData): " +
                       SystemMessage(static_cast<DWORD>(found)));
  }
  return std::filesystem::path(folder) / L"Biometrics";
}

std::optional<std::string> MakeLogFolder(ServiceManager& manager,
                                         const std::filesystem::path& folder) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (ConvertStringSecurityDescriptorToSecurityDescriptorW(kLogFolderSddl, SDDL_REVISION_1,
                                                           &descriptor, nullptr) == FALSE) {
    return SystemMessage(GetLastError());
  }
  const LocalMemory owned(descriptor);
  SECURITY_ATTRIBUTES attributes{sizeof(attributes), descriptor, FALSE};
  if (manager.CreateDirectoryW(folder.c_str(), &attributes) != FALSE) {
    return std::nullopt;
  }
  if (GetLastError() != ERROR_ALREADY_EXISTS) {
    return SystemMessage(GetLastError());
  }
  // Made before, perhaps by someone else: it gets the service's DACL again.
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  PACL dacl = nullptr;
  GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted);
  std::wstring name = folder.wstring();
  const DWORD error = manager.SetNamedSecurityInfoW(
      name.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
      nullptr, nullptr, dacl, nullptr);
  if (error != ERROR_SUCCESS) {
    return SystemMessage(error);
  }
  return std::nullopt;
}

bool ReportServiceEvent(ServiceManager& manager, WORD type, DWORD eventId,
                        const std::wstring& text) {
  HANDLE source = manager.RegisterEventSourceW(nullptr, kServiceName);
  if (source == nullptr) {
    return false;
  }
  const wchar_t* strings[] = {text.c_str()};
  const BOOL reported =
      manager.ReportEventW(source, type, 0, eventId, nullptr, 1, 0, strings, nullptr);
  manager.DeregisterEventSource(source);
  return reported != FALSE;
}

InstallResult InstallService(ServiceManager& manager, const InstallRequest& request) {
  InstallResult result;
  RefuseWritable(manager, request.program, "the program", request.allowWritableFiles,
                 result.warnings);
  if (request.logConfig) {
    RefuseWritable(manager, *request.logConfig, "the logging configuration",
                   request.allowWritableFiles, result.warnings);
  }
  if (request.scenario) {
    RefuseWritable(manager, *request.scenario, "the scenario", request.allowWritableFiles,
                   result.warnings);
  }
  // The service starts in System32: every file is named by its full path.
  std::wstring command = Quoted(request.program.wstring());
  if (request.logConfig) {
    command += L" --log-config " + Quoted(request.logConfig->wstring());
  }
  if (request.scenario) {
    command += L" --scenario " + Quoted(request.scenario->wstring());
  }
  command += L" service";

  const ScHandle scm = OpenManager(manager, SC_MANAGER_CREATE_SERVICE);
  // No account named: LocalSystem, the only account the framework gives the sensor focus. The
  // rights are those of the calls below: restart actions need SERVICE_START.
  const ScHandle service(
      manager,
      manager.CreateServiceW(scm.get(), kServiceName, kDisplayName,
                             SERVICE_CHANGE_CONFIG | SERVICE_START | DELETE,
                             SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL,
                             command.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr));
  if (service.get() == nullptr) {
    const DWORD error = GetLastError();
    if (error == ERROR_SERVICE_EXISTS) {
      throw ServiceError("the service is installed already; 'biometrics service uninstall' first");
    }
    if (error == ERROR_ACCESS_DENIED) {
      throw ServiceError("the service manager refused: " + SystemMessage(error) +
                         "; run this from an elevated prompt (as an Administrator)");
    }
    Fail("CreateService", error);
  }
  Rollback rollback(manager, service);

  std::wstring descriptionText(kDescription);
  SERVICE_DESCRIPTIONW description{descriptionText.data()};
  if (manager.ChangeServiceConfig2W(service.get(), SERVICE_CONFIG_DESCRIPTION, &description) ==
      FALSE) {
    Fail("ChangeServiceConfig2(SERVICE_CONFIG_DESCRIPTION)", GetLastError());
  }
  // Restarted 5 s after a failure, twice; then after a minute; the count starts again each day.
  std::array<SC_ACTION, 3> actions{
      {{SC_ACTION_RESTART, 5000}, {SC_ACTION_RESTART, 5000}, {SC_ACTION_RESTART, 60000}}};
  SERVICE_FAILURE_ACTIONSW failure{24 * 60 * 60, nullptr, nullptr,
                                   static_cast<DWORD>(actions.size()), actions.data()};
  if (manager.ChangeServiceConfig2W(service.get(), SERVICE_CONFIG_FAILURE_ACTIONS, &failure) ==
      FALSE) {
    Fail("ChangeServiceConfig2(SERVICE_CONFIG_FAILURE_ACTIONS)", GetLastError());
  }
  rollback.Dismiss();

  // A failure that is no crash (SERVICE_STOPPED with an exit code) restarts it too.
  SERVICE_FAILURE_ACTIONS_FLAG flag{TRUE};
  Harden(manager, service, SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, &flag,
         "restarts after a failure that is not a crash (SERVICE_CONFIG_FAILURE_ACTIONS_FLAG)",
         result.warnings);
  std::wstring privileges(std::begin(kRequiredPrivileges), std::end(kRequiredPrivileges));
  SERVICE_REQUIRED_PRIVILEGES_INFOW required{privileges.data()};
  Harden(manager, service, SERVICE_CONFIG_REQUIRED_PRIVILEGES_INFO, &required,
         "the least privileges (SERVICE_CONFIG_REQUIRED_PRIVILEGES_INFO)", result.warnings);
  SERVICE_SID_INFO sid{SERVICE_SID_TYPE_UNRESTRICTED};
  Harden(manager, service, SERVICE_CONFIG_SERVICE_SID_INFO, &sid,
         "a SID of the service's own (SERVICE_CONFIG_SERVICE_SID_INFO)", result.warnings);

  if (const std::optional<std::string> why = RegisterEventSource(manager)) {
    result.warnings.push_back("the event source \"Biometrics\" could not be registered: " + *why +
                              "; start and stop failures reach the service's log only");
  }
  if (!request.logConfig) {
    try {
      const std::filesystem::path folder = DefaultLogFolder();
      if (const std::optional<std::string> why = MakeLogFolder(manager, folder)) {
        result.warnings.push_back("the log folder " + Narrow(folder) +
                                  " could not be made: " + *why + "; the service tries at start");
      }
    } catch (const ServiceError& error) {
      result.warnings.emplace_back(error.what());
    }
  }
  result.output = "installed the service \"Biometrics\": " + ToUtf8(command) + "\n";
  return result;
}

std::string StartService(ServiceManager& manager) {
  const ScHandle scm = OpenManager(manager, SC_MANAGER_CONNECT);
  const ScHandle service = OpenTheService(manager, scm, SERVICE_START | SERVICE_QUERY_STATUS);
  if (manager.StartServiceW(service.get(), 0, nullptr) == FALSE &&
      GetLastError() != ERROR_SERVICE_ALREADY_RUNNING) {
    Fail("StartService", GetLastError());
  }
  const SERVICE_STATUS_PROCESS status = WaitWhile(manager, service, SERVICE_START_PENDING);
  if (status.dwCurrentState != SERVICE_RUNNING) {
    throw ServiceError(std::string("the service did not start: it is ") +
                       StateName(status.dwCurrentState) + Exit(status));
  }
  return "the service is running (pid " + std::to_string(status.dwProcessId) + ")\n";
}

std::string StopService(ServiceManager& manager) {
  const ScHandle scm = OpenManager(manager, SC_MANAGER_CONNECT);
  const ScHandle service = OpenTheService(manager, scm, SERVICE_STOP | SERVICE_QUERY_STATUS);
  StopAndWait(manager, service);
  return "the service is stopped\n";
}

std::string UninstallService(ServiceManager& manager) {
  const ScHandle scm = OpenManager(manager, SC_MANAGER_CONNECT);
  const ScHandle service =
      OpenTheService(manager, scm, SERVICE_STOP | SERVICE_QUERY_STATUS | DELETE);
  if (QueryStatus(manager, service).dwCurrentState != SERVICE_STOPPED) {
    StopAndWait(manager, service);
  }
  if (manager.DeleteService(service.get()) == FALSE) {
    Fail("DeleteService", GetLastError());
  }
  std::string output = "uninstalled the service \"Biometrics\"\n";
  const LSTATUS removed = manager.RegDeleteKeyW(HKEY_LOCAL_MACHINE, kEventSourceKey);
  if (removed != ERROR_SUCCESS && removed != ERROR_FILE_NOT_FOUND) {
    output += "the event source \"Biometrics\" stays registered: " +
              SystemMessage(static_cast<DWORD>(removed)) + "\n";
  }
  return output;
}

std::string ServiceStatus(ServiceManager& manager) {
  const ScHandle scm = OpenManager(manager, SC_MANAGER_CONNECT);
  const ScHandle service =
      OpenTheService(manager, scm, SERVICE_QUERY_STATUS | SERVICE_QUERY_CONFIG);
  const SERVICE_STATUS_PROCESS status = QueryStatus(manager, service);
  std::string text = StateName(status.dwCurrentState);
  if (status.dwProcessId != 0) {
    text += " (pid " + std::to_string(status.dwProcessId) + ")";
  }
  // A failure, which the restart actions answer; a stop that was asked for has no exit code.
  if (status.dwCurrentState == SERVICE_STOPPED) {
    text += Exit(status);
  }
  if (const std::optional<std::wstring> scenario = InstalledScenario(manager, service)) {
    text += "; simulated machine: " + ToUtf8(*scenario);
  }
  return text + "\n";
}

bool StatusReporter::Report(DWORD state, DWORD exitCode, DWORD specificCode, DWORD waitHint) {
  const std::lock_guard<std::mutex> lock(mMutex);
  if (mStopped) {
    return false;
  }
  SERVICE_STATUS status{};
  status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  status.dwCurrentState = state;
  status.dwControlsAccepted =
      state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : 0;
  status.dwWin32ExitCode = exitCode;
  status.dwServiceSpecificExitCode = exitCode == ERROR_SERVICE_SPECIFIC_ERROR ? specificCode : 0;
  const bool pending = state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING;
  status.dwCheckPoint = pending ? ++mCheckPoint : 0;
  status.dwWaitHint = pending ? waitHint : 0;
  mStopped = state == SERVICE_STOPPED;
  mManager.SetServiceStatus(mHandle, &status);
  return true;
}

StopWatch::StopWatch(StatusReporter& reporter, Timing timing, std::function<void()> overdue,
                     std::function<void()> end)
    : mReporter(reporter),
      mTiming(timing),
      mOverdue(std::move(overdue)),
      mEnd(std::move(end)),
      mThread([this] { Watch(); }) {}

StopWatch::~StopWatch() {
  Finished();
  mThread.join();
}

void StopWatch::Finished() {
  {
    const std::lock_guard<std::mutex> lock(mMutex);
    mFinished = true;
  }
  mChanged.notify_all();
}

void StopWatch::Watch() {
  const auto deadline = std::chrono::steady_clock::now() + mTiming.bound;
  std::unique_lock<std::mutex> lock(mMutex);
  while (!mFinished) {
    const auto next = (std::min)(deadline, std::chrono::steady_clock::now() + mTiming.interval);
    if (mChanged.wait_until(lock, next, [this] { return mFinished; })) {
      return;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      lock.unlock();
      mOverdue();
      mReporter.Report(SERVICE_STOPPED);
      mEnd();
      return;
    }
    mReporter.Report(SERVICE_STOP_PENDING, NO_ERROR, 0, mTiming.waitHint);
  }
}

}  // namespace Biometrics::Cli
