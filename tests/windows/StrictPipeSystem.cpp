#include "StrictPipeSystem.h"

#include "platform/Utf8.h"
#include "service/windows/Win32Guards.h"

#include <sddl.h>

#include <algorithm>
#include <cstring>
#include <cwctype>
#include <utility>

namespace Biometrics::testing {
namespace {

using service::LocalMemory;

// Above every kernel handle's value, and below the pseudo-handles'.
constexpr std::uintptr_t kFirstObject = std::uintptr_t{0x7E} << 40U;
constexpr std::uintptr_t kLastObject = std::uintptr_t{0x7F} << 40U;

bool IsFakeObject(const void* handle) {
  const auto value = reinterpret_cast<std::uintptr_t>(handle);
  return value >= kFirstObject && value < kLastObject;
}

// Keeps the thread's last error across the fake's own bookkeeping.
class LastErrorKept {
 public:
  LastErrorKept() : mError(::GetLastError()) {}
  ~LastErrorKept() { ::SetLastError(mError); }
  LastErrorKept(const LastErrorKept&) = delete;
  LastErrorKept& operator=(const LastErrorKept&) = delete;
  LastErrorKept(LastErrorKept&&) = delete;
  LastErrorKept& operator=(LastErrorKept&&) = delete;

 private:
  DWORD mError;
};

std::wstring Lower(std::wstring text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](wchar_t c) { return static_cast<wchar_t>(std::towlower(c)); });
  return text;
}

std::string SidText(PSID sid) {
  wchar_t* text = nullptr;
  if (ConvertSidToStringSidW(sid, &text) == FALSE) {
    return {};
  }
  const LocalMemory owned(text);
  return ToUtf8(text);
}

// The SIDs that an access check, and CheckTokenMembership, find enabled in an account's token.
std::set<std::string> EnabledSids(const FakeAccount& account) {
  std::set<std::string> sids{account.sid, "S-1-1-0", "S-1-5-11"};
  if (account.interactive) {
    sids.insert("S-1-5-4");
  }
  if (account.network) {
    sids.insert("S-1-5-2");
  }
  if (account.administrator || account.sid == "S-1-5-18") {
    sids.insert("S-1-5-32-544");
  }
  return sids;
}

// The file object's generic mapping, which a pipe shares.
ACCESS_MASK MapFileRights(ACCESS_MASK mask) {
  GENERIC_MAPPING mapping{FILE_GENERIC_READ, FILE_GENERIC_WRITE, FILE_GENERIC_EXECUTE,
                          FILE_ALL_ACCESS};
  MapGenericMask(&mask, &mapping);
  return mask;
}

// What the DACL of `descriptor` grants an account of `sids` of `desired`, entry by entry in
// order, as the system's access check goes: a deny entry for a right not yet granted refuses it.
bool Granted(const std::wstring& descriptor, const std::set<std::string>& sids,
             ACCESS_MASK desired) {
  PSECURITY_DESCRIPTOR parsed = nullptr;
  if (ConvertStringSecurityDescriptorToSecurityDescriptorW(descriptor.c_str(), SDDL_REVISION_1,
                                                           &parsed, nullptr) == FALSE) {
    return false;
  }
  const LocalMemory owned(parsed);
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  PACL dacl = nullptr;
  if (GetSecurityDescriptorDacl(parsed, &present, &dacl, &defaulted) == FALSE) {
    return false;
  }
  if (present == FALSE || dacl == nullptr) {
    return true;  // no DACL: everyone is granted everything
  }
  desired = MapFileRights(desired);
  ACCESS_MASK granted = 0;
  ACL_SIZE_INFORMATION size{};
  GetAclInformation(dacl, &size, sizeof(size), AclSizeInformation);
  for (DWORD index = 0; index < size.AceCount && (desired & ~granted) != 0; ++index) {
    void* ace = nullptr;
    if (GetAce(dacl, index, &ace) == FALSE) {
      return false;
    }
    const auto* header = static_cast<const ACE_HEADER*>(ace);
    if (header->AceType == ACCESS_ALLOWED_ACE_TYPE) {
      auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
      if (sids.count(SidText(&allowed->SidStart)) != 0) {
        granted |= MapFileRights(allowed->Mask);
      }
    } else if (header->AceType == ACCESS_DENIED_ACE_TYPE) {
      auto* denied = static_cast<ACCESS_DENIED_ACE*>(ace);
      if (sids.count(SidText(&denied->SidStart)) != 0 &&
          (MapFileRights(denied->Mask) & desired & ~granted) != 0) {
        return false;
      }
    }
  }
  return (desired & ~granted) == 0;
}

