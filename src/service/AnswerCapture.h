// What the library's calls answered, for the server's replies: the library hands a host the units'
// records and an identification's status only, while a client of the service also needs the
// schemas the records came from, the enumeration's HRESULT and the match. A platform decorator
// sees them pass; the server's journal could not, since it shows an array as "&" and mixes the
// calls of concurrent requests.
#pragma once

#include "platform/ForwardingPlatform.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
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

// The out-values of an identify call.
struct IdentifyAnswer {
  HRESULT result = 0;
  WINBIO_UNIT_ID unitId = 0;
  std::optional<std::string> user;  // the SID of a matched account identity
  WINBIO_BIOMETRIC_SUBTYPE subFactor = 0;
  WINBIO_REJECT_DETAIL rejectDetail = 0;
};

// Where the identify calls of one identification leave their answer. Shared with the worker, which
// may outlive the identification (after a time-out) and write into it later; nobody reads it then.
class IdentifyRecord {
 public:
  [[nodiscard]] std::optional<IdentifyAnswer> Latest() const;
  void Store(const IdentifyAnswer& answer);

 private:
  mutable std::mutex mMutex;
  std::optional<IdentifyAnswer> mLatest;
};

// Passes every call to the platform that was in effect when it was made, unchanged, and keeps the
// answers above. Made shared and installed with ScopedPlatformOverride's shared form: a worker
// started through it holds it (and, through it, the platform below) for as long as it runs, so
// a worker stuck in the framework never keeps the server from ending.
class AnswerCapture final : public ForwardingPlatform,
                            public std::enable_shared_from_this<AnswerCapture> {
 public:
  // Wraps the platform in effect, and holds it (Platform::Hold).
  static std::shared_ptr<AnswerCapture> Make();
  ~AnswerCapture() override = default;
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

  // While a scope lives, the identify calls of the threads that the thread which made it starts
  // (an identification's worker) are stored in `record`.
  class IdentifyScope {
   public:
    explicit IdentifyScope(std::shared_ptr<IdentifyRecord> record);
    ~IdentifyScope();
    IdentifyScope(const IdentifyScope&) = delete;
    IdentifyScope& operator=(const IdentifyScope&) = delete;
    IdentifyScope(IdentifyScope&&) = delete;
    IdentifyScope& operator=(IdentifyScope&&) = delete;

   private:
    std::shared_ptr<IdentifyRecord> mPrevious;
  };

  // Threads started through the capture whose routine has not returned yet.
  [[nodiscard]] std::size_t RunningThreads() const;
  // Waits until no such thread runs, or until `deadline`; true when none runs.
  [[nodiscard]] bool WaitForThreads(std::chrono::steady_clock::time_point deadline) const;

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
  explicit AnswerCapture(std::shared_ptr<Platform> below);

  struct Started;
  static DWORD WINAPI RunStarted(LPVOID parameter);

  const std::shared_ptr<Platform> mBelow;  // kept for the workers that outlive the server
  mutable std::mutex mMutex;
  mutable std::condition_variable mThreadEnded;
  std::size_t mRunningThreads = 0;
};

}  // namespace Biometrics::service
