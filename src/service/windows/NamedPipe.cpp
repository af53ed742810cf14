#include "service/windows/NamedPipe.h"

#include "platform/Utf8.h"

#include <windows.h>

#include <sddl.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

namespace Biometrics::service {
namespace {

constexpr DWORD kBufferBytes = 64 * 1024;
// How long a client waits for a free instance while the server is between two accepts.
constexpr DWORD kConnectWaitMs = 5000;

DWORD ClampedMs(std::chrono::milliseconds timeout) {
  const auto ms = std::max<std::chrono::milliseconds::rep>(0, timeout.count());
  return static_cast<DWORD>(std::min<std::chrono::milliseconds::rep>(ms, INFINITE - 1));
}

// Ends an overlapped operation that is still under way, and waits until the system no longer
// writes into its buffer or OVERLAPPED.
DWORD CancelAndSettle(HANDLE handle, OVERLAPPED& overlapped) {
  CancelIoEx(handle, &overlapped);
  DWORD transferred = 0;
  GetOverlappedResult(handle, &overlapped, &transferred, TRUE);
  return transferred;
}

class PipeConnection final : public Connection {
 public:
  PipeConnection(UniqueHandle pipe, PeerIdentity peer)
      : mPipe(std::move(pipe)),
        mPeer(std::move(peer)),
        mClosed(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
        mReadDone(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
        mWriteDone(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
    if (!mClosed || !mReadDone || !mWriteDone) {
      throw std::runtime_error("CreateEvent failed: " + SystemMessage(GetLastError()));
    }
  }

  ReadStatus ReadLine(std::string* line, std::size_t limit,
                      std::chrono::milliseconds timeout) override {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const std::size_t end = mPending.find('\n');
      if (end != std::string::npos && end <= limit) {
        line->assign(mPending, 0, end);
        mPending.erase(0, end + 1);
        return ReadStatus::LINE;
      }
      if (mPending.size() > limit) {
        return ReadStatus::TOO_LONG;
      }
      if (WaitForSingleObject(mClosed.get(), 0) == WAIT_OBJECT_0) {
        return ReadStatus::CLOSED;
      }
      OVERLAPPED overlapped{};
      overlapped.hEvent = mReadDone.get();
      ResetEvent(mReadDone.get());
      DWORD got = 0;
      if (ReadFile(mPipe.get(), mChunk.data(), static_cast<DWORD>(mChunk.size()), &got,
                   &overlapped) == FALSE) {
        const DWORD error = GetLastError();
        if (error == ERROR_MORE_DATA) {
          GetOverlappedResult(mPipe.get(), &overlapped, &got, FALSE);
        } else if (error != ERROR_IO_PENDING) {
          return ReadStatus::CLOSED;  // broken pipe: the client went away
        } else {
          const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
              deadline - std::chrono::steady_clock::now());
          const std::array<HANDLE, 2> events{mReadDone.get(), mClosed.get()};
          const DWORD woke = WaitForMultipleObjects(2, events.data(), FALSE, ClampedMs(left));
          if (woke == WAIT_OBJECT_0) {
            if (GetOverlappedResult(mPipe.get(), &overlapped, &got, FALSE) == FALSE &&
                GetLastError() != ERROR_MORE_DATA) {
              return ReadStatus::CLOSED;
            }
          } else {
            // What came before the cancel is the client's too.
            got = CancelAndSettle(mPipe.get(), overlapped);
            mPending.append(mChunk.data(), got);
            return woke == WAIT_TIMEOUT ? ReadStatus::TIMED_OUT : ReadStatus::CLOSED;
          }
        }
      } else {
        GetOverlappedResult(mPipe.get(), &overlapped, &got, FALSE);
      }
      mPending.append(mChunk.data(), got);
    }
  }

