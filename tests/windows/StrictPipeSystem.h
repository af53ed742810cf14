// A fake of the pipe's, tokens' and service manager's calls (service::PipeSystem) as strict as
// their reference pages, over Wine's real pipes. Wine runs every process as one Administrator,
// checks no pipe's security descriptor and impersonates a client before anything was read; this
// fake puts a machine of several accounts around the real calls, and refuses what Windows refuses:
//
// - OpenProcessToken of another account's process without SE_DEBUG_NAME: ERROR_ACCESS_DENIED;
// - a second instance made with FILE_FLAG_FIRST_PIPE_INSTANCE: ERROR_ACCESS_DENIED; another
//   instance by an account the pipe's DACL does not grant FILE_CREATE_PIPE_INSTANCE: the same;
// - CreateFileW of a pipe with an access the pipe's DACL does not grant the caller's account
//   (its user, Everyone, Authenticated Users, INTERACTIVE or NETWORK, Administrators), and of a
//   pipe made with PIPE_REJECT_REMOTE_CLIENTS by a caller logged on from the network;
// - ImpersonateNamedPipeClient before anything was read from that instance:
//   ERROR_CANNOT_IMPERSONATE; OpenThreadToken of a thread that impersonates nobody: ERROR_NO_TOKEN;
// - CheckTokenMembership of a primary token: ERROR_NO_IMPERSONATION_TOKEN; any token call on a
//   handle without TOKEN_QUERY: ERROR_ACCESS_DENIED; GetTokenInformation with a buffer too small:
//   ERROR_INSUFFICIENT_BUFFER and the size needed;
// - the service manager's rights as its default security gives them to a user who is no
//   Administrator (SC_MANAGER_CONNECT and reading; SERVICE_QUERY_STATUS, SERVICE_QUERY_CONFIG and
//   the other reading rights), the right each query needs on its handle, and the buffer sizes.
//
// Each process of the machine sees it through a StrictPipeSystem of its own process id. Every
// token, process and service-manager handle the fake hands out is counted until it is closed.
#pragma once

#include "service/windows/PipeSystem.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace Biometrics::testing {

struct FakeAccount {
  std::string sid;              // "S-1-5-18", "S-1-5-21-1-2-3-1001"
  std::uint32_t session = 1;    // its logon session's terminal session
  bool administrator = false;   // an enabled member of BUILTIN\Administrators
  bool interactive = true;      // logged on at a terminal: a member of INTERACTIVE
  bool network = false;         // logged on from another machine: a member of NETWORK
  bool debugPrivilege = false;  // SE_DEBUG_NAME enabled
};

struct FakeService {
  bool installed = true;
  DWORD state = SERVICE_RUNNING;
  DWORD processId = 0;  // while it runs
  std::wstring account = L"LocalSystem";
};

class StrictMachine {
 public:
  void AddProcess(DWORD processId, const FakeAccount& account);
  void SetService(const FakeService& service);
  void SetConsoleSession(DWORD session);
  // The next call of that name, by any process, fails with `error`.
  void FailNext(const std::string& call, DWORD error);
  // Runs once, right after the next GetNamedPipeServerProcessId has answered.
  void AfterServerProcessIdRead(std::function<void()> action);

  // "700 ImpersonateNamedPipeClient 1", "2000 OpenProcessToken 0 5": the caller's process id,
  // the call, its result and, on failure, its last error; in order.
  [[nodiscard]] std::vector<std::string> Journal() const;
  [[nodiscard]] bool Journaled(const std::string& entry) const;
  // Tokens, processes and service-manager handles handed out and not closed.
  [[nodiscard]] std::size_t OpenObjects() const;

 private:
  friend class StrictPipeSystem;

  struct Pipe {
    std::wstring descriptor;  // as SDDL
    bool rejectRemote = false;
    int instances = 0;
    DWORD serverId = 0;
    std::deque<DWORD> connecting;  // clients that opened it, not yet bound to an instance
  };
  struct End {
    bool server = false;
    std::wstring name;
    DWORD clientId = 0;  // the server end's client, once bound
    bool read = false;   // something has been read from this server end
    std::set<OVERLAPPED*> reads;
  };
  enum class Kind { TOKEN, PROCESS, MANAGER, SERVICE };
  struct Object {
    Kind kind = Kind::TOKEN;
    DWORD processId = 0;  // a token's or a process's
    bool impersonation = false;
    DWORD access = 0;
  };

  void Record(DWORD caller, const std::string& call, BOOL result, DWORD error);
  std::uintptr_t NewObject(const Object& object);

