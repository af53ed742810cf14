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

using Clock = std::chrono::steady_clock;

constexpr DWORD kBufferBytes = 64 * 1024;
constexpr std::size_t kChunkBytes = 4096;
// How long a client waits for a free instance while the server is between two accepts.
constexpr DWORD kConnectWaitMs = 5000;
// Clients connected and not yet heard from, watched at once with the listener's two events
// (WaitForMultipleObjects takes at most MAXIMUM_WAIT_OBJECTS); later ones wait in the pipe.
constexpr std::size_t kMaxArrivals = MAXIMUM_WAIT_OBJECTS - 2;

DWORD ClampedMs(std::chrono::milliseconds timeout) {
  const auto ms = std::max<std::chrono::milliseconds::rep>(0, timeout.count());
  return static_cast<DWORD>(std::min<std::chrono::milliseconds::rep>(ms, INFINITE - 1));
}

UniqueHandle NewEvent() {
  UniqueHandle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!event) {
    throw std::runtime_error("CreateEvent failed: " + SystemMessage(GetLastError()));
  }
  return event;
}

// Ends an overlapped operation that is still under way, and waits until the system no longer
// writes into its buffer or OVERLAPPED.
DWORD CancelAndSettle(PipeSystem& system, HANDLE handle, OVERLAPPED& overlapped) {
  system.CancelIoEx(handle, &overlapped);
  DWORD transferred = 0;
  system.GetOverlappedResult(handle, &overlapped, &transferred, TRUE);
  return transferred;
}

class PipeConnection final : public Connection {
 public:
  // `client` is what the server read of its client's token; none on the client's side.
  PipeConnection(PipeSystem& system, SystemHandle pipe, PeerIdentity peer,
                 std::optional<PipeClient> client, std::string received)
      : mSystem(system),
        mPipe(std::move(pipe)),
        mPeer(std::move(peer)),
        mClient(std::move(client)),
        mClosed(NewEvent()),
        mReadDone(NewEvent()),
        mWriteDone(NewEvent()),
        mPending(std::move(received)) {}

  ReadStatus ReadLine(std::string* line, std::size_t limit,
                      std::chrono::milliseconds timeout) override {
    const auto deadline = Clock::now() + timeout;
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
      if (mSystem.ReadFile(mPipe.get(), mChunk.data(), static_cast<DWORD>(mChunk.size()), &got,
                           &overlapped) == FALSE) {
        const DWORD error = GetLastError();
        if (error == ERROR_MORE_DATA) {
          mSystem.GetOverlappedResult(mPipe.get(), &overlapped, &got, FALSE);
        } else if (error != ERROR_IO_PENDING) {
          return ReadStatus::CLOSED;  // broken pipe: the client went away
        } else {
          const auto left =
              std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
          const std::array<HANDLE, 2> events{mReadDone.get(), mClosed.get()};
          const DWORD woke = WaitForMultipleObjects(2, events.data(), FALSE, ClampedMs(left));
          if (woke == WAIT_OBJECT_0) {
            if (mSystem.GetOverlappedResult(mPipe.get(), &overlapped, &got, FALSE) == FALSE &&
                GetLastError() != ERROR_MORE_DATA) {
              return ReadStatus::CLOSED;
            }
          } else {
            // What came before the cancel is the client's too.
            got = CancelAndSettle(mSystem, mPipe.get(), overlapped);
            mPending.append(mChunk.data(), got);
            return woke == WAIT_TIMEOUT ? ReadStatus::TIMED_OUT : ReadStatus::CLOSED;
          }
        }
      } else {
        mSystem.GetOverlappedResult(mPipe.get(), &overlapped, &got, FALSE);
      }
      mPending.append(mChunk.data(), got);
    }
  }

  bool WriteLine(std::string_view line, std::chrono::milliseconds timeout) override {
    std::string text(line);
    text += '\n';
    const auto deadline = Clock::now() + timeout;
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
      if (mSystem.WriteFile(mPipe.get(), text.data() + sent, size, &put, &overlapped) == FALSE) {
        if (GetLastError() != ERROR_IO_PENDING) {
          return false;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        const std::array<HANDLE, 2> events{mWriteDone.get(), mClosed.get()};
        if (WaitForMultipleObjects(2, events.data(), FALSE, ClampedMs(left)) != WAIT_OBJECT_0) {
          CancelAndSettle(mSystem, mPipe.get(), overlapped);
          return false;  // a client that does not read, or Close
        }
      }
      if (mSystem.GetOverlappedResult(mPipe.get(), &overlapped, &put, FALSE) == FALSE) {
        return false;
      }
      sent += put;
    }
    return true;
  }

  [[nodiscard]] const PeerIdentity& Peer() const override { return mPeer; }

  // The console may have passed to another session since the client was admitted: its
  // enrollments are then no longer what the service reports.
  bool Readmit(std::string* refusal) override {
    if (!mClient) {
      return true;
    }
    PipeClient now = *mClient;
    now.consoleSession = mSystem.WTSGetActiveConsoleSessionId();
    const PipeAdmission admission = AdmitPipeClient(now);
    if (!admission.admitted) {
      *refusal = admission.refusal;
    }
    return admission.admitted;
  }

  void Close() override { SetEvent(mClosed.get()); }

 private:
  PipeSystem& mSystem;
  SystemHandle mPipe;
  PeerIdentity mPeer;
  const std::optional<PipeClient> mClient;
  UniqueHandle mClosed;
  UniqueHandle mReadDone;   // the reader's alone
  UniqueHandle mWriteDone;  // the writer's alone
  std::string mPending;     // the reader's alone: bytes after the last whole line
  std::array<char, kChunkBytes> mChunk{};
};

