#include "ServiceManager.h"

namespace Biometrics::Cli {
namespace {

// Forwards each call, and nothing else.
class SystemServiceManager final : public ServiceManager {
 public:
  SC_HANDLE OpenSCManagerW(const wchar_t* lpMachineName, const wchar_t* lpDatabaseName,
                           DWORD dwDesiredAccess) override {
    return ::OpenSCManagerW(lpMachineName, lpDatabaseName, dwDesiredAccess);
  }
  SC_HANDLE OpenServiceW(SC_HANDLE hSCManager, const wchar_t* lpServiceName,
                         DWORD dwDesiredAccess) override {
    return ::OpenServiceW(hSCManager, lpServiceName, dwDesiredAccess);
  }
  SC_HANDLE CreateServiceW(SC_HANDLE hSCManager, const wchar_t* lpServiceName,
                           const wchar_t* lpDisplayName, DWORD dwDesiredAccess, DWORD dwServiceType,
                           DWORD dwStartType, DWORD dwErrorControl, const wchar_t* lpBinaryPathName,
                           const wchar_t* lpLoadOrderGroup, DWORD* lpdwTagId,
                           const wchar_t* lpDependencies, const wchar_t* lpServiceStartName,
                           const wchar_t* lpPassword) override {
    return ::CreateServiceW(hSCManager, lpServiceName, lpDisplayName, dwDesiredAccess,
                            dwServiceType, dwStartType, dwErrorControl, lpBinaryPathName,
                            lpLoadOrderGroup, lpdwTagId, lpDependencies, lpServiceStartName,
                            lpPassword);
  }
  BOOL CloseServiceHandle(SC_HANDLE hSCObject) override { return ::CloseServiceHandle(hSCObject); }
  BOOL ChangeServiceConfig2W(SC_HANDLE hService, DWORD dwInfoLevel, void* lpInfo) override {
    return ::ChangeServiceConfig2W(hService, dwInfoLevel, lpInfo);
  }
  BOOL QueryServiceConfigW(SC_HANDLE hService, QUERY_SERVICE_CONFIGW* lpServiceConfig,
                           DWORD cbBufSize, DWORD* pcbBytesNeeded) override {
    return ::QueryServiceConfigW(hService, lpServiceConfig, cbBufSize, pcbBytesNeeded);
  }
  BOOL QueryServiceStatusEx(SC_HANDLE hService, SC_STATUS_TYPE InfoLevel, BYTE* lpBuffer,
                            DWORD cbBufSize, DWORD* pcbBytesNeeded) override {
    return ::QueryServiceStatusEx(hService, InfoLevel, lpBuffer, cbBufSize, pcbBytesNeeded);
  }
  BOOL StartServiceW(SC_HANDLE hService, DWORD dwNumServiceArgs,
                     const wchar_t** lpServiceArgVectors) override {
    return ::StartServiceW(hService, dwNumServiceArgs, lpServiceArgVectors);
  }
  BOOL ControlService(SC_HANDLE hService, DWORD dwControl,
                      SERVICE_STATUS* lpServiceStatus) override {
    return ::ControlService(hService, dwControl, lpServiceStatus);
  }
  BOOL DeleteService(SC_HANDLE hService) override { return ::DeleteService(hService); }

  SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerExW(const wchar_t* lpServiceName,
                                                      LPHANDLER_FUNCTION_EX lpHandlerProc,
                                                      void* lpContext) override {
    return ::RegisterServiceCtrlHandlerExW(lpServiceName, lpHandlerProc, lpContext);
  }
  BOOL SetServiceStatus(SERVICE_STATUS_HANDLE hServiceStatus,
                        SERVICE_STATUS* lpServiceStatus) override {
    return ::SetServiceStatus(hServiceStatus, lpServiceStatus);
  }

  LSTATUS RegCreateKeyExW(HKEY hKey, const wchar_t* lpSubKey, DWORD Reserved, wchar_t* lpClass,
                          DWORD dwOptions, REGSAM samDesired,
                          LPSECURITY_ATTRIBUTES lpSecurityAttributes, HKEY* phkResult,
                          DWORD* lpdwDisposition) override {
    return ::RegCreateKeyExW(hKey, lpSubKey, Reserved, lpClass, dwOptions, samDesired,
                             lpSecurityAttributes, phkResult, lpdwDisposition);
  }
  LSTATUS RegSetValueExW(HKEY hKey, const wchar_t* lpValueName, DWORD Reserved, DWORD dwType,
                         const BYTE* lpData, DWORD cbData) override {
    return ::RegSetValueExW(hKey, lpValueName, Reserved, dwType, lpData, cbData);
  }
  LSTATUS RegCloseKey(HKEY hKey) override { return ::RegCloseKey(hKey); }
  LSTATUS RegDeleteKeyW(HKEY hKey, const wchar_t* lpSubKey) override {
    return ::RegDeleteKeyW(hKey, lpSubKey);
  }
  HANDLE RegisterEventSourceW(const wchar_t* lpUNCServerName,
                              const wchar_t* lpSourceName) override {
    return ::RegisterEventSourceW(lpUNCServerName, lpSourceName);
  }
  BOOL ReportEventW(HANDLE hEventLog, WORD wType, WORD wCategory, DWORD dwEventID, PSID lpUserSid,
                    WORD wNumStrings, DWORD dwDataSize, const wchar_t** lpStrings,
                    void* lpRawData) override {
    return ::ReportEventW(hEventLog, wType, wCategory, dwEventID, lpUserSid, wNumStrings,
                          dwDataSize, lpStrings, lpRawData);
  }
  BOOL DeregisterEventSource(HANDLE hEventLog) override {
    return ::DeregisterEventSource(hEventLog);
  }

  DWORD GetNamedSecurityInfoW(const wchar_t* pObjectName, SE_OBJECT_TYPE ObjectType,
                              SECURITY_INFORMATION SecurityInfo, PSID* ppsidOwner, PSID* ppsidGroup,
                              PACL* ppDacl, PACL* ppSacl,
                              PSECURITY_DESCRIPTOR* ppSecurityDescriptor) override {
    return ::GetNamedSecurityInfoW(pObjectName, ObjectType, SecurityInfo, ppsidOwner, ppsidGroup,
                                   ppDacl, ppSacl, ppSecurityDescriptor);
  }
  HLOCAL LocalFree(HLOCAL hMem) override { return ::LocalFree(hMem); }
  BOOL CreateDirectoryW(const wchar_t* lpPathName,
                        SECURITY_ATTRIBUTES* lpSecurityAttributes) override {
    return ::CreateDirectoryW(lpPathName, lpSecurityAttributes);
  }
  DWORD SetNamedSecurityInfoW(wchar_t* pObjectName, SE_OBJECT_TYPE ObjectType,
                              SECURITY_INFORMATION SecurityInfo, PSID psidOwner, PSID psidGroup,
                              PACL pDacl, PACL pSacl) override {
    return ::SetNamedSecurityInfoW(pObjectName, ObjectType, SecurityInfo, psidOwner, psidGroup,
                                   pDacl, pSacl);
  }

  void Sleep(DWORD dwMilliseconds) override { ::Sleep(dwMilliseconds); }
  ULONGLONG GetTickCount64() override { return ::GetTickCount64(); }
};

}  // namespace

ServiceManager& ServiceManager::System() {
  // Never destroyed: the service's threads may report until the process ends.
  // NOLINTNEXTLINE(cppcoreguidelines-owning-memory,cppcoreguidelines-avoid-non-const-global-variables)
  static ServiceManager* const system = new SystemServiceManager();
  return *system;
}

}  // namespace Biometrics::Cli