  bool WriteLine(std::string_view line, std::chrono::milliseconds timeout) override {
    std::string text(line);
    text += '\n';
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::size_t sent = 0;
    while (sent < text.size()) {
      if (WaitForSingleObject(mClosed.get(), 0) == WAIT_OBJECT_0) {
        return false;
      }
      OVERLAPPED overlapped{};
      overlapped.hEvent = mWriteDone.get();
      ResetEvent(mWriteDone.get());
      const DWORD size =
          static_cast<DWORD>(std::min<std::size_t>(text.size() - sent, kBufferBytes));
      DWORD put = 0;
      if (WriteFile(mPipe.get(), text.data() + sent, size, &put, &overlapped) == FALSE) {
        if (GetLastError() != ERROR_IO_PENDING) {
          return false;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        const std::array<HANDLE, 2> events{mWriteDone.get(), mClosed.get()};
        if (WaitForMultipleObjects(2, events.data(), FALSE, ClampedMs(left)) != WAIT_OBJECT_0) {
          CancelAndSettle(mPipe.get(), overlapped);
          return false;  // a client that does not read, or Close
        }
      }
      if (GetOverlappedResult(mPipe.get(), &overlapped, &put, FALSE) == FALSE) {
        return false;
      }
      sent += put;
    }
    return true;
  }

  [[nodiscard]] const PeerIdentity& Peer() const override { return mPeer; }

  void Close() override { SetEvent(mClosed.get()); }

 private:
  UniqueHandle mPipe;
  PeerIdentity mPeer;
  UniqueHandle mClosed;
  UniqueHandle mReadDone;   // the reader's alone
  UniqueHandle mWriteDone;  // the writer's alone
  std::string mPending;     // the reader's alone: bytes after the last whole line
  std::array<char, 4096> mChunk{};
};

std::wstring PipeName(const std::string& name) {
  const std::optional<std::wstring> wide = FromUtf8(name);
  if (!wide || wide->empty()) {
    throw std::runtime_error("the pipe's name \"" + name + "\" is not UTF-8 text");
  }
  return *wide;
}

bool IsMember(HANDLE token, WELL_KNOWN_SID_TYPE group, bool* member, std::string* problem) {
  std::array<BYTE, SECURITY_MAX_SID_SIZE> sid{};
  DWORD size = static_cast<DWORD>(sid.size());
  BOOL isMember = FALSE;
  if (CreateWellKnownSid(group, nullptr, sid.data(), &size) == FALSE ||
      CheckTokenMembership(token, sid.data(), &isMember) == FALSE) {
    *problem = "CheckTokenMembership: " + SystemMessage(GetLastError());
    return false;
  }
  *member = isMember != FALSE;
  return true;
}

// The client's token as the pipe gives it, by impersonating the client for as long as it takes to
// open its thread token.
bool ImpersonatedToken(HANDLE pipe, UniqueHandle* token, DWORD* error) {
  if (ImpersonateNamedPipeClient(pipe) == FALSE) {
    *error = GetLastError();
    return false;
  }
  const Impersonation reverting;
  HANDLE opened = nullptr;
  if (OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &opened) == FALSE) {
    *error = GetLastError();
    return false;
  }
  token->reset(opened);
  return true;
}

// The client process's own token, as an identification token that CheckTokenMembership accepts.
bool ProcessToken(ULONG processId, UniqueHandle* token, DWORD* error) {
  const UniqueHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, processId));
  HANDLE primary = nullptr;
  if (!process ||
      OpenProcessToken(process.get(), TOKEN_QUERY | TOKEN_DUPLICATE, &primary) == FALSE) {
    *error = GetLastError();
    return false;
  }
  const UniqueHandle primaryToken(primary);
  HANDLE duplicate = nullptr;
  if (DuplicateToken(primaryToken.get(), SecurityIdentification, &duplicate) == FALSE) {
    *error = GetLastError();
    return false;
  }
  token->reset(duplicate);
  return true;
}

// The client's identity, read from its token; the client connects at identification level, so
// the server can read its token and act as it in nothing.
PeerIdentity IdentifyClient(HANDLE pipe) {
  ULONG processId = 0;
  GetNamedPipeClientProcessId(pipe, &processId);
  PeerIdentity peer;
  UniqueHandle token;
  DWORD error = 0;
  // Some versions of Windows let a server impersonate only after it has read from the pipe
  // (ERROR_CANNOT_IMPERSONATE), and the service reads nothing from a client it has not admitted:
  // the client process's token stands in then.
  if (!ImpersonatedToken(pipe, &token, &error) &&
      (error != ERROR_CANNOT_IMPERSONATE || !ProcessToken(processId, &token, &error))) {
    peer.refusal = "the client's token cannot be read: " + SystemMessage(error);
    peer.description = "pid " + std::to_string(processId);
    return peer;
  }
  PipeClient client;
  std::string problem;
  if (!ReadPipeClient(token.get(), WTSGetActiveConsoleSessionId(), &client, &problem)) {
    peer.refusal = "the client's token cannot be read: " + problem;
    peer.description = "pid " + std::to_string(processId);
    return peer;
  }
  const PipeAdmission admission = AdmitPipeClient(client);
  peer.admitted = admission.admitted;
  peer.privileged = admission.privileged;
  peer.refusal = admission.refusal;
  peer.id = client.sid;
  peer.sid = client.sid;
  peer.description = DescribePipeClient(client, processId);
  return peer;
}

