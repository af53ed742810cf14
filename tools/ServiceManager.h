// The advapi32 calls that register, control and run the service, each with the real call's
// arguments, result and last error: the service manager, the service's status, its event source
// and the security of the files it runs. A test puts its own in their place to be as strict as
// the reference pages where Wine is kinder (access rights per handle, levels it refuses, DACLs).
#pragma once

#include <windows.h>

#include <aclapi.h>

namespace Biometrics::Cli {

class ServiceManager {
 public:
  ServiceManager() = default;
  virtual ~ServiceManager() = default;
  ServiceManager(const ServiceManager&) = delete;
  ServiceManager& operator=(const ServiceManager&) = delete;
  ServiceManager(ServiceManager&&) = delete;
  ServiceManager& operator=(ServiceManager&&) = delete;

  // The service control manager.
  virtual SC_HANDLE OpenSCManagerW(const wchar_t* lpMachineName, const wchar_t* lpDatabaseName,
                                   DWORD dwDesiredAccess) = 0;
  virtual SC_HANDLE OpenServiceW(SC_HANDLE hSCManager, const wchar_t* lpServiceName,
                                 DWORD dwDesiredAccess) = 0;
  virtual SC_HANDLE CreateServiceW(SC_HANDLE hSCManager, const wchar_t* lpServiceName,
                                   const wchar_t* lpDisplayName, DWORD dwDesiredAccess,
                                   DWORD dwServiceType, DWORD dwStartType, DWORD dwErrorControl,
                                   const wchar_t* lpBinaryPathName, const wchar_t* lpLoadOrderGroup,
                                   DWORD* lpdwTagId, const wchar_t* lpDependencies,
                                   const wchar_t* lpServiceStartName,
                                   const wchar_t* lpPassword) = 0;
  virtual BOOL CloseServiceHandle(SC_HANDLE hSCObject) = 0;
  virtual BOOL ChangeServiceConfig2W(SC_HANDLE hService, DWORD dwInfoLevel, void* lpInfo) = 0;
  virtual BOOL QueryServiceConfigW(SC_HANDLE hService, QUERY_SERVICE_CONFIGW* lpServiceConfig,
                                   DWORD cbBufSize, DWORD* pcbBytesNeeded) = 0;
  virtual BOOL QueryServiceStatusEx(SC_HANDLE hService, SC_STATUS_TYPE InfoLevel, BYTE* lpBuffer,
                                    DWORD cbBufSize, DWORD* pcbBytesNeeded) = 0;
  virtual BOOL StartServiceW(SC_HANDLE hService, DWORD dwNumServiceArgs,
                             const wchar_t** lpServiceArgVectors) = 0;
  virtual BOOL ControlService(SC_HANDLE hService, DWORD dwControl,
                              SERVICE_STATUS* lpServiceStatus) = 0;
  virtual BOOL DeleteService(SC_HANDLE hService) = 0;

  // The running service's side.
  virtual SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerExW(const wchar_t* lpServiceName,
                                                              LPHANDLER_FUNCTION_EX lpHandlerProc,
                                                              void* lpContext) = 0;
  virtual BOOL SetServiceStatus(SERVICE_STATUS_HANDLE hServiceStatus,
                                SERVICE_STATUS* lpServiceStatus) = 0;

  // The event source: registered under the Application log's key, written through a handle.
  virtual LSTATUS RegCreateKeyExW(HKEY hKey, const wchar_t* lpSubKey, DWORD Reserved,
                                  wchar_t* lpClass, DWORD dwOptions, REGSAM samDesired,
                                  LPSECURITY_ATTRIBUTES lpSecurityAttributes, HKEY* phkResult,
                                  DWORD* lpdwDisposition) = 0;
  virtual LSTATUS RegSetValueExW(HKEY hKey, const wchar_t* lpValueName, DWORD Reserved,
                                 DWORD dwType, const BYTE* lpData, DWORD cbData) = 0;
  virtual LSTATUS RegCloseKey(HKEY hKey) = 0;
  virtual LSTATUS RegDeleteKeyW(HKEY hKey, const wchar_t* lpSubKey) = 0;
  virtual HANDLE RegisterEventSourceW(const wchar_t* lpUNCServerName,
                                      const wchar_t* lpSourceName) = 0;
  virtual BOOL ReportEventW(HANDLE hEventLog, WORD wType, WORD wCategory, DWORD dwEventID,
                            PSID lpUserSid, WORD wNumStrings, DWORD dwDataSize,
                            const wchar_t** lpStrings, void* lpRawData) = 0;
  virtual BOOL DeregisterEventSource(HANDLE hEventLog) = 0;

