// One guard per kind of platform resource. Each releases what it holds when it goes out of scope,
// on every way out of the operation that obtained it; results of the release are ignored, as the
// library has nothing to do about a failed release.
#pragma once

#include "platform/Platform.h"

namespace Biometrics {

// A framework session; closed if its handle is not 0.
class SessionGuard {
 public:
  explicit SessionGuard(Platform& platform, WINBIO_SESSION_HANDLE handle = 0)
      : mPlatform(platform), mHandle(handle) {}
  ~SessionGuard() {
    if (mHandle != 0) {
      mPlatform.WinBioCloseSession(mHandle);
    }
  }
  SessionGuard(const SessionGuard&) = delete;
  SessionGuard& operator=(const SessionGuard&) = delete;
  SessionGuard(SessionGuard&&) = delete;
  SessionGuard& operator=(SessionGuard&&) = delete;

  WINBIO_SESSION_HANDLE* out() { return &mHandle; }
  [[nodiscard]] WINBIO_SESSION_HANDLE get() const { return mHandle; }

 private:
  Platform& mPlatform;
  WINBIO_SESSION_HANDLE mHandle;
};

// An array that the framework allocated; freed with WinBioFree if not null.
template <typename Element>
class FrameworkArrayGuard {
 public:
  explicit FrameworkArrayGuard(Platform& platform) : mPlatform(platform) {}
  ~FrameworkArrayGuard() {
    if (mArray != nullptr) {
      mPlatform.WinBioFree(mArray);
    }
  }
  FrameworkArrayGuard(const FrameworkArrayGuard&) = delete;
  FrameworkArrayGuard& operator=(const FrameworkArrayGuard&) = delete;
  FrameworkArrayGuard(FrameworkArrayGuard&&) = delete;
  FrameworkArrayGuard& operator=(FrameworkArrayGuard&&) = delete;

  Element** out() { return &mArray; }
  [[nodiscard]] Element* get() const { return mArray; }

 private:
  Platform& mPlatform;
  Element* mArray = nullptr;
};

// A kernel handle (an access token or a thread); closed with CloseHandle if not null.
class HandleGuard {
 public:
  explicit HandleGuard(Platform& platform, HANDLE handle = nullptr)
      : mPlatform(platform), mHandle(handle) {}
  ~HandleGuard() {
    if (mHandle != nullptr) {
      mPlatform.CloseHandle(mHandle);
    }
  }
  HandleGuard(const HandleGuard&) = delete;
  HandleGuard& operator=(const HandleGuard&) = delete;
  HandleGuard(HandleGuard&&) = delete;
  HandleGuard& operator=(HandleGuard&&) = delete;

  HANDLE* out() { return &mHandle; }
  [[nodiscard]] HANDLE get() const { return mHandle; }

 private:
  Platform& mPlatform;
  HANDLE mHandle;
};

// The sensor focus, asked for when the guard is made. Given back when it goes, whatever the request
// answered (a failed request may still have taken it), except after an outright refusal
// (E_ACCESSDENIED), which took nothing.
class FocusGuard {
 public:
  explicit FocusGuard(Platform& platform)
      : mPlatform(platform), mResult(platform.WinBioAcquireFocus()) {}
  ~FocusGuard() {
    if (mResult != E_ACCESSDENIED) {
      mPlatform.WinBioReleaseFocus();
    }
  }
  FocusGuard(const FocusGuard&) = delete;
  FocusGuard& operator=(const FocusGuard&) = delete;
  FocusGuard(FocusGuard&&) = delete;
  FocusGuard& operator=(FocusGuard&&) = delete;

  // What WinBioAcquireFocus answered.
  [[nodiscard]] HRESULT result() const { return mResult; }

 private:
  Platform& mPlatform;
  HRESULT mResult;
};

using TokenHandleGuard = HandleGuard;
using ThreadHandleGuard = HandleGuard;

}  // namespace Biometrics