std::wstring PipeName(const std::string& name) {
  const std::optional<std::wstring> wide = FromUtf8(name);
  if (!wide || wide->empty()) {
    throw std::runtime_error("the pipe's name \"" + name + "\" is not UTF-8 text");
  }
  return *wide;
}

bool IsMember(PipeSystem& system, HANDLE token, WELL_KNOWN_SID_TYPE group, bool* member,
              std::string* problem) {
  std::array<BYTE, SECURITY_MAX_SID_SIZE> sid{};
  DWORD size = static_cast<DWORD>(sid.size());
  BOOL isMember = FALSE;
  if (CreateWellKnownSid(group, nullptr, sid.data(), &size) == FALSE ||
      system.CheckTokenMembership(token, sid.data(), &isMember) == FALSE) {
    *problem = "CheckTokenMembership: " + SystemMessage(GetLastError());
    return false;
  }
  *member = isMember != FALSE;
  return true;
}

// The token's user, as SID text, and whether it is LocalSystem.
bool ReadTokenUser(PipeSystem& system, HANDLE token, std::string* sid, bool* localSystem,
                   std::string* problem) {
  // TOKEN_USER and the SID that follows it.
  alignas(TOKEN_USER) std::array<BYTE, sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE> user{};
  DWORD size = 0;
  if (system.GetTokenInformation(token, TokenUser, user.data(), static_cast<DWORD>(user.size()),
                                 &size) == FALSE) {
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
  if (localSystem != nullptr) {
    *localSystem = IsWellKnownSid(tokenUser.User.Sid, WinLocalSystemSid) != FALSE;
  }
  return true;
}

// The client's identity, read from its token by impersonating it: after its first bytes have been
// read, as the pipe's reference page orders it (the client's security context is that of the last
// message read). A client that cannot be impersonated is refused; its process id is no stand-in,
// since another process may have that id by the time its token would be read.
PeerIdentity IdentifyClient(PipeSystem& system, HANDLE pipe, std::optional<PipeClient>* client) {
  ULONG processId = 0;
  system.GetNamedPipeClientProcessId(pipe, &processId);
  PeerIdentity peer;
  peer.description = "pid " + std::to_string(processId);
  if (system.ImpersonateNamedPipeClient(pipe) == FALSE) {
    peer.refusal = "the client cannot be impersonated, so who it is is unknown: " +
                   SystemMessage(GetLastError());
    return peer;
  }
  HANDLE opened = nullptr;
  DWORD openError = ERROR_SUCCESS;
  {
    const Impersonation reverting(system);
    if (system.OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &opened) == FALSE) {
      openError = GetLastError();
      opened = nullptr;
    }
  }
  const SystemHandle token(system, opened);
  if (!token) {
    peer.refusal =
        "the client's token cannot be read: OpenThreadToken: " + SystemMessage(openError);
    return peer;
  }
  PipeClient read;
  std::string problem;
  if (!ReadPipeClient(system, token.get(), system.WTSGetActiveConsoleSessionId(), &read,
                      &problem)) {
    peer.refusal = "the client's token cannot be read: " + problem;
    return peer;
  }
  const PipeAdmission admission = AdmitPipeClient(read);
  peer.admitted = admission.admitted;
  peer.privileged = admission.privileged;
  peer.refusal = admission.refusal;
  peer.id = read.sid;
  peer.sid = read.sid;
  peer.description = DescribePipeClient(read, processId);
  *client = std::move(read);
  return peer;
}

