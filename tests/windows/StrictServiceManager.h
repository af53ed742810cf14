// A service manager as strict as its reference pages, where Wine's is kind: each call checks the
// access right its handle was opened with (ChangeServiceConfig2W's restart actions need
// SERVICE_START, QueryServiceStatusEx SERVICE_QUERY_STATUS, DeleteService DELETE, ...), a
// standard user gets only a service's default rights, levels can be refused, files carry the
// DACLs a test gives them, and every handle, key, event source and security descriptor it hands
// out is in a ledger until released. Time passes only when the caller sleeps.
#pragma once

#include "ServiceManager.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace Biometrics::testing {

class StrictServiceManager final : public Cli::ServiceManager {
 public:
  // The one service this manager can hold, as registered.
  struct Service {
    std::wstring name;
    std::wstring command;
    DWORD startType = 0;
    std::wstring account;  // empty: LocalSystem
    std::optional<std::wstring> description;
    std::vector<SC_ACTION> failureActions;
    DWORD resetPeriod = 0;
    std::optional<bool> failureActionsOnNonCrash;
    std::optional<std::vector<std::wstring>> requiredPrivileges;
    std::optional<DWORD> sidType;
    SERVICE_STATUS_PROCESS status{};
    bool markedForDeletion = false;
  };

  // --- what the test sets ---
  bool administrator = true;  // else a standard user: the default rights of a service only
  std::map<DWORD, DWORD> failingLevels;  // ChangeServiceConfig2W level -> its error
  // Files and folders by path: their DACL as SDDL (D:NO_ACCESS_CONTROL for none). A path not
  // listed is not found.
  std::map<std::wstring, std::wstring> dacls;
  std::set<std::wstring> existingFolders;
  // The states the service goes through, one per status query after a start or a stop; once
  // they are used up a pending state settles (running after a start, stopped after a stop)
  // unless `settles` is false.
  std::deque<SERVICE_STATUS_PROCESS> upcoming;
  bool settles = true;

  // --- what the test reads ---
  std::optional<Service> service;
  std::vector<DWORD> sleeps;
  std::vector<std::string> refusals;  // each call refused, and why, for a failing test to show
  std::map<std::wstring, std::map<std::wstring, DWORD>> registry;  // HKLM key -> DWORD values
  std::vector<std::wstring> events;
  // The service's reports, which may come from any of its threads: read them once they are all
  // in, or through WaitForReports.
  std::vector<SERVICE_STATUS> reports;
  // Waits until `count` reports have come, for at most `limit`; false if they have not.
  bool WaitForReports(std::size_t count, std::chrono::milliseconds limit);
  std::map<std::wstring, std::wstring> madeFolders;  // path -> its DACL as SDDL
  std::map<std::wstring, std::wstring> securedFolders;

  // What was obtained and not yet released, one line each; empty when everything was.
  [[nodiscard]] std::vector<std::string> Unreleased() const;

  SC_HANDLE OpenSCManagerW(const wchar_t* lpMachineName, const wchar_t* lpDatabaseName,
                           DWORD dwDesiredAccess) override;
  SC_HANDLE OpenServiceW(SC_HANDLE hSCManager, const wchar_t* lpServiceName,
                         DWORD dwDesiredAccess) override;
  SC_HANDLE CreateServiceW(SC_HANDLE hSCManager, const wchar_t* lpServiceName,
                           const wchar_t* lpDisplayName, DWORD dwDesiredAccess, DWORD dwServiceType,
                           DWORD dwStartType, DWORD dwErrorControl, const wchar_t* lpBinaryPathName,
                           const wchar_t* lpLoadOrderGroup, DWORD* lpdwTagId,
                           const wchar_t* lpDependencies, const wchar_t* lpServiceStartName,
                           const wchar_t* lpPassword) override;
  BOOL CloseServiceHandle(SC_HANDLE hSCObject) override;
  BOOL ChangeServiceConfig2W(SC_HANDLE hService, DWORD dwInfoLevel, void* lpInfo) override;
  BOOL QueryServiceConfigW(SC_HANDLE hService, QUERY_SERVICE_CONFIGW* lpServiceConfig,
                           DWORD cbBufSize, DWORD* pcbBytesNeeded) override;
  BOOL QueryServiceStatusEx(SC_HANDLE hService, SC_STATUS_TYPE InfoLevel, BYTE* lpBuffer,
                            DWORD cbBufSize, DWORD* pcbBytesNeeded) override;
  BOOL StartServiceW(SC_HANDLE hService, DWORD dwNumServiceArgs,
                     const wchar_t** lpServiceArgVectors) override;
  BOOL ControlService(SC_HANDLE hService, DWORD dwControl,
                      SERVICE_STATUS* lpServiceStatus) override;
  BOOL DeleteService(SC_HANDLE hService) override;

  SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerExW(const wchar_t* lpServiceName,
                                                      LPHANDLER_FUNCTION_EX lpHandlerProc,
                                                      void* lpContext) override;
  BOOL SetServiceStatus(SERVICE_STATUS_HANDLE hServiceStatus,
                        SERVICE_STATUS* lpServiceStatus) override;

  LSTATUS RegCreateKeyExW(HKEY hKey, const wchar_t* lpSubKey, DWORD Reserved, wchar_t* lpClass,
                          DWORD dwOptions, REGSAM samDesired,
                          LPSECURITY_ATTRIBUTES lpSecurityAttributes, HKEY* phkResult,
                          DWORD* lpdwDisposition) override;
  LSTATUS RegSetValueExW(HKEY hKey, const wchar_t* lpValueName, DWORD Reserved, DWORD dwType,
                         const BYTE* lpData, DWORD cbData) override;
  LSTATUS RegCloseKey(HKEY hKey) override;
  LSTATUS RegDeleteKeyW(HKEY hKey, const wchar_t* lpSubKey) override;
  HANDLE RegisterEventSourceW(const wchar_t* lpUNCServerName, const wchar_t* lpSourceName) override;
  BOOL ReportEventW(HANDLE hEventLog, WORD wType, WORD wCategory, DWORD dwEventID, PSID lpUserSid,
                    WORD wNumStrings, DWORD dwDataSize, const wchar_t** lpStrings,
                    void* lpRawData) override;
  BOOL DeregisterEventSource(HANDLE hEventLog) override;

  DWORD GetNamedSecurityInfoW(const wchar_t* pObjectName, SE_OBJECT_TYPE ObjectType,
                              SECURITY_INFORMATION SecurityInfo, PSID* ppsidOwner, PSID* ppsidGroup,
                              PACL* ppDacl, PACL* ppSacl,
                              PSECURITY_DESCRIPTOR* ppSecurityDescriptor) override;
  HLOCAL LocalFree(HLOCAL hMem) override;
  BOOL CreateDirectoryW(const wchar_t* lpPathName,
                        SECURITY_ATTRIBUTES* lpSecurityAttributes) override;
  DWORD SetNamedSecurityInfoW(wchar_t* pObjectName, SE_OBJECT_TYPE ObjectType,
                              SECURITY_INFORMATION SecurityInfo, PSID psidOwner, PSID psidGroup,
                              PACL pDacl, PACL pSacl) override;

  void Sleep(DWORD dwMilliseconds) override;
  ULONGLONG GetTickCount64() override { return mClock; }

 private:
  enum class Kind { Manager, Service, Key, EventSource };
  struct Handle {
    Kind kind;
    DWORD access;
    std::wstring name;  // a key's path
  };

  std::uintptr_t Add(Kind kind, DWORD access, std::wstring name = {});
  // The handle if it is one of `kind` that holds `right`; else null, the call refused.
  const Handle* Check(const void* handle, Kind kind, DWORD right, const char* call);
  BOOL Refuse(const std::string& why, DWORD error);
  void CloseService(std::uintptr_t id);

  std::mutex mReportsMutex;
  std::condition_variable mReported;
  std::map<std::uintptr_t, Handle> mHandles;
  std::uintptr_t mNext = 0x1000;
  std::set<void*> mDescriptors;
  ULONGLONG mClock = 1000000;
};

}  // namespace Biometrics::testing
