// The session and token services over logind, the SID calls, POSIX threads and waits on the real
// clock, the thread's last error, and the C library's text conversion.
#include "platform/CText.h"
#include "platform/fprintd/Bus.h"
#include "platform/fprintd/FprintdPlatform.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <variant>

namespace Biometrics::fprintd {

namespace {

constexpr DWORD kNoConsoleSession = 0xFFFFFFFFU;

// NOLINTBEGIN(cppcoreguidelines-avoid-non-const-global-variables): the platform's own state
thread_local DWORD tLastError = ERROR_SUCCESS;
std::atomic<DWORD> gNextThreadId{1};
// NOLINTEND(cppcoreguidelines-avoid-non-const-global-variables)

// A started thread, shared by its handle and by the thread itself, which may outlive the handle.
struct ThreadState {
  std::mutex mutex;
  std::condition_variable ended;
  bool done = false;
  DWORD exitCode = STILL_ACTIVE;
};

using UserSid = sim::detail::SidBytes;

}  // namespace

// The kernel handles this process has handed out: tokens and threads, by opaque number.
class HandleTable {
 public:
  using Object = std::variant<UserSid, std::shared_ptr<ThreadState>>;

  HANDLE Add(Object object) {
    const std::lock_guard<std::mutex> lock(mMutex);
    const std::uintptr_t key = mNext++;
    mObjects.emplace(key, std::move(object));
    return reinterpret_cast<HANDLE>(key);  // NOLINT(performance-no-int-to-ptr): opaque
  }
  std::optional<Object> Find(HANDLE handle) const {
    const std::lock_guard<std::mutex> lock(mMutex);
    const auto found = mObjects.find(reinterpret_cast<std::uintptr_t>(handle));
    return found == mObjects.end() ? std::nullopt : std::optional<Object>(found->second);
  }
  std::size_t Count() const {
    const std::lock_guard<std::mutex> lock(mMutex);
    return mObjects.size();
  }
  bool Remove(HANDLE handle) {
    const std::lock_guard<std::mutex> lock(mMutex);
    return mObjects.erase(reinterpret_cast<std::uintptr_t>(handle)) > 0;
  }

