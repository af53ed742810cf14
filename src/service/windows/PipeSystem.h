// The system calls of the named pipe's server and client: the pipe itself, the tokens that say who
// is at either end, and the service manager's record of the service. Each has the real call's
// name, arguments, result and last error. Wine is kinder than Windows in all three (one user for
// every process, no access check on a pipe, impersonation before any read), so the tests put a
// fake as strict as the reference pages in the real calls' place.
#pragma once

#include <biometrics/Export.h>

#include <windows.h>

#include <biometrics/StdMembersBegin.h>

namespace Biometrics::service {

class BIOMETRICS_EXPORT PipeSystem {
 public:
  PipeSystem() = default;
  virtual ~PipeSystem() = default;
  PipeSystem(const PipeSystem&) = delete;
  PipeSystem& operator=(const PipeSystem&) = delete;
  PipeSystem(PipeSystem&&) = delete;
  PipeSystem& operator=(PipeSystem&&) = delete;

  // kernel32: the pipe and its I/O.
  virtual HANDLE CreateNamedPipeW(const wchar_t* lpName, DWORD dwOpenMode, DWORD dwPipeMode,
                                  DWORD nMaxInstances, DWORD nOutBufferSize, DWORD nInBufferSize,
                                  DWORD nDefaultTimeOut,
                                  SECURITY_ATTRIBUTES* lpSecurityAttributes) = 0;
  virtual BOOL ConnectNamedPipe(HANDLE hNamedPipe, OVERLAPPED* lpOverlapped) = 0;
  virtual BOOL DisconnectNamedPipe(HANDLE hNamedPipe) = 0;
  virtual HANDLE CreateFileW(const wchar_t* lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                             SECURITY_ATTRIBUTES* lpSecurityAttributes, DWORD dwCreationDisposition,
                             DWORD dwFlagsAndAttributes, HANDLE hTemplateFile) = 0;
  virtual BOOL WaitNamedPipeW(const wchar_t* lpNamedPipeName, DWORD nTimeOut) = 0;
  virtual BOOL ReadFile(HANDLE hFile, void* lpBuffer, DWORD nNumberOfBytesToRead,
                        DWORD* lpNumberOfBytesRead, OVERLAPPED* lpOverlapped) = 0;
  virtual BOOL WriteFile(HANDLE hFile, const void* lpBuffer, DWORD nNumberOfBytesToWrite,
                         DWORD* lpNumberOfBytesWritten, OVERLAPPED* lpOverlapped) = 0;
  virtual BOOL GetOverlappedResult(HANDLE hFile, OVERLAPPED* lpOverlapped,
                                   DWORD* lpNumberOfBytesTransferred, BOOL bWait) = 0;
  virtual BOOL CancelIoEx(HANDLE hFile, OVERLAPPED* lpOverlapped) = 0;
  virtual BOOL GetNamedPipeClientProcessId(HANDLE Pipe, ULONG* ClientProcessId) = 0;
  virtual BOOL GetNamedPipeServerProcessId(HANDLE Pipe, ULONG* ServerProcessId) = 0;
  virtual HANDLE OpenProcess(DWORD dwDesiredAccess, BOOL bInheritHandle, DWORD dwProcessId) = 0;
  virtual BOOL CloseHandle(HANDLE hObject) = 0;
  virtual DWORD WTSGetActiveConsoleSessionId() = 0;

  // advapi32: impersonation and tokens.
  virtual BOOL ImpersonateNamedPipeClient(HANDLE hNamedPipe) = 0;
  virtual BOOL RevertToSelf() = 0;
  virtual BOOL OpenThreadToken(HANDLE ThreadHandle, DWORD DesiredAccess, BOOL OpenAsSelf,
                               HANDLE* TokenHandle) = 0;
  virtual BOOL OpenProcessToken(HANDLE ProcessHandle, DWORD DesiredAccess, HANDLE* TokenHandle) = 0;
  virtual BOOL GetTokenInformation(HANDLE TokenHandle,
                                   TOKEN_INFORMATION_CLASS TokenInformationClass,
                                   void* TokenInformation, DWORD TokenInformationLength,
                                   DWORD* ReturnLength) = 0;
  virtual BOOL CheckTokenMembership(HANDLE TokenHandle, PSID SidToCheck, BOOL* IsMember) = 0;