  mutable std::mutex mMutex;
  std::map<DWORD, FakeAccount> mProcesses;
  FakeService mService;
  DWORD mConsole = 1;
  std::map<std::string, DWORD> mFaults;
  std::function<void()> mAfterServerProcessIdRead;
  std::map<std::wstring, Pipe> mPipes;
  std::map<HANDLE, End> mEnds;
  std::map<std::uintptr_t, Object> mObjects;
  std::uintptr_t mNextObject = 0;
  std::map<DWORD, DWORD> mImpersonating;  // thread id -> client process id
  std::vector<std::string> mJournal;
};

class StrictPipeSystem final : public service::PipeSystem {
 public:
  // The view of process `processId`, which must be on `machine`; both must outlive the view.
  StrictPipeSystem(StrictMachine& machine, DWORD processId, PipeSystem& real = PipeSystem::Real());

  HANDLE CreateNamedPipeW(const wchar_t* lpName, DWORD dwOpenMode, DWORD dwPipeMode,
                          DWORD nMaxInstances, DWORD nOutBufferSize, DWORD nInBufferSize,
                          DWORD nDefaultTimeOut,
                          SECURITY_ATTRIBUTES* lpSecurityAttributes) override;
  BOOL ConnectNamedPipe(HANDLE hNamedPipe, OVERLAPPED* lpOverlapped) override;
  BOOL DisconnectNamedPipe(HANDLE hNamedPipe) override;
  HANDLE CreateFileW(const wchar_t* lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                     SECURITY_ATTRIBUTES* lpSecurityAttributes, DWORD dwCreationDisposition,
                     DWORD dwFlagsAndAttributes, HANDLE hTemplateFile) override;
  BOOL WaitNamedPipeW(const wchar_t* lpNamedPipeName, DWORD nTimeOut) override;
  BOOL ReadFile(HANDLE hFile, void* lpBuffer, DWORD nNumberOfBytesToRead,
                DWORD* lpNumberOfBytesRead, OVERLAPPED* lpOverlapped) override;
  BOOL WriteFile(HANDLE hFile, const void* lpBuffer, DWORD nNumberOfBytesToWrite,
                 DWORD* lpNumberOfBytesWritten, OVERLAPPED* lpOverlapped) override;
  BOOL GetOverlappedResult(HANDLE hFile, OVERLAPPED* lpOverlapped,
                           DWORD* lpNumberOfBytesTransferred, BOOL bWait) override;
  BOOL CancelIoEx(HANDLE hFile, OVERLAPPED* lpOverlapped) override;
  BOOL GetNamedPipeClientProcessId(HANDLE Pipe, ULONG* ClientProcessId) override;
  BOOL GetNamedPipeServerProcessId(HANDLE Pipe, ULONG* ServerProcessId) override;
  HANDLE OpenProcess(DWORD dwDesiredAccess, BOOL bInheritHandle, DWORD dwProcessId) override;
  BOOL CloseHandle(HANDLE hObject) override;
  DWORD WTSGetActiveConsoleSessionId() override;

  BOOL ImpersonateNamedPipeClient(HANDLE hNamedPipe) override;
  BOOL RevertToSelf() override;
  BOOL OpenThreadToken(HANDLE ThreadHandle, DWORD DesiredAccess, BOOL OpenAsSelf,
                       HANDLE* TokenHandle) override;
  BOOL OpenProcessToken(HANDLE ProcessHandle, DWORD DesiredAccess, HANDLE* TokenHandle) override;
  BOOL GetTokenInformation(HANDLE TokenHandle, TOKEN_INFORMATION_CLASS TokenInformationClass,
                           void* TokenInformation, DWORD TokenInformationLength,
                           DWORD* ReturnLength) override;
  BOOL CheckTokenMembership(HANDLE TokenHandle, PSID SidToCheck, BOOL* IsMember) override;

  SC_HANDLE OpenSCManagerW(const wchar_t* lpMachineName, const wchar_t* lpDatabaseName,
                           DWORD dwDesiredAccess) override;
  SC_HANDLE OpenServiceW(SC_HANDLE hSCManager, const wchar_t* lpServiceName,
                         DWORD dwDesiredAccess) override;
  BOOL QueryServiceStatusEx(SC_HANDLE hService, SC_STATUS_TYPE InfoLevel, BYTE* lpBuffer,
                            DWORD cbBufSize, DWORD* pcbBytesNeeded) override;
  BOOL QueryServiceConfigW(SC_HANDLE hService, QUERY_SERVICE_CONFIGW* lpServiceConfig,
                           DWORD cbBufSize, DWORD* pcbBytesNeeded) override;
  BOOL CloseServiceHandle(SC_HANDLE hSCObject) override;

 private:
  // Under the machine's lock: a fault set for `call`, recorded and with its error set.
  bool Faulted(const std::string& call);
  BOOL Fail(const std::string& call, DWORD error);
  BOOL Succeed(const std::string& call);
  StrictMachine::Object* FindObject(const void* handle);

  StrictMachine& mMachine;
  const DWORD mProcessId;
  PipeSystem& mReal;
};

}  // namespace Biometrics::testing
