// What the library's calls answered, for the server's replies: the library hands a host the units'
// records and an identification's status only, while a client of the service also needs the
// schemas the records came from, the enumeration's HRESULT and, on the simulated machine, the
// match. A platform decorator sees them pass; the server's journal could not, since it shows an
// array as "&" and mixes the calls of concurrent requests.
#pragma once

#include "platform/ForwardingPlatform.h"

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace Biometrics::service {

// The answer of the framework's enumeration made on one thread.
struct EnumerationAnswer {
  std::optional<HRESULT> result;  // unset until the thread enumerated
  std::vector<WINBIO_UNIT_SCHEMA> schemas;
};

// The answer of the latest identify call, on whichever thread it ran.
struct IdentifyAnswer {
  HRESULT result = 0;
  WINBIO_UNIT_ID unitId = 0;
  std::optional<std::string> user;  // the SID of a matched account identity
  WINBIO_BIOMETRIC_SUBTYPE subFactor = 0;
  WINBIO_REJECT_DETAIL rejectDetail = 0;
};

// Passes every call to the platform that was in effect when it was installed, unchanged, and
// keeps the answers above. An identification's worker may outlive its Identify (after a time-out)
// and still call the platform it was given, this one: the destructor waits for every thread
// started through it to end.
class AnswerCapture final : public ForwardingPlatform {
 public:
  // Installs itself over the platform in effect. Install and remove it on one thread, while no
  // library call runs.
  AnswerCapture();
  ~AnswerCapture() override;
  AnswerCapture(const AnswerCapture&) = delete;
  AnswerCapture& operator=(const AnswerCapture&) = delete;
  AnswerCapture(AnswerCapture&&) = delete;
  AnswerCapture& operator=(AnswerCapture&&) = delete;

  // While a scope lives, the enumerations of the thread that made it are stored in its answer.
  class ThreadScope {
   public:
    explicit ThreadScope(EnumerationAnswer& answer);
    ~ThreadScope();
    ThreadScope(const ThreadScope&) = delete;
    ThreadScope& operator=(const ThreadScope&) = delete;
    ThreadScope(ThreadScope&&) = delete;
    ThreadScope& operator=(ThreadScope&&) = delete;

   private:
    EnumerationAnswer* mPrevious;
  };

  // The latest identify call's answer, once one has returned; ForgetIdentify clears it.
  [[nodiscard]] std::optional<IdentifyAnswer> LatestIdentify() const;
  void ForgetIdentify();

  // The calls it looks at; every other call goes on unchanged.
  HRESULT WinBioEnumBiometricUnits(WINBIO_BIOMETRIC_TYPE Factor,
                                   WINBIO_UNIT_SCHEMA** UnitSchemaArray,
                                   SIZE_T* UnitCount) override;
  HRESULT WinBioIdentify(WINBIO_SESSION_HANDLE SessionHandle, WINBIO_UNIT_ID* UnitId,
                         WINBIO_IDENTITY* Identity, WINBIO_BIOMETRIC_SUBTYPE* SubFactor,
                         WINBIO_REJECT_DETAIL* RejectDetail) override;
  HANDLE CreateThread(LPSECURITY_ATTRIBUTES lpThreadAttributes, SIZE_T dwStackSize,
                      LPTHREAD_START_ROUTINE lpStartAddress, LPVOID lpParameter,
                      DWORD dwCreationFlags, DWORD* lpThreadId) override;

 private:
  struct Started;
  static DWORD WINAPI RunStarted(LPVOID parameter);

  mutable std::mutex mMutex;
  std::condition_variable mThreadEnded;
  std::size_t mRunningThreads = 0;
  std::optional<IdentifyAnswer> mLatestIdentify;
  ScopedPlatformOverride mOverride;  // last: installed once the rest is ready
};

}  // namespace Biometrics::service
