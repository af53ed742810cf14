#include "StrictServiceManager.h"

#include "platform/Utf8.h"

#include <sddl.h>

#include <cstring>

namespace Biometrics::testing {
namespace {

// What a standard user may do with the manager and with a service of default security (the
// "Service Security and Access Rights" page).
constexpr DWORD kUserManagerRights = SC_MANAGER_CONNECT | SC_MANAGER_ENUMERATE_SERVICE |
                                     SC_MANAGER_QUERY_LOCK_STATUS | STANDARD_RIGHTS_READ;
constexpr DWORD kUserServiceRights = SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS |
                                     SERVICE_INTERROGATE | SERVICE_ENUMERATE_DEPENDENTS |
                                     SERVICE_USER_DEFINED_CONTROL | READ_CONTROL;
const std::set<std::wstring> kPrivilegeNames{
    L"SeTcbPrivilege",          L"SeImpersonatePrivilege",
    L"SeChangeNotifyPrivilege", L"SeDebugPrivilege",
    L"SeAuditPrivilege",        L"SeCreateGlobalPrivilege",
    L"SeSecurityPrivilege",     L"SeBackupPrivilege",
    L"SeRestorePrivilege",      L"SeAssignPrimaryTokenPrivilege",
    L"SeIncreaseQuotaPrivilege"};

std::string Narrow(const std::wstring& text) { return ToUtf8(text); }

}  // namespace

std::uintptr_t StrictServiceManager::Add(Kind kind, DWORD access, std::wstring name) {
  const std::uintptr_t id = mNext;
  mNext += 0x10;
  mHandles.emplace(id, Handle{kind, access, std::move(name)});
  return id;
}

BOOL StrictServiceManager::Refuse(const std::string& why, DWORD error) {
  refusals.push_back(why);
  ::SetLastError(error);
  return FALSE;
}

const StrictServiceManager::Handle* StrictServiceManager::Check(const void* handle, Kind kind,
                                                                DWORD right, const char* call) {
  const auto found = mHandles.find(reinterpret_cast<std::uintptr_t>(handle));
  if (found == mHandles.end() || found->second.kind != kind) {
    Refuse(std::string(call) + ": not a handle of the right kind", ERROR_INVALID_HANDLE);
    return nullptr;
  }
  if ((found->second.access & right) != right) {
    Refuse(
        std::string(call) + ": the handle lacks the access right 0x" +
            [&] {
              char text[16];
              std::snprintf(text, sizeof(text), "%lX", right & ~found->second.access);
              return std::string(text);
            }(),
        ERROR_ACCESS_DENIED);
    return nullptr;
  }
  return &found->second;
}

std::vector<std::string> StrictServiceManager::Unreleased() const {
  std::vector<std::string> lines;
  for (const auto& [id, handle] : mHandles) {
    switch (handle.kind) {
      case Kind::Manager:
        lines.emplace_back("a service manager handle");
        break;
      case Kind::Service:
        lines.emplace_back("a service handle");
        break;
      case Kind::Key:
        lines.push_back("the registry key " + Narrow(handle.name));
        break;
      case Kind::EventSource:
        lines.emplace_back("an event source handle");
        break;
    }
  }
  for (std::size_t index = 0; index < mDescriptors.size(); ++index) {
    lines.emplace_back("a security descriptor");
  }
  return lines;
}

SC_HANDLE StrictServiceManager::OpenSCManagerW(const wchar_t* lpMachineName,
                                               const wchar_t* lpDatabaseName,
                                               DWORD dwDesiredAccess) {
  if (lpMachineName != nullptr || lpDatabaseName != nullptr) {
    Refuse("OpenSCManagerW: only this machine's active database", ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if (!administrator && (dwDesiredAccess & ~kUserManagerRights) != 0) {
    Refuse("OpenSCManagerW: a standard user asked for more than it has", ERROR_ACCESS_DENIED);
    return nullptr;
  }
  // SC_MANAGER_CONNECT comes with every handle of the manager.
  return reinterpret_cast<SC_HANDLE>(Add(Kind::Manager, dwDesiredAccess | SC_MANAGER_CONNECT));
}

SC_HANDLE StrictServiceManager::OpenServiceW(SC_HANDLE hSCManager, const wchar_t* lpServiceName,
                                             DWORD dwDesiredAccess) {
  if (Check(hSCManager, Kind::Manager, SC_MANAGER_CONNECT, "OpenServiceW") == nullptr) {
    return nullptr;
  }
  if (!service || service->name != lpServiceName) {
    Refuse("OpenServiceW: no such service", ERROR_SERVICE_DOES_NOT_EXIST);
    return nullptr;
  }
  if (!administrator && (dwDesiredAccess & ~kUserServiceRights) != 0) {
    Refuse(
        "OpenServiceW: a standard user asked for more than the service's default security "
        "grants",
        ERROR_ACCESS_DENIED);
    return nullptr;
  }
  return reinterpret_cast<SC_HANDLE>(Add(Kind::Service, dwDesiredAccess));
}

SC_HANDLE StrictServiceManager::CreateServiceW(
    SC_HANDLE hSCManager, const wchar_t* lpServiceName, const wchar_t* /*lpDisplayName*/,
    DWORD dwDesiredAccess, DWORD dwServiceType, DWORD dwStartType, DWORD /*dwErrorControl*/,
    const wchar_t* lpBinaryPathName, const wchar_t* /*lpLoadOrderGroup*/, DWORD* /*lpdwTagId*/,
    const wchar_t* /*lpDependencies*/, const wchar_t* lpServiceStartName,
    const wchar_t* /*lpPassword*/) {
  if (Check(hSCManager, Kind::Manager, SC_MANAGER_CREATE_SERVICE, "CreateServiceW") == nullptr) {
    return nullptr;
  }
  if (service) {
    Refuse("CreateServiceW: the service exists",
           service->markedForDeletion ? ERROR_SERVICE_MARKED_FOR_DELETE : ERROR_SERVICE_EXISTS);
    return nullptr;
  }
  if (dwServiceType != SERVICE_WIN32_OWN_PROCESS || lpBinaryPathName == nullptr) {
    Refuse("CreateServiceW: not a service of its own process", ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  Service created;
  created.name = lpServiceName;
  created.command = lpBinaryPathName;
  created.startType = dwStartType;
  created.account = lpServiceStartName != nullptr ? lpServiceStartName : L"";
  created.status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  created.status.dwCurrentState = SERVICE_STOPPED;
  service = created;
  return reinterpret_cast<SC_HANDLE>(Add(Kind::Service, dwDesiredAccess));
}

void StrictServiceManager::CloseService(std::uintptr_t id) {
  mHandles.erase(id);
  // A service marked for deletion goes once its last handle is closed.
  if (service && service->markedForDeletion) {
    for (const auto& [other, handle] : mHandles) {
      if (handle.kind == Kind::Service) {
        return;
      }
    }
    service.reset();
  }
}

BOOL StrictServiceManager::CloseServiceHandle(SC_HANDLE hSCObject) {
  const auto found = mHandles.find(reinterpret_cast<std::uintptr_t>(hSCObject));
  if (found == mHandles.end() ||
      (found->second.kind != Kind::Manager && found->second.kind != Kind::Service)) {
    return Refuse("CloseServiceHandle: not an open handle", ERROR_INVALID_HANDLE);
  }
  CloseService(found->first);
  return TRUE;
}

BOOL StrictServiceManager::ChangeServiceConfig2W(SC_HANDLE hService, DWORD dwInfoLevel,
                                                 void* lpInfo) {
  const Handle* handle =
      Check(hService, Kind::Service, SERVICE_CHANGE_CONFIG, "ChangeServiceConfig2W");
  if (handle == nullptr) {
    return FALSE;
  }
  const auto failing = failingLevels.find(dwInfoLevel);
  if (failing != failingLevels.end()) {
    return Refuse("ChangeServiceConfig2W: level " + std::to_string(dwInfoLevel) + " fails",
                  failing->second);
  }
  switch (dwInfoLevel) {
    case SERVICE_CONFIG_DESCRIPTION: {
      const auto* info = static_cast<const SERVICE_DESCRIPTIONW*>(lpInfo);
      service->description = info->lpDescription != nullptr ? info->lpDescription : L"";
      return TRUE;
    }
    case SERVICE_CONFIG_FAILURE_ACTIONS: {
      const auto* info = static_cast<const SERVICE_FAILURE_ACTIONSW*>(lpInfo);
      std::vector<SC_ACTION> actions(info->lpsaActions, info->lpsaActions + info->cActions);
      for (const SC_ACTION& action : actions) {
        // "If the service controller handles the SC_ACTION_RESTART action, hService must have
        // the SERVICE_START access right."
        if (action.Type == SC_ACTION_RESTART && (handle->access & SERVICE_START) == 0) {
          return Refuse("ChangeServiceConfig2W: restart actions without SERVICE_START",
                        ERROR_ACCESS_DENIED);
        }
      }
      service->failureActions = actions;
      service->resetPeriod = info->dwResetPeriod;
      return TRUE;
    }
    case SERVICE_CONFIG_FAILURE_ACTIONS_FLAG:
      service->failureActionsOnNonCrash = static_cast<const SERVICE_FAILURE_ACTIONS_FLAG*>(lpInfo)
                                              ->fFailureActionsOnNonCrashFailures != FALSE;
      return TRUE;
    case SERVICE_CONFIG_REQUIRED_PRIVILEGES_INFO: {
      const wchar_t* names =
          static_cast<const SERVICE_REQUIRED_PRIVILEGES_INFOW*>(lpInfo)->pmszRequiredPrivileges;
      std::vector<std::wstring> privileges;
      // A multi-string: names, each ended by a null, and an empty one at the end.
      for (const wchar_t* name = names; *name != L'\0'; name += std::wcslen(name) + 1) {
        if (kPrivilegeNames.count(name) == 0) {
          return Refuse("ChangeServiceConfig2W: no privilege " + Narrow(name),
                        ERROR_INVALID_PARAMETER);
        }
        privileges.emplace_back(name);
      }
      service->requiredPrivileges = privileges;
      return TRUE;
    }
    case SERVICE_CONFIG_SERVICE_SID_INFO: {
      const DWORD type = static_cast<const SERVICE_SID_INFO*>(lpInfo)->dwServiceSidType;
      if (type != SERVICE_SID_TYPE_NONE && type != SERVICE_SID_TYPE_UNRESTRICTED &&
          type != SERVICE_SID_TYPE_RESTRICTED) {
        return Refuse("ChangeServiceConfig2W: no such SID type", ERROR_INVALID_PARAMETER);
      }
      service->sidType = type;
      return TRUE;
    }
    default:
      return Refuse("ChangeServiceConfig2W: a level it does not know", ERROR_INVALID_LEVEL);
  }
}

BOOL StrictServiceManager::QueryServiceConfigW(SC_HANDLE hService,
                                               QUERY_SERVICE_CONFIGW* lpServiceConfig,
                                               DWORD cbBufSize, DWORD* pcbBytesNeeded) {
  if (Check(hService, Kind::Service, SERVICE_QUERY_CONFIG, "QueryServiceConfigW") == nullptr) {
    return FALSE;
  }
  // The structure, then its strings in the same buffer; the reference page allows 8 KiB.
  const std::size_t strings =
      (service->command.size() + 1 + service->account.size() + 1 + 1) * sizeof(wchar_t);
  const auto needed = static_cast<DWORD>(sizeof(QUERY_SERVICE_CONFIGW) + strings);
  *pcbBytesNeeded = needed;
  if (lpServiceConfig == nullptr || cbBufSize < needed) {
    return Refuse("QueryServiceConfigW: buffer too small", ERROR_INSUFFICIENT_BUFFER);
  }
  *lpServiceConfig = QUERY_SERVICE_CONFIGW{};
  auto* text = reinterpret_cast<wchar_t*>(lpServiceConfig + 1);
  const auto put = [&text](const std::wstring& value) {
    wchar_t* const start = text;
    std::wmemcpy(text, value.c_str(), value.size() + 1);
    text += value.size() + 1;
    return start;
  };
  lpServiceConfig->dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  lpServiceConfig->dwStartType = service->startType;
  lpServiceConfig->lpBinaryPathName = put(service->command);
  lpServiceConfig->lpServiceStartName = put(service->account);
  lpServiceConfig->lpDependencies = put(L"");
  return TRUE;
}

BOOL StrictServiceManager::QueryServiceStatusEx(SC_HANDLE hService, SC_STATUS_TYPE InfoLevel,
                                                BYTE* lpBuffer, DWORD cbBufSize,
                                                DWORD* pcbBytesNeeded) {
  if (Check(hService, Kind::Service, SERVICE_QUERY_STATUS, "QueryServiceStatusEx") == nullptr) {
    return FALSE;
  }
  if (InfoLevel != SC_STATUS_PROCESS_INFO) {
    return Refuse("QueryServiceStatusEx: a level it does not know", ERROR_INVALID_LEVEL);
  }
  *pcbBytesNeeded = sizeof(SERVICE_STATUS_PROCESS);
  if (cbBufSize < sizeof(SERVICE_STATUS_PROCESS)) {
    return Refuse("QueryServiceStatusEx: buffer too small", ERROR_INSUFFICIENT_BUFFER);
  }
  SERVICE_STATUS_PROCESS& status = service->status;
  if (!upcoming.empty()) {
    status = upcoming.front();
    upcoming.pop_front();
  } else if (settles && status.dwCurrentState == SERVICE_START_PENDING) {
    status.dwCurrentState = SERVICE_RUNNING;
    status.dwProcessId = 4242;
    status.dwCheckPoint = 0;
    status.dwWaitHint = 0;
  } else if (settles && status.dwCurrentState == SERVICE_STOP_PENDING) {
    status.dwCurrentState = SERVICE_STOPPED;
    status.dwProcessId = 0;
    status.dwCheckPoint = 0;
    status.dwWaitHint = 0;
  }
  std::memcpy(lpBuffer, &status, sizeof(status));
  return TRUE;
}

BOOL StrictServiceManager::StartServiceW(SC_HANDLE hService, DWORD /*dwNumServiceArgs*/,
                                         const wchar_t** /*lpServiceArgVectors*/) {
  if (Check(hService, Kind::Service, SERVICE_START, "StartServiceW") == nullptr) {
    return FALSE;
  }
  if (service->markedForDeletion) {
    return Refuse("StartServiceW: marked for deletion", ERROR_SERVICE_MARKED_FOR_DELETE);
  }
  if (service->status.dwCurrentState != SERVICE_STOPPED) {
    return Refuse("StartServiceW: it runs", ERROR_SERVICE_ALREADY_RUNNING);
  }
  service->status.dwCurrentState = SERVICE_START_PENDING;
  service->status.dwCheckPoint = 0;
  service->status.dwWaitHint = 2000;
  service->status.dwProcessId = 4242;
  return TRUE;
}

BOOL StrictServiceManager::ControlService(SC_HANDLE hService, DWORD dwControl,
                                          SERVICE_STATUS* lpServiceStatus) {
  DWORD right = 0;
  switch (dwControl) {
    case SERVICE_CONTROL_STOP:
      right = SERVICE_STOP;
      break;
    case SERVICE_CONTROL_INTERROGATE:
      right = SERVICE_INTERROGATE;
      break;
    default:
      return Refuse("ControlService: a control the service does not accept",
                    ERROR_INVALID_SERVICE_CONTROL);
  }
  if (Check(hService, Kind::Service, right, "ControlService") == nullptr) {
    return FALSE;
  }
  SERVICE_STATUS_PROCESS& status = service->status;
  if (status.dwCurrentState == SERVICE_STOPPED) {
    return Refuse("ControlService: not running", ERROR_SERVICE_NOT_ACTIVE);
  }
  if (dwControl == SERVICE_CONTROL_STOP) {
    status.dwCurrentState = SERVICE_STOP_PENDING;
    status.dwCheckPoint = 1;
    status.dwWaitHint = 6000;
  }
  std::memcpy(lpServiceStatus, &status, sizeof(*lpServiceStatus));
  return TRUE;
}

BOOL StrictServiceManager::DeleteService(SC_HANDLE hService) {
  if (Check(hService, Kind::Service, DELETE, "DeleteService") == nullptr) {
    return FALSE;
  }
  if (service->markedForDeletion) {
    return Refuse("DeleteService: marked already", ERROR_SERVICE_MARKED_FOR_DELETE);
  }
  service->markedForDeletion = true;
  return TRUE;
}

SERVICE_STATUS_HANDLE StrictServiceManager::RegisterServiceCtrlHandlerExW(
    const wchar_t* /*lpServiceName*/, LPHANDLER_FUNCTION_EX /*lpHandlerProc*/,
    void* /*lpContext*/) {
  // Not closed by anyone: the status handle lives as long as the service.
  return reinterpret_cast<SERVICE_STATUS_HANDLE>(std::uintptr_t{0x42});
}

BOOL StrictServiceManager::SetServiceStatus(SERVICE_STATUS_HANDLE hServiceStatus,
                                            SERVICE_STATUS* lpServiceStatus) {
  if (reinterpret_cast<std::uintptr_t>(hServiceStatus) != 0x42) {
    return Refuse("SetServiceStatus: not the status handle", ERROR_INVALID_HANDLE);
  }
  {
    const std::lock_guard<std::mutex> lock(mReportsMutex);
    reports.push_back(*lpServiceStatus);
  }
  mReported.notify_all();
  return TRUE;
}

bool StrictServiceManager::WaitForReports(std::size_t count, std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(mReportsMutex);
  return mReported.wait_for(lock, limit, [&] { return reports.size() >= count; });
}

LSTATUS StrictServiceManager::RegCreateKeyExW(HKEY hKey, const wchar_t* lpSubKey,
                                              DWORD /*Reserved*/, wchar_t* /*lpClass*/,
                                              DWORD /*dwOptions*/, REGSAM samDesired,
                                              LPSECURITY_ATTRIBUTES /*lpSecurityAttributes*/,
                                              HKEY* phkResult, DWORD* lpdwDisposition) {
  if (hKey != HKEY_LOCAL_MACHINE) {
    Refuse("RegCreateKeyExW: only HKLM here", ERROR_INVALID_PARAMETER);
    return ERROR_INVALID_PARAMETER;
  }
  if (!administrator) {
    Refuse("RegCreateKeyExW: a standard user may not write HKLM", ERROR_ACCESS_DENIED);
    return ERROR_ACCESS_DENIED;
  }
  const bool created = registry.count(lpSubKey) == 0;
  registry[lpSubKey];
  if (lpdwDisposition != nullptr) {
    *lpdwDisposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
  }
  *phkResult = reinterpret_cast<HKEY>(Add(Kind::Key, samDesired, lpSubKey));
  return ERROR_SUCCESS;
}

LSTATUS StrictServiceManager::RegSetValueExW(HKEY hKey, const wchar_t* lpValueName,
                                             DWORD /*Reserved*/, DWORD dwType, const BYTE* lpData,
                                             DWORD cbData) {
  const Handle* handle = Check(hKey, Kind::Key, KEY_SET_VALUE, "RegSetValueExW");
  if (handle == nullptr) {
    return static_cast<LSTATUS>(GetLastError());
  }
  if (dwType != REG_DWORD || cbData != sizeof(DWORD)) {
    Refuse("RegSetValueExW: only DWORD values here", ERROR_INVALID_PARAMETER);
    return ERROR_INVALID_PARAMETER;
  }
  DWORD value = 0;
  std::memcpy(&value, lpData, sizeof(value));
  registry[handle->name][lpValueName] = value;
  return ERROR_SUCCESS;
}

LSTATUS StrictServiceManager::RegCloseKey(HKEY hKey) {
  const auto found = mHandles.find(reinterpret_cast<std::uintptr_t>(hKey));
  if (found == mHandles.end() || found->second.kind != Kind::Key) {
    Refuse("RegCloseKey: not an open key", ERROR_INVALID_HANDLE);
    return ERROR_INVALID_HANDLE;
  }
  mHandles.erase(found);
  return ERROR_SUCCESS;
}

LSTATUS StrictServiceManager::RegDeleteKeyW(HKEY hKey, const wchar_t* lpSubKey) {
  if (hKey != HKEY_LOCAL_MACHINE || !administrator) {
    Refuse("RegDeleteKeyW: only an administrator, in HKLM", ERROR_ACCESS_DENIED);
    return ERROR_ACCESS_DENIED;
  }
  if (registry.erase(lpSubKey) == 0) {
    return ERROR_FILE_NOT_FOUND;
  }
  return ERROR_SUCCESS;
}

HANDLE StrictServiceManager::RegisterEventSourceW(const wchar_t* lpUNCServerName,
                                                  const wchar_t* /*lpSourceName*/) {
  if (lpUNCServerName != nullptr) {
    Refuse("RegisterEventSourceW: only this machine", ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return reinterpret_cast<HANDLE>(Add(Kind::EventSource, 0));
}

BOOL StrictServiceManager::ReportEventW(HANDLE hEventLog, WORD /*wType*/, WORD /*wCategory*/,
                                        DWORD /*dwEventID*/, PSID /*lpUserSid*/, WORD wNumStrings,
                                        DWORD /*dwDataSize*/, const wchar_t** lpStrings,
                                        void* /*lpRawData*/) {
  if (Check(hEventLog, Kind::EventSource, 0, "ReportEventW") == nullptr) {
    return FALSE;
  }
  for (WORD index = 0; index < wNumStrings; ++index) {
    events.emplace_back(lpStrings[index]);
  }
  return TRUE;
}

BOOL StrictServiceManager::DeregisterEventSource(HANDLE hEventLog) {
  const auto found = mHandles.find(reinterpret_cast<std::uintptr_t>(hEventLog));
  if (found == mHandles.end() || found->second.kind != Kind::EventSource) {
    return Refuse("DeregisterEventSource: not an event source", ERROR_INVALID_HANDLE);
  }
  mHandles.erase(found);
  return TRUE;
}

DWORD StrictServiceManager::GetNamedSecurityInfoW(const wchar_t* pObjectName,
                                                  SE_OBJECT_TYPE ObjectType,
                                                  SECURITY_INFORMATION SecurityInfo,
                                                  PSID* ppsidOwner, PSID* /*ppsidGroup*/,
                                                  PACL* ppDacl, PACL* /*ppSacl*/,
                                                  PSECURITY_DESCRIPTOR* ppSecurityDescriptor) {
  if (ObjectType != SE_FILE_OBJECT || (SecurityInfo & DACL_SECURITY_INFORMATION) == 0 ||
      ppSecurityDescriptor == nullptr ||
      ((SecurityInfo & OWNER_SECURITY_INFORMATION) != 0 && ppsidOwner == nullptr)) {
    Refuse("GetNamedSecurityInfoW: a file's DACL (and owner), and its descriptor to free",
           ERROR_INVALID_PARAMETER);
    return ERROR_INVALID_PARAMETER;
  }
  const auto found = dacls.find(pObjectName);
  if (found == dacls.end()) {
    Refuse("GetNamedSecurityInfoW: no file " + Narrow(pObjectName), ERROR_FILE_NOT_FOUND);
    return ERROR_FILE_NOT_FOUND;
  }
  // A NULL DACL, which Wine's SDDL reader does not make: a descriptor without one.
  const bool noDacl = found->second.find(L"D:NO_ACCESS_CONTROL") != std::wstring::npos;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (ConvertStringSecurityDescriptorToSecurityDescriptorW(noDacl ? L"O:BA" : found->second.c_str(),
                                                           SDDL_REVISION_1, &descriptor,
                                                           nullptr) == FALSE) {
    return GetLastError();
  }
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  PACL dacl = nullptr;
  GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted);
  mDescriptors.insert(descriptor);
  if ((SecurityInfo & OWNER_SECURITY_INFORMATION) != 0) {
    PSID owner = nullptr;
    GetSecurityDescriptorOwner(descriptor, &owner, &defaulted);
    *ppsidOwner = owner;
  }
  *ppDacl = present != FALSE && !noDacl ? dacl : nullptr;
  *ppSecurityDescriptor = descriptor;
  return ERROR_SUCCESS;
}

HLOCAL StrictServiceManager::LocalFree(HLOCAL hMem) {
  if (mDescriptors.erase(hMem) == 0) {
    refusals.emplace_back("LocalFree: not a descriptor this manager gave");
    return hMem;
  }
  return ::LocalFree(hMem);
}

namespace {

std::wstring DaclText(PSECURITY_DESCRIPTOR descriptor) {
  wchar_t* text = nullptr;
  if (ConvertSecurityDescriptorToStringSecurityDescriptorW(
          descriptor, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text, nullptr) == FALSE) {
    return L"?";
  }
  std::wstring result(text);
  ::LocalFree(text);
  return result;
}

}  // namespace

BOOL StrictServiceManager::CreateDirectoryW(const wchar_t* lpPathName,
                                            SECURITY_ATTRIBUTES* lpSecurityAttributes) {
  if (existingFolders.count(lpPathName) != 0 || madeFolders.count(lpPathName) != 0) {
    return Refuse("CreateDirectoryW: it exists", ERROR_ALREADY_EXISTS);
  }
  madeFolders[lpPathName] = lpSecurityAttributes != nullptr
                                ? DaclText(lpSecurityAttributes->lpSecurityDescriptor)
                                : L"(inherited)";
  return TRUE;
}

DWORD StrictServiceManager::SetNamedSecurityInfoW(wchar_t* pObjectName, SE_OBJECT_TYPE ObjectType,
                                                  SECURITY_INFORMATION SecurityInfo,
                                                  PSID /*psidOwner*/, PSID /*psidGroup*/,
                                                  PACL pDacl, PACL /*pSacl*/) {
  if (ObjectType != SE_FILE_OBJECT || (SecurityInfo & DACL_SECURITY_INFORMATION) == 0) {
    Refuse("SetNamedSecurityInfoW: a file's DACL", ERROR_INVALID_PARAMETER);
    return ERROR_INVALID_PARAMETER;
  }
  SECURITY_DESCRIPTOR descriptor{};
  InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION);
  SetSecurityDescriptorDacl(&descriptor, TRUE, pDacl, FALSE);
  if ((SecurityInfo & PROTECTED_DACL_SECURITY_INFORMATION) != 0) {
    SetSecurityDescriptorControl(&descriptor, SE_DACL_PROTECTED, SE_DACL_PROTECTED);
  }
  securedFolders[pObjectName] = DaclText(&descriptor);
  return ERROR_SUCCESS;
}

void StrictServiceManager::Sleep(DWORD dwMilliseconds) {
  sleeps.push_back(dwMilliseconds);
  mClock += dwMilliseconds;
}

}  // namespace Biometrics::testing