class PipeListener final : public Listener {
 public:
  explicit PipeListener(std::string name)
      : mName(std::move(name)),
        mWideName(PipeName(mName)),
        mSecurity(PipeSecurityDescriptor()),
        mClosed(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
        mConnected(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
    if (!mClosed || !mConnected) {
      throw std::runtime_error("CreateEvent failed: " + SystemMessage(GetLastError()));
    }
    // The first instance, so that no other process can have made the pipe before us and read
    // what our clients write.
    mNext = CreateInstance(FILE_FLAG_FIRST_PIPE_INSTANCE);
  }

  std::unique_ptr<Connection> Accept() override {
    for (;;) {
      if (WaitForSingleObject(mClosed.get(), 0) == WAIT_OBJECT_0 || !mNext) {
        return nullptr;
      }
      OVERLAPPED overlapped{};
      overlapped.hEvent = mConnected.get();
      ResetEvent(mConnected.get());
      bool connected = false;
      if (ConnectNamedPipe(mNext.get(), &overlapped) == FALSE) {
        const DWORD error = GetLastError();
        if (error == ERROR_PIPE_CONNECTED) {
          connected = true;
        } else if (error == ERROR_IO_PENDING) {
          const std::array<HANDLE, 2> events{mConnected.get(), mClosed.get()};
          if (WaitForMultipleObjects(2, events.data(), FALSE, INFINITE) != WAIT_OBJECT_0) {
            CancelAndSettle(mNext.get(), overlapped);
            return nullptr;
          }
          DWORD unused = 0;
          connected = GetOverlappedResult(mNext.get(), &overlapped, &unused, FALSE) != FALSE;
        }
      }
      if (!connected) {
        // The client went away during the connect: that instance is of no further use.
        DisconnectNamedPipe(mNext.get());
        continue;
      }
      UniqueHandle client = std::move(mNext);
      // The next instance exists before this one is handed out, so the name is never free.
      mNext = CreateInstance(0);
      PeerIdentity peer = IdentifyClient(client.get());
      return std::make_unique<PipeConnection>(std::move(client), std::move(peer));
    }
  }

  void Close() override { SetEvent(mClosed.get()); }

  [[nodiscard]] std::string Endpoint() const override { return mName; }

 private:
  UniqueHandle CreateInstance(DWORD firstInstance) {
    SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), mSecurity.get(), FALSE};
    UniqueHandle pipe(CreateNamedPipeW(
        mWideName.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | firstInstance,
        PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
        PIPE_UNLIMITED_INSTANCES, kBufferBytes, kBufferBytes, 0, &attributes));
    if (!pipe) {
      const DWORD error = GetLastError();
      if (firstInstance != 0) {
        throw std::runtime_error("cannot create the pipe " + mName + ": " +
                                 (error == ERROR_ACCESS_DENIED
                                      ? std::string("another process serves it already")
                                      : SystemMessage(error)));
      }
      // Out of resources for now: Accept returns null, and the server ends.
      return UniqueHandle();
    }
    return pipe;
  }

  std::string mName;
  std::wstring mWideName;
  LocalMemory mSecurity;
  UniqueHandle mClosed;
  UniqueHandle mConnected;
  UniqueHandle mNext;  // the instance the next client connects to; Accept's alone
};

// The token's user, as SID text, and whether it is LocalSystem.
bool ReadTokenUser(HANDLE token, std::string* sid, bool* system, std::string* problem) {
  // TOKEN_USER and the SID that follows it.
  std::array<BYTE, sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE> user{};
  DWORD size = 0;
  if (GetTokenInformation(token, TokenUser, user.data(), static_cast<DWORD>(user.size()), &size) ==
      FALSE) {
    *problem = "GetTokenInformation(TokenUser): " + SystemMessage(GetLastError());
    return false;
  }
  TOKEN_USER tokenUser{};
  std::memcpy(&tokenUser, user.data(), sizeof(tokenUser));
  wchar_t* text = nullptr;
  if (ConvertSidToStringSidW(tokenUser.User.Sid, &text) == FALSE) {
    *problem = "ConvertSidToStringSid: " + SystemMessage(GetLastError());
    return false;
  }
  const LocalMemory ownedText(text);
  *sid = ToUtf8(text);
  *system = IsWellKnownSid(tokenUser.User.Sid, WinLocalSystemSid) != FALSE;
  return true;
}