  // advapi32: the service manager, as any local user may ask it.
  virtual SC_HANDLE OpenSCManagerW(const wchar_t* lpMachineName, const wchar_t* lpDatabaseName,
                                   DWORD dwDesiredAccess) = 0;
  virtual SC_HANDLE OpenServiceW(SC_HANDLE hSCManager, const wchar_t* lpServiceName,
                                 DWORD dwDesiredAccess) = 0;
  virtual BOOL QueryServiceStatusEx(SC_HANDLE hService, SC_STATUS_TYPE InfoLevel, BYTE* lpBuffer,
                                    DWORD cbBufSize, DWORD* pcbBytesNeeded) = 0;
  virtual BOOL QueryServiceConfigW(SC_HANDLE hService, QUERY_SERVICE_CONFIGW* lpServiceConfig,
                                   DWORD cbBufSize, DWORD* pcbBytesNeeded) = 0;
  virtual BOOL CloseServiceHandle(SC_HANDLE hSCObject) = 0;

  // The real calls; lives as long as the process.
  static PipeSystem& Real();
};

// A handle that a PipeSystem gave out (a pipe, a process, a token); closed through it.
class SystemHandle {
 public:
  explicit SystemHandle(PipeSystem& system, HANDLE handle = nullptr)
      : mSystem(&system), mHandle(handle) {}
  ~SystemHandle() { reset(); }
  SystemHandle(const SystemHandle&) = delete;
  SystemHandle& operator=(const SystemHandle&) = delete;
  SystemHandle(SystemHandle&& other) noexcept : mSystem(other.mSystem), mHandle(other.mHandle) {
    other.mHandle = nullptr;
  }
  SystemHandle& operator=(SystemHandle&& other) noexcept {
    if (this != &other) {
      reset();
      mSystem = other.mSystem;
      mHandle = other.mHandle;
      other.mHandle = nullptr;
    }
    return *this;
  }

  void reset(HANDLE handle = nullptr) {
    if (mHandle != nullptr && mHandle != INVALID_HANDLE_VALUE) {
      mSystem->CloseHandle(mHandle);
    }
    mHandle = handle;
  }
  [[nodiscard]] HANDLE get() const { return mHandle; }
  explicit operator bool() const { return mHandle != nullptr && mHandle != INVALID_HANDLE_VALUE; }

 private:
  PipeSystem* mSystem;
  HANDLE mHandle;
};

// A handle of the service manager or of one service; closed with CloseServiceHandle.
class SystemServiceHandle {
 public:
  SystemServiceHandle(PipeSystem& system, SC_HANDLE handle) : mSystem(system), mHandle(handle) {}
  ~SystemServiceHandle() {
    if (mHandle != nullptr) {
      mSystem.CloseServiceHandle(mHandle);
    }
  }
  SystemServiceHandle(const SystemServiceHandle&) = delete;
  SystemServiceHandle& operator=(const SystemServiceHandle&) = delete;
  SystemServiceHandle(SystemServiceHandle&&) = delete;
  SystemServiceHandle& operator=(SystemServiceHandle&&) = delete;

  [[nodiscard]] SC_HANDLE get() const { return mHandle; }

 private:
  PipeSystem& mSystem;
  SC_HANDLE mHandle;
};

// The thread acts as a pipe's client from before the guard is made until it goes. A thread that
// cannot stop acting as its client would go on with the client's rights, or the wrong ones, so a
// failed RevertToSelf ends the process (its reference page says to shut the process down).
class Impersonation {
 public:
  explicit Impersonation(PipeSystem& system) : mSystem(system) {}
  ~Impersonation();
  Impersonation(const Impersonation&) = delete;
  Impersonation& operator=(const Impersonation&) = delete;
  Impersonation(Impersonation&&) = delete;
  Impersonation& operator=(Impersonation&&) = delete;

 private:
  PipeSystem& mSystem;
};

// The exit code of a process that ended because RevertToSelf failed.
inline constexpr UINT kRevertFailedExitCode = 3;

}  // namespace Biometrics::service

#include <biometrics/StdMembersEnd.h>