class PipeListener final : public Listener {
 public:
  PipeListener(std::string name, PipeSystem& system, std::chrono::milliseconds firstBytesWait)
      : mSystem(system),
        mFirstBytesWait(firstBytesWait),
        mName(std::move(name)),
        mWideName(PipeName(mName)),
        mSecurity(PipeSecurityDescriptor()),
        mClosed(NewEvent()),
        mConnected(NewEvent()),
        // The first instance, so that no other process can have made the pipe before us and read
        // what our clients write.
        mNext(CreateInstance(FILE_FLAG_FIRST_PIPE_INSTANCE)) {}

  ~PipeListener() override {
    if (mConnectPending) {
      CancelAndSettle(mSystem, mNext.get(), mConnecting);
    }
    for (const std::unique_ptr<Arrival>& arrival : mArrivals) {
      CancelAndSettle(mSystem, arrival->pipe.get(), arrival->overlapped);
    }
  }
  PipeListener(const PipeListener&) = delete;
  PipeListener& operator=(const PipeListener&) = delete;
  PipeListener(PipeListener&&) = delete;
  PipeListener& operator=(PipeListener&&) = delete;

  std::unique_ptr<Connection> Accept() override {
    for (;;) {
      if (WaitForSingleObject(mClosed.get(), 0) == WAIT_OBJECT_0) {
        return nullptr;
      }
      if (mNext && !mConnectPending) {
        StartConnect();
        continue;
      }
      if (!mNext && mArrivals.empty()) {
        return nullptr;  // out of instances: the server ends
      }
      std::vector<HANDLE> events{mClosed.get()};
      const bool watchConnect = mConnectPending && mArrivals.size() < kMaxArrivals;
      if (watchConnect) {
        events.push_back(mConnected.get());
      }
      const std::size_t firstArrival = events.size();
      DWORD timeout = INFINITE;
      const Clock::time_point now = Clock::now();
      for (const std::unique_ptr<Arrival>& arrival : mArrivals) {
        events.push_back(arrival->readDone.get());
        timeout = std::min(
            timeout,
            ClampedMs(std::chrono::ceil<std::chrono::milliseconds>(arrival->deadline - now)));
      }
      const DWORD woke =
          WaitForMultipleObjects(static_cast<DWORD>(events.size()), events.data(), FALSE, timeout);
      if (woke == WAIT_TIMEOUT) {
        if (std::unique_ptr<Connection> refused = ExpireSilentArrival()) {
          return refused;
        }
        continue;
      }
      if (woke < WAIT_OBJECT_0 + 1 || woke >= WAIT_OBJECT_0 + events.size()) {
        return nullptr;  // closed, or the wait itself failed
      }
      const std::size_t index = woke - WAIT_OBJECT_0;
      if (watchConnect && index == 1) {
        mConnectPending = false;
        DWORD unused = 0;
        if (mSystem.GetOverlappedResult(mNext.get(), &mConnecting, &unused, FALSE) != FALSE) {
          Arrive();
        } else if (GetLastError() != ERROR_OPERATION_ABORTED) {
          // The client went away during the connect: the instance can take the next one.
          mSystem.DisconnectNamedPipe(mNext.get());
        }
        // Aborted: the thread of an earlier Accept, which started the connect, has ended (its
        // pending I/O goes with it); the next turn connects again.
        continue;
      }
      if (std::unique_ptr<Connection> connection = Heard(index - firstArrival)) {
        return connection;
      }
    }
  }

  void Close() override { SetEvent(mClosed.get()); }

  [[nodiscard]] std::string Endpoint() const override { return mName; }

 private:
  // A client that has connected and not yet been heard from: its instance, and the read that
  // waits for its first bytes.
  struct Arrival {
    explicit Arrival(SystemHandle instance) : pipe(std::move(instance)), readDone(NewEvent()) {}
    SystemHandle pipe;
    UniqueHandle readDone;
    OVERLAPPED overlapped{};
    std::array<char, kChunkBytes> chunk{};
    Clock::time_point deadline;
  };

