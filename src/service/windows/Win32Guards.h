// Guards and text helpers for the service's own Win32 calls (the pipe, tokens, the service
// manager); the library's framework calls go through the platform seam instead.
#pragma once

#include <biometrics/Export.h>

#include <windows.h>

#include <string>

namespace Biometrics::service {

// A kernel handle; closed if neither null nor INVALID_HANDLE_VALUE.
class UniqueHandle {
 public:
  UniqueHandle() = default;
  explicit UniqueHandle(HANDLE handle) : mHandle(handle) {}
  ~UniqueHandle() { reset(); }
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;
  UniqueHandle(UniqueHandle&& other) noexcept : mHandle(other.mHandle) { other.mHandle = nullptr; }
  UniqueHandle& operator=(UniqueHandle&& other) noexcept {
    if (this != &other) {
      reset(other.mHandle);
      other.mHandle = nullptr;
    }
    return *this;
  }

  void reset(HANDLE handle = nullptr) {
    if (mHandle != nullptr && mHandle != INVALID_HANDLE_VALUE) {
      CloseHandle(mHandle);
    }
    mHandle = handle;
  }
  [[nodiscard]] HANDLE get() const { return mHandle; }
  explicit operator bool() const { return mHandle != nullptr && mHandle != INVALID_HANDLE_VALUE; }

 private:
  HANDLE mHandle = nullptr;
};

// Memory the system allocated for the caller with LocalAlloc (a security descriptor, SID text).
class LocalMemory {
 public:
  explicit LocalMemory(void* memory = nullptr) : mMemory(memory) {}
  ~LocalMemory() {
    if (mMemory != nullptr) {
      LocalFree(mMemory);
    }
  }
  LocalMemory(const LocalMemory&) = delete;
  LocalMemory& operator=(const LocalMemory&) = delete;
  LocalMemory(LocalMemory&& other) noexcept : mMemory(other.mMemory) { other.mMemory = nullptr; }
  LocalMemory& operator=(LocalMemory&&) = delete;

  [[nodiscard]] void* get() const { return mMemory; }

 private:
  void* mMemory;
};

// The system's text for an error code, in UTF-8, followed by the code: "Access is denied. (5)".
BIOMETRICS_EXPORT std::string SystemMessage(DWORD error);

}  // namespace Biometrics::service
