#include "service/windows/PipeSystem.h"

#include "service/windows/Win32Guards.h"

#include <log4cxx/logger.h>

namespace Biometrics::service {
namespace {

class RealPipeSystem final : public PipeSystem {
 public:
  HANDLE CreateNamedPipeW(const wchar_t* lpName, DWORD dwOpenMode, DWORD dwPipeMode,
                          DWORD nMaxInstances, DWORD nOutBufferSize, DWORD nInBufferSize,
                          DWORD nDefaultTimeOut,
                          SECURITY_ATTRIBUTES* lpSecurityAttributes) override {
    return ::CreateNamedPipeW(lpName, dwOpenMode, dwPipeMode, nMaxInstances, nOutBufferSize,
                              nInBufferSize, nDefaultTimeOut, lpSecurityAttributes);
  }
  BOOL ConnectNamedPipe(HANDLE hNamedPipe, OVERLAPPED* lpOverlapped) override {
    return ::ConnectNamedPipe(hNamedPipe, lpOverlapped);
  }
  BOOL DisconnectNamedPipe(HANDLE hNamedPipe) override { return ::DisconnectNamedPipe(hNamedPipe); }
  HANDLE CreateFileW(const wchar_t* lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                     SECURITY_ATTRIBUTES* lpSecurityAttributes, DWORD dwCreationDisposition,
                     DWORD dwFlagsAndAttributes, HANDLE hTemplateFile) override {
    return ::CreateFileW(lpFileName, dwDesiredAccess, dwShareMode, lpSecurityAttributes,
                         dwCreationDisposition, dwFlagsAndAttributes, hTemplateFile);
  }
  BOOL WaitNamedPipeW(const wchar_t* lpNamedPipeName, DWORD nTimeOut) override {
    return ::WaitNamedPipeW(lpNamedPipeName, nTimeOut);
  }
  BOOL ReadFile(HANDLE hFile, void* lpBuffer, DWORD nNumberOfBytesToRead,
                DWORD* lpNumberOfBytesRead, OVERLAPPED* lpOverlapped) override {
    return ::ReadFile(hFile, lpBuffer, nNumberOfBytesToRead, lpNumberOfBytesRead, lpOverlapped);
  }
  BOOL WriteFile(HANDLE hFile, const void* lpBuffer, DWORD nNumberOfBytesToWrite,
                 DWORD* lpNumberOfBytesWritten, OVERLAPPED* lpOverlapped) override {
    return ::WriteFile(hFile, lpBuffer, nNumberOfBytesToWrite, lpNumberOfBytesWritten,
                       lpOverlapped);
  }
  BOOL GetOverlappedResult(HANDLE hFile, OVERLAPPED* lpOverlapped,
                           DWORD* lpNumberOfBytesTransferred, BOOL bWait) override {
    return ::GetOverlappedResult(hFile, lpOverlapped, lpNumberOfBytesTransferred, bWait);
  }
  BOOL CancelIoEx(HANDLE hFile, OVERLAPPED* lpOverlapped) override {
    return ::CancelIoEx(hFile, lpOverlapped);
  }
  BOOL GetNamedPipeClientProcessId(HANDLE Pipe, ULONG* ClientProcessId) override {
    return ::GetNamedPipeClientProcessId(Pipe, ClientProcessId);
  }
  BOOL GetNamedPipeServerProcessId(HANDLE Pipe, ULONG* ServerProcessId) override {
    return ::GetNamedPipeServerProcessId(Pipe, ServerProcessId);
  }
  HANDLE OpenProcess(DWORD dwDesiredAccess, BOOL bInheritHandle, DWORD dwProcessId) override {
    return ::OpenProcess(dwDesiredAccess, bInheritHandle, dwProcessId);
  }
  BOOL CloseHandle(HANDLE hObject) override { return ::CloseHandle(hObject); }
  DWORD WTSGetActiveConsoleSessionId() override { return ::WTSGetActiveConsoleSessionId(); }

  BOOL ImpersonateNamedPipeClient(HANDLE hNamedPipe) override {
    return ::ImpersonateNamedPipeClient(hNamedPipe);
  }
  BOOL RevertToSelf() override { return ::RevertToSelf(); }
  BOOL OpenThreadToken(HANDLE ThreadHandle, DWORD DesiredAccess, BOOL OpenAsSelf,
                       HANDLE* TokenHandle) override {
    return ::OpenThreadToken(ThreadHandle, DesiredAccess, OpenAsSelf, TokenHandle);
  }
  BOOL OpenProcessToken(HANDLE ProcessHandle, DWORD DesiredAccess, HANDLE* TokenHandle) override {
    return ::OpenProcessToken(ProcessHandle, DesiredAccess, TokenHandle);
  }
  BOOL GetTokenInformation(HANDLE TokenHandle, TOKEN_INFORMATION_CLASS TokenInformationClass,
                           void* TokenInformation, DWORD TokenInformationLength,
                           DWORD* ReturnLength) override {
    return ::GetTokenInformation(TokenHandle, TokenInformationClass, TokenInformation,
                                 TokenInformationLength, ReturnLength);
  }
  BOOL CheckTokenMembership(HANDLE TokenHandle, PSID SidToCheck, BOOL* IsMember) override {
    return ::CheckTokenMembership(TokenHandle, SidToCheck, IsMember);
  }

  SC_HANDLE OpenSCManagerW(const wchar_t* lpMachineName, const wchar_t* lpDatabaseName,
                           DWORD dwDesiredAccess) override {
    return ::OpenSCManagerW(lpMachineName, lpDatabaseName, dwDesiredAccess);
  }
  SC_HANDLE OpenServiceW(SC_HANDLE hSCManager, const wchar_t* lpServiceName,
                         DWORD dwDesiredAccess) override {
    return ::OpenServiceW(hSCManager, lpServiceName, dwDesiredAccess);
  }
  BOOL QueryServiceStatusEx(SC_HANDLE hService, SC_STATUS_TYPE InfoLevel, BYTE* lpBuffer,
                            DWORD cbBufSize, DWORD* pcbBytesNeeded) override {
    return ::QueryServiceStatusEx(hService, InfoLevel, lpBuffer, cbBufSize, pcbBytesNeeded);
  }
  BOOL QueryServiceConfigW(SC_HANDLE hService, QUERY_SERVICE_CONFIGW* lpServiceConfig,
                           DWORD cbBufSize, DWORD* pcbBytesNeeded) override {
    return ::QueryServiceConfigW(hService, lpServiceConfig, cbBufSize, pcbBytesNeeded);
  }
  BOOL CloseServiceHandle(SC_HANDLE hSCObject) override { return ::CloseServiceHandle(hSCObject); }
};

}  // namespace

PipeSystem& PipeSystem::Real() {
  // NOLINTNEXTLINE(cppcoreguidelines-owning-memory): never destroyed; a detached thread may use it
  static RealPipeSystem* const system = new RealPipeSystem();
  return *system;
}

Impersonation::~Impersonation() {
  if (mSystem.RevertToSelf() != FALSE) {
    return;
  }
  const DWORD error = ::GetLastError();
  log4cxx::Logger::getLogger("BiometricsService")
      ->fatal("RevertToSelf failed: " + SystemMessage(error) +
              "; the process ends rather than go on as a client");
  // Not ExitProcess: nothing more may run on this thread, nor on any other, as the client.
  ::TerminateProcess(::GetCurrentProcess(), kRevertFailedExitCode);
}

}  // namespace Biometrics::service