  SystemHandle CreateInstance(DWORD firstInstance) {
    SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), mSecurity.get(), FALSE};
    SystemHandle pipe(
        mSystem, mSystem.CreateNamedPipeW(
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
      // Out of resources for now: Accept serves the clients it has heard of, then returns null.
      return SystemHandle(mSystem);
    }
    return pipe;
  }

  void StartConnect() {
    mConnecting = OVERLAPPED{};
    mConnecting.hEvent = mConnected.get();
    ResetEvent(mConnected.get());
    if (mSystem.ConnectNamedPipe(mNext.get(), &mConnecting) != FALSE) {
      Arrive();
      return;
    }
    const DWORD error = GetLastError();
    if (error == ERROR_IO_PENDING) {
      mConnectPending = true;
    } else if (error == ERROR_PIPE_CONNECTED) {
      Arrive();  // the client came between the create and the connect
    } else if (error == ERROR_NO_DATA) {
      mSystem.DisconnectNamedPipe(mNext.get());  // it came and went already
    } else {
      mNext = CreateInstance(0);  // this instance is of no further use
    }
  }

  // mNext's client has connected: its first read starts, and a new instance takes its place
  // before any client is handed out, so the name is never free.
  void Arrive() {
    auto arrival = std::make_unique<Arrival>(std::move(mNext));
    mNext = CreateInstance(0);
    arrival->deadline = Clock::now() + mFirstBytesWait;
    if (StartRead(*arrival)) {
      mArrivals.push_back(std::move(arrival));
    }
  }

  // False when the client has gone already.
  bool StartRead(Arrival& arrival) {
    arrival.overlapped = OVERLAPPED{};
    arrival.overlapped.hEvent = arrival.readDone.get();
    ResetEvent(arrival.readDone.get());
    DWORD got = 0;
    if (mSystem.ReadFile(arrival.pipe.get(), arrival.chunk.data(),
                         static_cast<DWORD>(arrival.chunk.size()), &got,
                         &arrival.overlapped) != FALSE) {
      SetEvent(arrival.readDone.get());
      return true;
    }
    const DWORD error = GetLastError();
    return error == ERROR_IO_PENDING || error == ERROR_MORE_DATA;
  }

  // The read of arrival `index` has completed.
  std::unique_ptr<Connection> Heard(std::size_t index) {
    Arrival& arrival = *mArrivals[index];
    DWORD got = 0;
    if (mSystem.GetOverlappedResult(arrival.pipe.get(), &arrival.overlapped, &got, FALSE) ==
            FALSE &&
        GetLastError() != ERROR_MORE_DATA) {
      // Aborted: started on the thread of an earlier Accept, which has ended. Otherwise the
      // client went away.
      if (GetLastError() != ERROR_OPERATION_ABORTED || !StartRead(arrival)) {
        mArrivals.erase(mArrivals.begin() + static_cast<std::ptrdiff_t>(index));
      }
      return nullptr;
    }
    if (got == 0) {
      if (!StartRead(arrival)) {
        mArrivals.erase(mArrivals.begin() + static_cast<std::ptrdiff_t>(index));
      }
      return nullptr;
    }
    return Admit(index, got);
  }

  std::unique_ptr<Connection> Admit(std::size_t index, DWORD got) {
    std::unique_ptr<Arrival> arrival = std::move(mArrivals[index]);
    mArrivals.erase(mArrivals.begin() + static_cast<std::ptrdiff_t>(index));
    std::optional<PipeClient> client;
    PeerIdentity peer = IdentifyClient(mSystem, arrival->pipe.get(), &client);
    return std::make_unique<PipeConnection>(mSystem, std::move(arrival->pipe), std::move(peer),
                                            std::move(client),
                                            std::string(arrival->chunk.data(), got));
  }

  // The first arrival whose time is up, refused: the server says why and logs it.
  std::unique_ptr<Connection> ExpireSilentArrival() {
    const Clock::time_point now = Clock::now();
    for (std::size_t index = 0; index < mArrivals.size(); ++index) {
      Arrival& arrival = *mArrivals[index];
      if (arrival.deadline > now) {
        continue;
      }
      const DWORD got = CancelAndSettle(mSystem, arrival.pipe.get(), arrival.overlapped);
      if (got > 0) {
        return Admit(index, got);  // its bytes came just in time
      }
      ULONG processId = 0;
      mSystem.GetNamedPipeClientProcessId(arrival.pipe.get(), &processId);
      PeerIdentity peer;
      peer.refusal =
          "nothing came within " + std::to_string(mFirstBytesWait.count()) + " ms of connecting";
      peer.description = "pid " + std::to_string(processId);
      auto connection = std::make_unique<PipeConnection>(mSystem, std::move(arrival.pipe),
                                                         std::move(peer), std::nullopt, "");
      mArrivals.erase(mArrivals.begin() + static_cast<std::ptrdiff_t>(index));
      return connection;
    }
    return nullptr;
  }

  PipeSystem& mSystem;
  const std::chrono::milliseconds mFirstBytesWait;
  std::string mName;
  std::wstring mWideName;
  LocalMemory mSecurity;
  UniqueHandle mClosed;
  UniqueHandle mConnected;
  // Accept's alone, as is everything below: the instance the next client connects to, and its
  // pending connect.
  SystemHandle mNext;
  OVERLAPPED mConnecting{};
  bool mConnectPending = false;
  std::vector<std::unique_ptr<Arrival>> mArrivals;
};