std::wstring DescriptorText(const SECURITY_ATTRIBUTES* attributes, const std::string& creator) {
  if (attributes == nullptr || attributes->lpSecurityDescriptor == nullptr) {
    // A pipe's default: full control to LocalSystem, Administrators and the creator; reading to
    // Everyone and the anonymous account.
    return L"D:(A;;GA;;;SY)(A;;GA;;;BA)(A;;GA;;;" + *FromUtf8(creator) +
           L")(A;;GR;;;WD)(A;;GR;;;AN)";
  }
  wchar_t* text = nullptr;
  if (ConvertSecurityDescriptorToStringSecurityDescriptorW(
          attributes->lpSecurityDescriptor, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text,
          nullptr) == FALSE) {
    return L"D:";  // unreadable: nobody is granted anything
  }
  const LocalMemory owned(text);
  return text;
}

// The last error a failed call of the fake sets, kept until the machine's lock is released (which
// may change the thread's last error).
thread_local DWORD tFailure = ERROR_SUCCESS;
thread_local bool tFailed = false;

class Locked {
 public:
  explicit Locked(std::mutex& mutex) : mLock(mutex) { tFailed = false; }
  ~Locked() {
    mLock.unlock();
    if (tFailed) {
      ::SetLastError(tFailure);
    }
  }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;
  Locked(Locked&&) = delete;
  Locked& operator=(Locked&&) = delete;

 private:
  std::unique_lock<std::mutex> mLock;
};

bool IsPipeName(const std::wstring& name) { return Lower(name).rfind(L"\\\\.\\pipe\\", 0) == 0; }

}  // namespace

// --- The machine ---------------------------------------------------------------------------------

void StrictMachine::AddProcess(DWORD processId, const FakeAccount& account) {
  const std::lock_guard<std::mutex> lock(mMutex);
  mProcesses[processId] = account;
}

void StrictMachine::SetService(const FakeService& service) {
  const std::lock_guard<std::mutex> lock(mMutex);
  mService = service;
}

void StrictMachine::SetConsoleSession(DWORD session) {
  const std::lock_guard<std::mutex> lock(mMutex);
  mConsole = session;
}

void StrictMachine::FailNext(const std::string& call, DWORD error) {
  const std::lock_guard<std::mutex> lock(mMutex);
  mFaults[call] = error;
}

void StrictMachine::AfterServerProcessIdRead(std::function<void()> action) {
  const std::lock_guard<std::mutex> lock(mMutex);
  mAfterServerProcessIdRead = std::move(action);
}

std::vector<std::string> StrictMachine::Journal() const {
  const std::lock_guard<std::mutex> lock(mMutex);
  return mJournal;
}

bool StrictMachine::Journaled(const std::string& entry) const {
  const std::lock_guard<std::mutex> lock(mMutex);
  return std::find(mJournal.begin(), mJournal.end(), entry) != mJournal.end();
}

std::size_t StrictMachine::OpenObjects() const {
  const std::lock_guard<std::mutex> lock(mMutex);
  return mObjects.size();
}

void StrictMachine::Record(DWORD caller, const std::string& call, BOOL result, DWORD error) {
  std::string entry = std::to_string(caller) + " " + call + " " + (result != FALSE ? "1" : "0");
  if (result == FALSE) {
    entry += " " + std::to_string(error);
  }
  mJournal.push_back(std::move(entry));
}

std::uintptr_t StrictMachine::NewObject(const Object& object) {
  const std::uintptr_t handle = kFirstObject + 16 * mNextObject++;
  mObjects[handle] = object;
  return handle;
}

// --- One process's view --------------------------------------------------------------------------

StrictPipeSystem::StrictPipeSystem(StrictMachine& machine, DWORD processId, PipeSystem& real)
    : mMachine(machine), mProcessId(processId), mReal(real) {}

bool StrictPipeSystem::Faulted(const std::string& call) {
  const auto fault = mMachine.mFaults.find(call);
  if (fault == mMachine.mFaults.end()) {
    return false;
  }
  const DWORD error = fault->second;
  mMachine.mFaults.erase(fault);
  Fail(call, error);
  return true;
}