// The account a process runs as, from its primary token.
bool ProcessUser(HANDLE process, PipeServer* user, std::string* problem) {
  HANDLE opened = nullptr;
  if (OpenProcessToken(process, TOKEN_QUERY, &opened) == FALSE) {
    *problem = "OpenProcessToken: " + SystemMessage(GetLastError());
    return false;
  }
  const UniqueHandle token(opened);
  return ReadTokenUser(token.get(), &user->sid, &user->system, problem);
}

// Whether the process serving `pipe` may answer this client (AdmitPipeServer). A server that
// cannot be identified is refused: a client that went on regardless could be answered by anyone.
bool AdmitServer(HANDLE pipe, ULONG* serverId, std::string* problem) {
  std::string reason;
  if (GetNamedPipeServerProcessId(pipe, serverId) == FALSE) {
    reason = "GetNamedPipeServerProcessId: " + SystemMessage(GetLastError());
  } else if (const UniqueHandle server(
                 OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, *serverId));
             !server) {
    reason = "OpenProcess(" + std::to_string(*serverId) + "): " + SystemMessage(GetLastError());
  } else {
    PipeServer serving;
    PipeServer own;
    if (ProcessUser(server.get(), &serving, &reason) &&
        ProcessUser(GetCurrentProcess(), &own, &reason)) {
      const PipeServerAdmission admission = AdmitPipeServer(serving, own.sid);
      *problem = admission.refusal;
      return admission.admitted;
    }
  }
  *problem = "cannot tell who serves the pipe, so it is not trusted: " + reason;
  return false;
}

}  // namespace

bool ReadPipeClient(HANDLE token, std::uint32_t consoleSession, PipeClient* client,
                    std::string* problem) {
  if (!ReadTokenUser(token, &client->sid, &client->system, problem)) {
    return false;
  }
  DWORD size = 0;
  DWORD session = 0;
  if (GetTokenInformation(token, TokenSessionId, &session, sizeof(session), &size) == FALSE) {
    *problem = "GetTokenInformation(TokenSessionId): " + SystemMessage(GetLastError());
    return false;
  }
  client->session = session;
  client->consoleSession = consoleSession;
  return IsMember(token, WinBuiltinAdministratorsSid, &client->administrator, problem) &&
         IsMember(token, WinInteractiveSid, &client->interactive, problem);
}

LocalMemory PipeSecurityDescriptor() {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (ConvertStringSecurityDescriptorToSecurityDescriptorW(kPipeSecurityDescriptor, SDDL_REVISION_1,
                                                           &descriptor, nullptr) == FALSE) {
    throw std::runtime_error("the pipe's security descriptor does not parse: " +
                             SystemMessage(GetLastError()));
  }
  return LocalMemory(descriptor);
}

std::unique_ptr<Listener> ListenOnPipe(const std::string& name) {
  return std::make_unique<PipeListener>(name);
}

std::unique_ptr<Connection> ConnectToService(const std::string& endpoint, std::string* error) {
  const std::optional<std::wstring> wide = FromUtf8(endpoint);
  if (!wide || wide->empty()) {
    *error = "connect: the pipe's name \"" + endpoint + "\" is not UTF-8 text";
    return nullptr;
  }
  const std::wstring& name = *wide;
  // A busy pipe is retried a few times: another client may take the instance that came free.
  for (int attempt = 0;; ++attempt) {
    // Identification level: the service may read who we are, and act as us in nothing.
    // FILE_WRITE_DATA, not GENERIC_WRITE: interactive users may not create pipe instances.
    UniqueHandle pipe(CreateFileW(
        name.c_str(), GENERIC_READ | FILE_WRITE_DATA, 0, nullptr, OPEN_EXISTING,
        FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr));
    if (pipe) {
      ULONG serverId = 0;
      std::string problem;
      if (!AdmitServer(pipe.get(), &serverId, &problem)) {
        *error = "connect " + endpoint + ": ";
        error->append(problem);
        return nullptr;
      }
      PeerIdentity server;
      server.admitted = true;
      server.description = "the service (pid " + std::to_string(serverId) + ")";
      return std::make_unique<PipeConnection>(std::move(pipe), std::move(server));
    }
    const DWORD failure = GetLastError();
    if (failure == ERROR_PIPE_BUSY && attempt < 3 &&
        WaitNamedPipeW(name.c_str(), kConnectWaitMs) != FALSE) {
      continue;
    }
    *error = "connect " + endpoint + ": " + SystemMessage(failure);
    return nullptr;
  }
}

}  // namespace Biometrics::service