// The user of a process's primary token, as SID text.
bool ProcessUser(PipeSystem& system, HANDLE process, std::string* sid, std::string* problem) {
  HANDLE opened = nullptr;
  if (system.OpenProcessToken(process, TOKEN_QUERY, &opened) == FALSE) {
    *problem = "OpenProcessToken: " + SystemMessage(GetLastError());
    return false;
  }
  const SystemHandle token(system, opened);
  return ReadTokenUser(system, token.get(), sid, nullptr, problem);
}

// Whether the process serving `pipe` may answer this client (AdmitPipeServer). The service
// manager is asked before and after the pipe names its server, so that the process id cannot
// have passed from the service to another process in between unseen. Another account's token is
// read only when the service is not the server, and that read needs SE_DEBUG_NAME, which an
// ordinary user lacks: a server that is neither stays unidentified, and is refused.
bool AdmitServer(PipeSystem& system, HANDLE pipe, ULONG* serverId, std::string* problem) {
  PipeServer server;
  server.before = QueryTrustedService(system);
  if (system.GetNamedPipeServerProcessId(pipe, serverId) == FALSE) {
    *problem =
        "cannot tell who serves the pipe, so it is not trusted: "
        "GetNamedPipeServerProcessId: " +
        SystemMessage(GetLastError());
    return false;
  }
  server.processId = *serverId;
  server.after = QueryTrustedService(system);
  if (ServedByTheService(server)) {
    return true;
  }
  const SystemHandle process(
      system, system.OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, *serverId));
  if (!process) {
    server.tokenProblem =
        "OpenProcess(" + std::to_string(*serverId) + "): " + SystemMessage(GetLastError());
  } else {
    ProcessUser(system, process.get(), &server.sid, &server.tokenProblem);
  }
  std::string own;
  std::string ownProblem;
  ProcessUser(system, GetCurrentProcess(), &own, &ownProblem);
  const PipeServerAdmission admission = AdmitPipeServer(server, own);
  *problem = admission.refusal;
  return admission.admitted;
}

// Why nothing serves the pipe, with the next step when the service manager tells it.
std::string NobodyServes(PipeSystem& system) {
  const ServiceRecord service = QueryTrustedService(system);
  if (service.known && !service.installed) {
    return "the biometrics service is not installed (install it from an elevated prompt: "
           "biometrics service install)";
  }
  if (service.known &&
      (service.state == SERVICE_STOPPED || service.state == SERVICE_STOP_PENDING)) {
    return "the biometrics service is not running (start it: biometrics service start)";
  }
  if (service.known && service.state == SERVICE_START_PENDING) {
    return "the biometrics service is starting; try again in a moment";
  }
  return SystemMessage(ERROR_FILE_NOT_FOUND);
}

}  // namespace

bool ReadPipeClient(PipeSystem& system, HANDLE token, std::uint32_t consoleSession,
                    PipeClient* client, std::string* problem) {
  if (!ReadTokenUser(system, token, &client->sid, &client->system, problem)) {
    return false;
  }
  DWORD size = 0;
  DWORD session = 0;
  if (system.GetTokenInformation(token, TokenSessionId, &session, sizeof(session), &size) ==
      FALSE) {
    *problem = "GetTokenInformation(TokenSessionId): " + SystemMessage(GetLastError());
    return false;
  }
  client->session = session;
  client->consoleSession = consoleSession;
  return IsMember(system, token, WinBuiltinAdministratorsSid, &client->administrator, problem) &&
         IsMember(system, token, WinInteractiveSid, &client->interactive, problem);
}