  // Files and folders: who may write them, and a folder made with a DACL of its own. On success
  // GetNamedSecurityInfoW's *ppSecurityDescriptor is the caller's, released with LocalFree.
  virtual DWORD GetNamedSecurityInfoW(const wchar_t* pObjectName, SE_OBJECT_TYPE ObjectType,
                                      SECURITY_INFORMATION SecurityInfo, PSID* ppsidOwner,
                                      PSID* ppsidGroup, PACL* ppDacl, PACL* ppSacl,
                                      PSECURITY_DESCRIPTOR* ppSecurityDescriptor) = 0;
  virtual HLOCAL LocalFree(HLOCAL hMem) = 0;
  virtual BOOL CreateDirectoryW(const wchar_t* lpPathName,
                                SECURITY_ATTRIBUTES* lpSecurityAttributes) = 0;
  virtual DWORD SetNamedSecurityInfoW(wchar_t* pObjectName, SE_OBJECT_TYPE ObjectType,
                                      SECURITY_INFORMATION SecurityInfo, PSID psidOwner,
                                      PSID psidGroup, PACL pDacl, PACL pSacl) = 0;

  // Waiting for the service to change state: the status poll's pause and its clock.
  virtual void Sleep(DWORD dwMilliseconds) = 0;
  virtual ULONGLONG GetTickCount64() = 0;

  // advapi32's and kernel32's own; lives as long as the process.
  static ServiceManager& System();
};

// A handle of the service manager or of one service, closed through the seam that gave it.
class ScHandle {
 public:
  ScHandle(ServiceManager& manager, SC_HANDLE handle) : mManager(&manager), mHandle(handle) {}
  ~ScHandle() {
    if (mHandle != nullptr) {
      mManager->CloseServiceHandle(mHandle);
    }
  }
  ScHandle(const ScHandle&) = delete;
  ScHandle& operator=(const ScHandle&) = delete;
  ScHandle(ScHandle&& other) noexcept : mManager(other.mManager), mHandle(other.mHandle) {
    other.mHandle = nullptr;
  }
  ScHandle& operator=(ScHandle&&) = delete;

  [[nodiscard]] SC_HANDLE get() const { return mHandle; }

 private:
  ServiceManager* mManager;
  SC_HANDLE mHandle;
};

// A registry key, closed through the seam that opened it.
class RegistryKey {
 public:
  RegistryKey(ServiceManager& manager, HKEY key) : mManager(&manager), mKey(key) {}
  ~RegistryKey() {
    if (mKey != nullptr) {
      mManager->RegCloseKey(mKey);
    }
  }
  RegistryKey(const RegistryKey&) = delete;
  RegistryKey& operator=(const RegistryKey&) = delete;
  RegistryKey(RegistryKey&&) = delete;
  RegistryKey& operator=(RegistryKey&&) = delete;

  [[nodiscard]] HKEY get() const { return mKey; }

 private:
  ServiceManager* mManager;
  HKEY mKey;
};

// A security descriptor the seam allocated, released through it with LocalFree.
class SecurityDescriptor {
 public:
  SecurityDescriptor(ServiceManager& manager, PSECURITY_DESCRIPTOR descriptor)
      : mManager(&manager), mDescriptor(descriptor) {}
  ~SecurityDescriptor() {
    if (mDescriptor != nullptr) {
      mManager->LocalFree(mDescriptor);
    }
  }
  SecurityDescriptor(const SecurityDescriptor&) = delete;
  SecurityDescriptor& operator=(const SecurityDescriptor&) = delete;
  SecurityDescriptor(SecurityDescriptor&&) = delete;
  SecurityDescriptor& operator=(SecurityDescriptor&&) = delete;

 private:
  ServiceManager* mManager;
  PSECURITY_DESCRIPTOR mDescriptor;
};

}  // namespace Biometrics::Cli