 private:
  mutable std::mutex mMutex;
  std::uintptr_t mNext = 1;
  std::map<std::uintptr_t, Object> mObjects;
};

FprintdPlatform::FprintdPlatform() : mHandles(std::make_unique<HandleTable>()) {}

FprintdPlatform::~FprintdPlatform() {
  for (void* array : mArrays) {
    // The framework's arrays that the caller never freed.
    std::free(array);  // NOLINT(cppcoreguidelines-no-malloc,cppcoreguidelines-owning-memory)
  }
}

HandleTable& FprintdPlatform::Handles() { return *mHandles; }

FprintdPlatform::Holdings FprintdPlatform::Holding() const {
  Holdings holdings;
  holdings.handles = mHandles->Count();
  const std::lock_guard<std::mutex> lock(mMutex);
  holdings.sessions = mSessions.size();
  holdings.arrays = mArrays.size();
  return holdings;
}

DWORD FprintdPlatform::WTSGetActiveConsoleSessionId() {
  try {
    const std::unique_ptr<sdbus::IConnection> connection = ConnectToSystemBus();
    const std::optional<ConsoleUser> console = ActiveConsoleUser(*connection);
    if (!console) {
      return kNoConsoleSession;
    }
    const std::lock_guard<std::mutex> lock(mMutex);
    const auto [found, added] = mConsoleSessions.emplace(
        console->sessionPath, static_cast<DWORD>(mConsoleSessions.size() + 1));
    return found->second;
  } catch (const sdbus::Error&) {
    return kNoConsoleSession;  // nobody can be told to be at the console
  }
}

BOOL FprintdPlatform::WTSQueryUserToken(ULONG SessionId, HANDLE* phToken) {
  if (phToken == nullptr) {
    tLastError = ERROR_INVALID_PARAMETER;
    return FALSE;
  }
  try {
    const std::unique_ptr<sdbus::IConnection> connection = ConnectToSystemBus();
    const std::optional<ConsoleUser> console = ActiveConsoleUser(*connection);
    bool same = false;
    if (console) {
      const std::lock_guard<std::mutex> lock(mMutex);
      const auto found = mConsoleSessions.find(console->sessionPath);
      same = found != mConsoleSessions.end() && found->second == SessionId;
    }
    if (!same) {
      tLastError = ERROR_NO_TOKEN;  // nobody is logged on to that session (now)
      return FALSE;
    }
    *phToken = Handles().Add(SidOfUid(console->uid));
    return TRUE;
  } catch (const sdbus::Error&) {
    tLastError = ERROR_NO_TOKEN;
    return FALSE;
  } catch (const std::bad_alloc&) {
    tLastError = ERROR_NOT_ENOUGH_MEMORY;
    return FALSE;
  }
}

BOOL FprintdPlatform::GetTokenInformation(HANDLE TokenHandle,
                                          TOKEN_INFORMATION_CLASS TokenInformationClass,
                                          LPVOID TokenInformation, DWORD TokenInformationLength,
                                          DWORD* ReturnLength) {
  const std::optional<HandleTable::Object> object = Handles().Find(TokenHandle);
  const UserSid* sid = object ? std::get_if<UserSid>(&*object) : nullptr;
  if (sid == nullptr) {
    tLastError = ERROR_INVALID_HANDLE;
    return FALSE;
  }
  if (TokenInformationClass != TokenUser) {
    tLastError = ERROR_INVALID_PARAMETER;
    return FALSE;
  }
  const std::size_t needed = sizeof(TOKEN_USER) + sid->size();
  if (ReturnLength != nullptr) {
    *ReturnLength = static_cast<DWORD>(needed);
  }
  if (TokenInformation == nullptr || TokenInformationLength < needed) {
    tLastError = ERROR_INSUFFICIENT_BUFFER;
    return FALSE;
  }
  // The SID follows the record inside the caller's buffer, as the platform lays it out; the
  // buffer may be bytes, so the record is copied in.
  auto* bytes = static_cast<BYTE*>(TokenInformation);
  TOKEN_USER user{};
  user.User.Sid = bytes + sizeof(TOKEN_USER);
  user.User.Attributes = 0;
  std::memcpy(bytes, &user, sizeof user);
  std::memcpy(bytes + sizeof(TOKEN_USER), sid->data(), sid->size());
  return TRUE;
}

BOOL FprintdPlatform::CopySid(DWORD nDestinationSidLength, PSID pDestinationSid, PSID pSourceSid) {
  const std::optional<std::size_t> length = sim::detail::SidLength(pSourceSid);
  if (!length || pDestinationSid == nullptr) {
    tLastError = ERROR_INVALID_PARAMETER;
    return FALSE;
  }
  if (nDestinationSidLength < *length) {
    tLastError = ERROR_INSUFFICIENT_BUFFER;
    return FALSE;
  }
  std::memmove(pDestinationSid, pSourceSid, *length);
  return TRUE;
}

DWORD FprintdPlatform::GetLengthSid(PSID pSid) {
  if (const std::optional<std::size_t> length = sim::detail::SidLength(pSid)) {
    return static_cast<DWORD>(*length);
  }
  tLastError = ERROR_INVALID_PARAMETER;
  return 0;
}

BOOL FprintdPlatform::CloseHandle(HANDLE hObject) {
  // A thread goes on running without its handle.
  if (!Handles().Remove(hObject)) {
    tLastError = ERROR_INVALID_HANDLE;
    return FALSE;
  }
  return TRUE;
}

HANDLE FprintdPlatform::CreateThread(LPSECURITY_ATTRIBUTES /*lpThreadAttributes*/,
                                     SIZE_T /*dwStackSize*/, LPTHREAD_START_ROUTINE lpStartAddress,
                                     LPVOID lpParameter, DWORD dwCreationFlags, DWORD* lpThreadId) {
  if (dwCreationFlags != 0) {
    tLastError = ERROR_NOT_SUPPORTED;
    return nullptr;
  }
  if (lpStartAddress == nullptr) {
    tLastError = ERROR_INVALID_PARAMETER;
    return nullptr;
  }
  try {
    auto state = std::make_shared<ThreadState>();
    HANDLE handle = Handles().Add(state);
    try {
      // Detached: the thread owns its state with its handle, and ends on its own, as on the
      // platform, where closing the handle does not stop it either.
      std::thread([state, lpStartAddress, lpParameter] {
        const DWORD exitCode = lpStartAddress(lpParameter);
        {
          const std::lock_guard<std::mutex> lock(state->mutex);
          state->done = true;
          state->exitCode = exitCode;
        }
        state->ended.notify_all();
      }).detach();
    } catch (...) {
      Handles().Remove(handle);
      throw;
    }
    if (lpThreadId != nullptr) {
      *lpThreadId = gNextThreadId.fetch_add(1);
    }
    return handle;
  } catch (const std::system_error&) {
    tLastError = ERROR_NOT_ENOUGH_MEMORY;
  } catch (const std::bad_alloc&) {
    tLastError = ERROR_NOT_ENOUGH_MEMORY;
  }
  return nullptr;
}

DWORD FprintdPlatform::WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds) {
  const std::optional<HandleTable::Object> object = Handles().Find(hHandle);
  const std::shared_ptr<ThreadState>* found =
      object ? std::get_if<std::shared_ptr<ThreadState>>(&*object) : nullptr;
  if (found == nullptr) {
    tLastError = ERROR_INVALID_HANDLE;
    return WAIT_FAILED;
  }
  ThreadState& thread = **found;
  std::unique_lock<std::mutex> lock(thread.mutex);
  if (dwMilliseconds == INFINITE) {
    thread.ended.wait(lock, [&] { return thread.done; });
    return WAIT_OBJECT_0;
  }
  const bool done = thread.ended.wait_for(lock, std::chrono::milliseconds(dwMilliseconds),
                                          [&] { return thread.done; });
  return done ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
}