BOOL StrictPipeSystem::Fail(const std::string& call, DWORD error) {
  mMachine.Record(mProcessId, call, FALSE, error);
  tFailure = error;
  tFailed = true;
  ::SetLastError(error);
  return FALSE;
}

BOOL StrictPipeSystem::Succeed(const std::string& call) {
  mMachine.Record(mProcessId, call, TRUE, 0);
  return TRUE;
}

StrictMachine::Object* StrictPipeSystem::FindObject(const void* handle) {
  const auto found = mMachine.mObjects.find(reinterpret_cast<std::uintptr_t>(handle));
  return found == mMachine.mObjects.end() ? nullptr : &found->second;
}

HANDLE StrictPipeSystem::CreateNamedPipeW(const wchar_t* lpName, DWORD dwOpenMode, DWORD dwPipeMode,
                                          DWORD nMaxInstances, DWORD nOutBufferSize,
                                          DWORD nInBufferSize, DWORD nDefaultTimeOut,
                                          SECURITY_ATTRIBUTES* lpSecurityAttributes) {
  const std::wstring name = Lower(lpName);
  {
    const Locked lock(mMachine.mMutex);
    const auto existing = mMachine.mPipes.find(name);
    if (existing != mMachine.mPipes.end()) {
      if ((dwOpenMode & FILE_FLAG_FIRST_PIPE_INSTANCE) != 0 ||
          !Granted(existing->second.descriptor, EnabledSids(mMachine.mProcesses[mProcessId]),
                   FILE_CREATE_PIPE_INSTANCE)) {
        Fail("CreateNamedPipeW", ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
      }
    }
  }
  const HANDLE pipe =
      mReal.CreateNamedPipeW(lpName, dwOpenMode, dwPipeMode, nMaxInstances, nOutBufferSize,
                             nInBufferSize, nDefaultTimeOut, lpSecurityAttributes);
  const LastErrorKept kept;
  const Locked lock(mMachine.mMutex);
  if (pipe == INVALID_HANDLE_VALUE) {
    mMachine.Record(mProcessId, "CreateNamedPipeW", FALSE, GetLastError());
    return pipe;
  }
  StrictMachine::Pipe& record = mMachine.mPipes[name];
  if (record.instances == 0) {
    record.descriptor = DescriptorText(lpSecurityAttributes, mMachine.mProcesses[mProcessId].sid);
    record.rejectRemote = (dwPipeMode & PIPE_REJECT_REMOTE_CLIENTS) != 0;
    record.serverId = mProcessId;
  }
  ++record.instances;
  StrictMachine::End& end = mMachine.mEnds[pipe];
  end = StrictMachine::End{};
  end.server = true;
  end.name = name;
  mMachine.Record(mProcessId, "CreateNamedPipeW", TRUE, 0);
  return pipe;
}

BOOL StrictPipeSystem::ConnectNamedPipe(HANDLE hNamedPipe, OVERLAPPED* lpOverlapped) {
  return mReal.ConnectNamedPipe(hNamedPipe, lpOverlapped);
}

BOOL StrictPipeSystem::DisconnectNamedPipe(HANDLE hNamedPipe) {
  const BOOL result = mReal.DisconnectNamedPipe(hNamedPipe);
  const LastErrorKept kept;
  const Locked lock(mMachine.mMutex);
  const auto end = mMachine.mEnds.find(hNamedPipe);
  if (end != mMachine.mEnds.end()) {
    end->second.clientId = 0;
    end->second.read = false;
  }
  return result;
}

HANDLE StrictPipeSystem::CreateFileW(const wchar_t* lpFileName, DWORD dwDesiredAccess,
                                     DWORD dwShareMode, SECURITY_ATTRIBUTES* lpSecurityAttributes,
                                     DWORD dwCreationDisposition, DWORD dwFlagsAndAttributes,
                                     HANDLE hTemplateFile) {
  const std::wstring name = Lower(lpFileName);
  bool known = false;
  {
    const Locked lock(mMachine.mMutex);
    const auto pipe = mMachine.mPipes.find(name);
    known = pipe != mMachine.mPipes.end();
    if (known) {
      const FakeAccount& account = mMachine.mProcesses[mProcessId];
      if ((account.network && pipe->second.rejectRemote) ||
          !Granted(pipe->second.descriptor, EnabledSids(account), dwDesiredAccess)) {
        Fail("CreateFileW", ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
      }
    } else if (IsPipeName(name)) {
      // A pipe no process of this machine serves.
      Fail("CreateFileW", ERROR_FILE_NOT_FOUND);
      return INVALID_HANDLE_VALUE;
    }
  }
  const HANDLE file =
      mReal.CreateFileW(lpFileName, dwDesiredAccess, dwShareMode, lpSecurityAttributes,
                        dwCreationDisposition, dwFlagsAndAttributes, hTemplateFile);
  const LastErrorKept kept;
  const Locked lock(mMachine.mMutex);
  if (file == INVALID_HANDLE_VALUE) {
    mMachine.Record(mProcessId, "CreateFileW", FALSE, GetLastError());
    return file;
  }
  if (known) {
    StrictMachine::End& end = mMachine.mEnds[file];
    end = StrictMachine::End{};
    end.name = name;
    mMachine.mPipes[name].connecting.push_back(mProcessId);
  }
  mMachine.Record(mProcessId, "CreateFileW", TRUE, 0);
  return file;
}

BOOL StrictPipeSystem::WaitNamedPipeW(const wchar_t* lpNamedPipeName, DWORD nTimeOut) {
  return mReal.WaitNamedPipeW(lpNamedPipeName, nTimeOut);
}

BOOL StrictPipeSystem::ReadFile(HANDLE hFile, void* lpBuffer, DWORD nNumberOfBytesToRead,
                                DWORD* lpNumberOfBytesRead, OVERLAPPED* lpOverlapped) {
  const BOOL result =
      mReal.ReadFile(hFile, lpBuffer, nNumberOfBytesToRead, lpNumberOfBytesRead, lpOverlapped);
  const DWORD error = GetLastError();
  const LastErrorKept kept;
  const Locked lock(mMachine.mMutex);
  const auto end = mMachine.mEnds.find(hFile);
  if (end != mMachine.mEnds.end()) {
    if (result != FALSE && lpNumberOfBytesRead != nullptr && *lpNumberOfBytesRead > 0) {
      end->second.read = true;
    }
    if (lpOverlapped != nullptr && (result != FALSE || error == ERROR_IO_PENDING)) {
      end->second.reads.insert(lpOverlapped);
    }
  }
  return result;
}

BOOL StrictPipeSystem::WriteFile(HANDLE hFile, const void* lpBuffer, DWORD nNumberOfBytesToWrite,
                                 DWORD* lpNumberOfBytesWritten, OVERLAPPED* lpOverlapped) {
  return mReal.WriteFile(hFile, lpBuffer, nNumberOfBytesToWrite, lpNumberOfBytesWritten,
                         lpOverlapped);
}

BOOL StrictPipeSystem::GetOverlappedResult(HANDLE hFile, OVERLAPPED* lpOverlapped,
                                           DWORD* lpNumberOfBytesTransferred, BOOL bWait) {
  const BOOL result =
      mReal.GetOverlappedResult(hFile, lpOverlapped, lpNumberOfBytesTransferred, bWait);
  const DWORD error = GetLastError();
  const LastErrorKept kept;
  const Locked lock(mMachine.mMutex);
  const auto end = mMachine.mEnds.find(hFile);
  if (end != mMachine.mEnds.end() && end->second.reads.count(lpOverlapped) != 0 &&
      (result != FALSE || error != ERROR_IO_INCOMPLETE)) {
    end->second.reads.erase(lpOverlapped);
    if ((result != FALSE || error == ERROR_MORE_DATA) && *lpNumberOfBytesTransferred > 0) {
      end->second.read = true;
    }
  }
  return result;
}

BOOL StrictPipeSystem::CancelIoEx(HANDLE hFile, OVERLAPPED* lpOverlapped) {
  return mReal.CancelIoEx(hFile, lpOverlapped);
}

BOOL StrictPipeSystem::GetNamedPipeClientProcessId(HANDLE Pipe, ULONG* ClientProcessId) {
  const Locked lock(mMachine.mMutex);
  const auto end = mMachine.mEnds.find(Pipe);
  if (end == mMachine.mEnds.end() || !end->second.server) {
    return Fail("GetNamedPipeClientProcessId", ERROR_INVALID_HANDLE);
  }
  StrictMachine::Pipe& pipe = mMachine.mPipes[end->second.name];
  if (end->second.clientId == 0 && !pipe.connecting.empty()) {
    end->second.clientId = pipe.connecting.front();
    pipe.connecting.pop_front();
  }
  *ClientProcessId = end->second.clientId;
  return Succeed("GetNamedPipeClientProcessId");
}

BOOL StrictPipeSystem::GetNamedPipeServerProcessId(HANDLE Pipe, ULONG* ServerProcessId) {
  std::function<void()> after;
  {
    const Locked lock(mMachine.mMutex);
    const auto end = mMachine.mEnds.find(Pipe);
    if (end == mMachine.mEnds.end() || end->second.server) {
      return Fail("GetNamedPipeServerProcessId", ERROR_INVALID_HANDLE);
    }
    if (Faulted("GetNamedPipeServerProcessId")) {
      return FALSE;
    }
    *ServerProcessId = mMachine.mPipes[end->second.name].serverId;
    Succeed("GetNamedPipeServerProcessId");
    after.swap(mMachine.mAfterServerProcessIdRead);
  }
  if (after) {
    after();
  }
  return TRUE;
}

HANDLE StrictPipeSystem::OpenProcess(DWORD dwDesiredAccess, BOOL bInheritHandle,
                                     DWORD dwProcessId) {
  static_cast<void>(bInheritHandle);
  const Locked lock(mMachine.mMutex);
  if (mMachine.mProcesses.count(dwProcessId) == 0) {
    Fail("OpenProcess", ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  StrictMachine::Object process;
  process.kind = StrictMachine::Kind::PROCESS;
  process.processId = dwProcessId;
  process.access = dwDesiredAccess;
  Succeed("OpenProcess");
  return reinterpret_cast<HANDLE>(mMachine.NewObject(process));
}

BOOL StrictPipeSystem::CloseHandle(HANDLE hObject) {
  {
    const Locked lock(mMachine.mMutex);
    if (IsFakeObject(hObject)) {
      StrictMachine::Object* object = FindObject(hObject);
      if (object == nullptr || object->kind == StrictMachine::Kind::MANAGER ||
          object->kind == StrictMachine::Kind::SERVICE) {
        return Fail("CloseHandle", ERROR_INVALID_HANDLE);
      }
      mMachine.mObjects.erase(reinterpret_cast<std::uintptr_t>(hObject));
      return TRUE;
    }
    const auto end = mMachine.mEnds.find(hObject);
    if (end != mMachine.mEnds.end()) {
      if (end->second.server) {
        const auto pipe = mMachine.mPipes.find(end->second.name);
        if (pipe != mMachine.mPipes.end() && --pipe->second.instances == 0) {
          mMachine.mPipes.erase(pipe);
        }
      }
      mMachine.mEnds.erase(end);
    }
  }
  return mReal.CloseHandle(hObject);
}

DWORD StrictPipeSystem::WTSGetActiveConsoleSessionId() {
  const Locked lock(mMachine.mMutex);
  return mMachine.mConsole;
}

BOOL StrictPipeSystem::ImpersonateNamedPipeClient(HANDLE hNamedPipe) {
  const Locked lock(mMachine.mMutex);
  const auto end = mMachine.mEnds.find(hNamedPipe);
  if (end == mMachine.mEnds.end() || !end->second.server) {
    return Fail("ImpersonateNamedPipeClient", ERROR_INVALID_HANDLE);
  }
  if (Faulted("ImpersonateNamedPipeClient")) {
    return FALSE;
  }
  // The client's security context is that of the last message read: none before a read.
  if (!end->second.read) {
    return Fail("ImpersonateNamedPipeClient", ERROR_CANNOT_IMPERSONATE);
  }
  StrictMachine::Pipe& pipe = mMachine.mPipes[end->second.name];
  if (end->second.clientId == 0 && !pipe.connecting.empty()) {
    end->second.clientId = pipe.connecting.front();
    pipe.connecting.pop_front();
  }
  mMachine.mImpersonating[GetCurrentThreadId()] = end->second.clientId;
  return Succeed("ImpersonateNamedPipeClient");
}

BOOL StrictPipeSystem::RevertToSelf() {
  const Locked lock(mMachine.mMutex);
  if (Faulted("RevertToSelf")) {
    return FALSE;
  }
  mMachine.mImpersonating.erase(GetCurrentThreadId());
  return Succeed("RevertToSelf");
}

BOOL StrictPipeSystem::OpenThreadToken(HANDLE ThreadHandle, DWORD DesiredAccess, BOOL OpenAsSelf,
                                       HANDLE* TokenHandle) {
  static_cast<void>(OpenAsSelf);
  const Locked lock(mMachine.mMutex);
  const auto impersonating = mMachine.mImpersonating.find(GetCurrentThreadId());
  if (ThreadHandle != GetCurrentThread() || impersonating == mMachine.mImpersonating.end()) {
    return Fail("OpenThreadToken", ERROR_NO_TOKEN);
  }
  StrictMachine::Object token;
  token.kind = StrictMachine::Kind::TOKEN;
  token.processId = impersonating->second;
  token.impersonation = true;
  token.access = DesiredAccess;
  *TokenHandle = reinterpret_cast<HANDLE>(mMachine.NewObject(token));
  return Succeed("OpenThreadToken");
}

BOOL StrictPipeSystem::OpenProcessToken(HANDLE ProcessHandle, DWORD DesiredAccess,
                                        HANDLE* TokenHandle) {
  const Locked lock(mMachine.mMutex);
  DWORD target = mProcessId;
  if (ProcessHandle != GetCurrentProcess()) {
    const StrictMachine::Object* process = FindObject(ProcessHandle);
    if (process == nullptr || process->kind != StrictMachine::Kind::PROCESS) {
      return Fail("OpenProcessToken", ERROR_INVALID_HANDLE);
    }
    if ((process->access & (PROCESS_QUERY_INFORMATION | PROCESS_QUERY_LIMITED_INFORMATION)) == 0) {
      return Fail("OpenProcessToken", ERROR_ACCESS_DENIED);
    }
    target = process->processId;
  }
  const FakeAccount& caller = mMachine.mProcesses[mProcessId];
  // Another account's process: only with SE_DEBUG_NAME enabled.
  if (mMachine.mProcesses[target].sid != caller.sid && !caller.debugPrivilege) {
    return Fail("OpenProcessToken", ERROR_ACCESS_DENIED);
  }
  StrictMachine::Object token;
  token.kind = StrictMachine::Kind::TOKEN;
  token.processId = target;
  token.access = DesiredAccess;
  *TokenHandle = reinterpret_cast<HANDLE>(mMachine.NewObject(token));
  return Succeed("OpenProcessToken");
}

BOOL StrictPipeSystem::GetTokenInformation(HANDLE TokenHandle,
                                           TOKEN_INFORMATION_CLASS TokenInformationClass,
                                           void* TokenInformation, DWORD TokenInformationLength,
                                           DWORD* ReturnLength) {
  const Locked lock(mMachine.mMutex);
  const StrictMachine::Object* token = FindObject(TokenHandle);
  if (token == nullptr || token->kind != StrictMachine::Kind::TOKEN) {
    return Fail("GetTokenInformation", ERROR_INVALID_HANDLE);
  }
  if ((token->access & TOKEN_QUERY) == 0) {
    return Fail("GetTokenInformation", ERROR_ACCESS_DENIED);
  }
  const FakeAccount& account = mMachine.mProcesses[token->processId];
  if (TokenInformationClass == TokenSessionId) {
    *ReturnLength = sizeof(DWORD);
    if (TokenInformationLength < sizeof(DWORD)) {
      return Fail("GetTokenInformation", ERROR_INSUFFICIENT_BUFFER);
    }
    const DWORD session = account.session;
    std::memcpy(TokenInformation, &session, sizeof(session));
    return Succeed("GetTokenInformation");
  }
  if (TokenInformationClass != TokenUser) {
    return Fail("GetTokenInformation", ERROR_INVALID_PARAMETER);  // not modelled
  }
  PSID sid = nullptr;
  if (ConvertStringSidToSidW(FromUtf8(account.sid)->c_str(), &sid) == FALSE) {
    return Fail("GetTokenInformation", ERROR_INVALID_SID);
  }
  const LocalMemory owned(sid);
  const DWORD sidBytes = GetLengthSid(sid);
  *ReturnLength = static_cast<DWORD>(sizeof(TOKEN_USER)) + sidBytes;
  if (TokenInformationLength < *ReturnLength) {
    return Fail("GetTokenInformation", ERROR_INSUFFICIENT_BUFFER);
  }
  auto* bytes = static_cast<BYTE*>(TokenInformation);
  TOKEN_USER user{};
  user.User.Sid = bytes + sizeof(TOKEN_USER);
  std::memcpy(bytes, &user, sizeof(user));
  std::memcpy(bytes + sizeof(TOKEN_USER), sid, sidBytes);
  return Succeed("GetTokenInformation");
}

BOOL StrictPipeSystem::CheckTokenMembership(HANDLE TokenHandle, PSID SidToCheck, BOOL* IsMember) {
  const Locked lock(mMachine.mMutex);
  const StrictMachine::Object* token = FindObject(TokenHandle);
  if (token == nullptr || token->kind != StrictMachine::Kind::TOKEN) {
    return Fail("CheckTokenMembership", ERROR_INVALID_HANDLE);
  }
  if ((token->access & TOKEN_QUERY) == 0) {
    return Fail("CheckTokenMembership", ERROR_ACCESS_DENIED);
  }
  if (!token->impersonation) {
    return Fail("CheckTokenMembership", ERROR_NO_IMPERSONATION_TOKEN);
  }
  *IsMember = EnabledSids(mMachine.mProcesses[token->processId]).count(SidText(SidToCheck)) != 0
                  ? TRUE
                  : FALSE;
  return Succeed("CheckTokenMembership");
}

SC_HANDLE StrictPipeSystem::OpenSCManagerW(const wchar_t* lpMachineName,
                                           const wchar_t* lpDatabaseName, DWORD dwDesiredAccess) {
  const Locked lock(mMachine.mMutex);
  if (lpMachineName != nullptr || lpDatabaseName != nullptr) {
    Fail("OpenSCManagerW", ERROR_INVALID_PARAMETER);  // only the local, active database
    return nullptr;
  }
  const FakeAccount& caller = mMachine.mProcesses[mProcessId];
  constexpr DWORD kEveryone = SC_MANAGER_CONNECT | SC_MANAGER_ENUMERATE_SERVICE |
                              SC_MANAGER_QUERY_LOCK_STATUS | STANDARD_RIGHTS_READ;
  if (!caller.administrator && caller.sid != "S-1-5-18" && (dwDesiredAccess & ~kEveryone) != 0) {
    Fail("OpenSCManagerW", ERROR_ACCESS_DENIED);
    return nullptr;
  }
  StrictMachine::Object manager;
  manager.kind = StrictMachine::Kind::MANAGER;
  manager.access = dwDesiredAccess;
  Succeed("OpenSCManagerW");
  return reinterpret_cast<SC_HANDLE>(mMachine.NewObject(manager));
}

SC_HANDLE StrictPipeSystem::OpenServiceW(SC_HANDLE hSCManager, const wchar_t* lpServiceName,
                                         DWORD dwDesiredAccess) {
  const Locked lock(mMachine.mMutex);
  const StrictMachine::Object* manager = FindObject(hSCManager);
  if (manager == nullptr || manager->kind != StrictMachine::Kind::MANAGER) {
    Fail("OpenServiceW", ERROR_INVALID_HANDLE);
    return nullptr;
  }
  if ((manager->access & SC_MANAGER_CONNECT) == 0) {
    Fail("OpenServiceW", ERROR_ACCESS_DENIED);
    return nullptr;
  }
  if (!mMachine.mService.installed || Lower(lpServiceName) != L"biometrics") {
    Fail("OpenServiceW", ERROR_SERVICE_DOES_NOT_EXIST);
    return nullptr;
  }
  // A service's default security, for a user who is no Administrator.
  const FakeAccount& caller = mMachine.mProcesses[mProcessId];
  constexpr DWORD kUsers = READ_CONTROL | SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS |
                           SERVICE_ENUMERATE_DEPENDENTS | SERVICE_INTERROGATE |
                           SERVICE_USER_DEFINED_CONTROL;
  if (!caller.administrator && caller.sid != "S-1-5-18" && (dwDesiredAccess & ~kUsers) != 0) {
    Fail("OpenServiceW", ERROR_ACCESS_DENIED);
    return nullptr;
  }
  StrictMachine::Object service;
  service.kind = StrictMachine::Kind::SERVICE;
  service.access = dwDesiredAccess;
  Succeed("OpenServiceW");
  return reinterpret_cast<SC_HANDLE>(mMachine.NewObject(service));
}

BOOL StrictPipeSystem::QueryServiceStatusEx(SC_HANDLE hService, SC_STATUS_TYPE InfoLevel,
                                            BYTE* lpBuffer, DWORD cbBufSize,
                                            DWORD* pcbBytesNeeded) {
  const Locked lock(mMachine.mMutex);
  const StrictMachine::Object* service = FindObject(hService);
  if (service == nullptr || service->kind != StrictMachine::Kind::SERVICE) {
    return Fail("QueryServiceStatusEx", ERROR_INVALID_HANDLE);
  }
  if ((service->access & SERVICE_QUERY_STATUS) == 0) {
    return Fail("QueryServiceStatusEx", ERROR_ACCESS_DENIED);
  }
  if (InfoLevel != SC_STATUS_PROCESS_INFO) {
    return Fail("QueryServiceStatusEx", ERROR_INVALID_LEVEL);
  }
  *pcbBytesNeeded = sizeof(SERVICE_STATUS_PROCESS);
  if (cbBufSize < sizeof(SERVICE_STATUS_PROCESS)) {
    return Fail("QueryServiceStatusEx", ERROR_INSUFFICIENT_BUFFER);
  }
  SERVICE_STATUS_PROCESS status{};
  status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  status.dwCurrentState = mMachine.mService.state;
  status.dwProcessId = mMachine.mService.state == SERVICE_STOPPED ? 0 : mMachine.mService.processId;
  std::memcpy(lpBuffer, &status, sizeof(status));
  return Succeed("QueryServiceStatusEx");
}

BOOL StrictPipeSystem::QueryServiceConfigW(SC_HANDLE hService,
                                           QUERY_SERVICE_CONFIGW* lpServiceConfig, DWORD cbBufSize,
                                           DWORD* pcbBytesNeeded) {
  const Locked lock(mMachine.mMutex);
  const StrictMachine::Object* service = FindObject(hService);
  if (service == nullptr || service->kind != StrictMachine::Kind::SERVICE) {
    return Fail("QueryServiceConfigW", ERROR_INVALID_HANDLE);
  }
  if ((service->access & SERVICE_QUERY_CONFIG) == 0) {
    return Fail("QueryServiceConfigW", ERROR_ACCESS_DENIED);
  }
  const std::wstring binary = L"\"C:\\Program Files\\Biometrics\\biometrics.exe\" service";
  const std::wstring& account = mMachine.mService.account;
  const std::wstring display = L"Biometrics";
  // The structure, then its strings: the path, an empty group, an empty dependency list (two
  // terminators), the account and the display name.
  const std::size_t characters =
      binary.size() + 1 + 1 + 2 + account.size() + 1 + display.size() + 1;
  *pcbBytesNeeded =
      static_cast<DWORD>(sizeof(QUERY_SERVICE_CONFIGW) + characters * sizeof(wchar_t));
  if (lpServiceConfig == nullptr || cbBufSize < *pcbBytesNeeded) {
    return Fail("QueryServiceConfigW", ERROR_INSUFFICIENT_BUFFER);
  }
  auto* text = reinterpret_cast<wchar_t*>(lpServiceConfig + 1);
  const auto put = [&text](const std::wstring& value, std::size_t terminators) {
    wchar_t* start = text;
    std::copy(value.begin(), value.end(), text);
    text += value.size();
    for (std::size_t i = 0; i < terminators; ++i) {
      *text++ = L'\0';
    }
    return start;
  };
  QUERY_SERVICE_CONFIGW config{};
  config.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  config.dwStartType = SERVICE_AUTO_START;
  config.dwErrorControl = SERVICE_ERROR_NORMAL;
  config.lpBinaryPathName = put(binary, 1);
  config.lpLoadOrderGroup = put(L"", 1);
  config.lpDependencies = put(L"", 2);
  config.lpServiceStartName = put(account, 1);
  config.lpDisplayName = put(display, 1);
  *lpServiceConfig = config;
  return Succeed("QueryServiceConfigW");
}

BOOL StrictPipeSystem::CloseServiceHandle(SC_HANDLE hSCObject) {
  const Locked lock(mMachine.mMutex);
  const StrictMachine::Object* object = FindObject(hSCObject);
  if (object == nullptr || (object->kind != StrictMachine::Kind::MANAGER &&
                            object->kind != StrictMachine::Kind::SERVICE)) {
    return Fail("CloseServiceHandle", ERROR_INVALID_HANDLE);
  }
  mMachine.mObjects.erase(reinterpret_cast<std::uintptr_t>(hSCObject));
  return TRUE;
}

}  // namespace Biometrics::testing