ServiceRecord QueryTrustedService(PipeSystem& system) {
  ServiceRecord record;
  const SystemServiceHandle manager(system,
                                    system.OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (manager.get() == nullptr) {
    record.problem = "OpenSCManager: " + SystemMessage(GetLastError());
    return record;
  }
  const SystemServiceHandle service(
      system, system.OpenServiceW(manager.get(), kTrustedServiceName,
                                  SERVICE_QUERY_STATUS | SERVICE_QUERY_CONFIG));
  if (service.get() == nullptr) {
    const DWORD error = GetLastError();
    if (error == ERROR_SERVICE_DOES_NOT_EXIST) {
      record.known = true;
    } else {
      record.problem = "OpenService: " + SystemMessage(error);
    }
    return record;
  }
  SERVICE_STATUS_PROCESS status{};
  DWORD needed = 0;
  if (system.QueryServiceStatusEx(service.get(), SC_STATUS_PROCESS_INFO,
                                  reinterpret_cast<BYTE*>(&status), sizeof(status),
                                  &needed) == FALSE) {
    record.problem = "QueryServiceStatusEx: " + SystemMessage(GetLastError());
    return record;
  }
  if (system.QueryServiceConfigW(service.get(), nullptr, 0, &needed) != FALSE ||
      GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
    record.problem = "QueryServiceConfig: " + SystemMessage(GetLastError());
    return record;
  }
  // Whole structures, for the alignment of the first; the strings follow it in the buffer.
  std::vector<QUERY_SERVICE_CONFIGW> config((needed + sizeof(QUERY_SERVICE_CONFIGW) - 1) /
                                            sizeof(QUERY_SERVICE_CONFIGW));
  if (system.QueryServiceConfigW(service.get(), config.data(),
                                 static_cast<DWORD>(config.size() * sizeof(QUERY_SERVICE_CONFIGW)),
                                 &needed) == FALSE) {
    record.problem = "QueryServiceConfig: " + SystemMessage(GetLastError());
    return record;
  }
  record.known = true;
  record.installed = true;
  record.state = status.dwCurrentState;
  record.processId = status.dwProcessId;
  const wchar_t* account = config.front().lpServiceStartName;
  record.account = account == nullptr ? std::string() : ToUtf8(account);
  return record;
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

std::unique_ptr<Listener> ListenOnPipe(const std::string& name, PipeSystem& system,
                                       std::chrono::milliseconds firstBytesWait) {
  return std::make_unique<PipeListener>(name, system, firstBytesWait);
}

std::unique_ptr<Connection> ConnectToPipe(const std::string& endpoint, PipeSystem& system,
                                          std::string* error) {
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
    SystemHandle pipe(
        system,
        system.CreateFileW(name.c_str(), GENERIC_READ | FILE_WRITE_DATA, 0, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION,
                           nullptr));
    if (pipe) {
      ULONG serverId = 0;
      std::string problem;
      if (!AdmitServer(system, pipe.get(), &serverId, &problem)) {
        *error = "connect " + endpoint + ": ";
        error->append(problem);
        return nullptr;
      }
      PeerIdentity server;
      server.admitted = true;
      server.description = "the service (pid " + std::to_string(serverId) + ")";
      return std::make_unique<PipeConnection>(system, std::move(pipe), std::move(server),
                                              std::nullopt, "");
    }
    const DWORD failure = GetLastError();
    if (failure == ERROR_PIPE_BUSY && attempt < 3 &&
        system.WaitNamedPipeW(name.c_str(), kConnectWaitMs) != FALSE) {
      continue;
    }
    *error = "connect " + endpoint + ": " +
             (failure == ERROR_FILE_NOT_FOUND ? NobodyServes(system) : SystemMessage(failure));
    return nullptr;
  }
}

std::unique_ptr<Connection> ConnectToService(const std::string& endpoint, std::string* error) {
  return ConnectToPipe(endpoint, PipeSystem::Real(), error);
}

}  // namespace Biometrics::service