BOOL FprintdPlatform::GetExitCodeThread(HANDLE hThread, DWORD* lpExitCode) {
  const std::optional<HandleTable::Object> object = Handles().Find(hThread);
  const std::shared_ptr<ThreadState>* found =
      object ? std::get_if<std::shared_ptr<ThreadState>>(&*object) : nullptr;
  if (found == nullptr) {
    tLastError = ERROR_INVALID_HANDLE;
    return FALSE;
  }
  if (lpExitCode == nullptr) {
    tLastError = ERROR_INVALID_PARAMETER;
    return FALSE;
  }
  const std::lock_guard<std::mutex> lock((*found)->mutex);
  *lpExitCode = (*found)->done ? (*found)->exitCode : STILL_ACTIVE;
  return TRUE;
}

DWORD FprintdPlatform::GetLastError() { return tLastError; }

errno_t FprintdPlatform::wcstombs_s(size_t* pReturnValue, char* mbstr, size_t sizeInWords,
                                    const wchar_t* wcstr, size_t count) {
  return Biometrics::detail::WideToMultiByte(pReturnValue, mbstr, sizeInWords, wcstr, count);
}

int FprintdPlatform::MultiByteToWideChar(UINT CodePage, DWORD dwFlags, const char* lpMultiByteStr,
                                         int cbMultiByte, wchar_t* lpWideCharStr, int cchWideChar) {
  DWORD lastError = ERROR_SUCCESS;
  const int result = Biometrics::detail::MultiByteToWide(
      CodePage, dwFlags, lpMultiByteStr, cbMultiByte, lpWideCharStr, cchWideChar, &lastError);
  if (result == 0) {
    tLastError = lastError;
  }
  return result;
}

}  // namespace Biometrics::fprintd
