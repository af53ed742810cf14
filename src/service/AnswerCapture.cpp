#include "service/AnswerCapture.h"

#include "platform/Sid.h"

#include <memory>
#include <utility>

namespace Biometrics::service {
namespace {

// One per thread by design: the enumeration a request makes runs on the request's thread.
// NOLINTNEXTLINE(cppcoreguidelines-avoid-non-const-global-variables)
thread_local EnumerationAnswer* tEnumeration = nullptr;
// The record of the identification that the thread runs (the server's identification thread),
// or that started it (the worker).
// NOLINTNEXTLINE(cppcoreguidelines-avoid-non-const-global-variables)
thread_local std::shared_ptr<IdentifyRecord> tIdentify;

}  // namespace

std::optional<IdentifyAnswer> IdentifyRecord::Latest() const {
  const std::lock_guard<std::mutex> lock(mMutex);
  return mLatest;
}

void IdentifyRecord::Store(const IdentifyAnswer& answer) {
  const std::lock_guard<std::mutex> lock(mMutex);
  mLatest = answer;
}

AnswerCapture::AnswerCapture(std::shared_ptr<Platform> below)
    : ForwardingPlatform(*below), mBelow(std::move(below)) {}

std::shared_ptr<AnswerCapture> AnswerCapture::Make() {
  return std::shared_ptr<AnswerCapture>(new AnswerCapture(Platform::Hold()));
}

// What a thread started through the capture runs: the capture stays while the routine runs, and
// hears when it ends.
struct AnswerCapture::Started {
  std::shared_ptr<AnswerCapture> capture;
  std::shared_ptr<IdentifyRecord> record;
  LPTHREAD_START_ROUTINE routine;
  LPVOID parameter;
};

DWORD WINAPI AnswerCapture::RunStarted(LPVOID parameter) {
  const std::unique_ptr<Started> started(static_cast<Started*>(parameter));
  tIdentify = started->record;
  const DWORD exitCode = started->routine(started->parameter);
  tIdentify.reset();
  {
    const std::lock_guard<std::mutex> lock(started->capture->mMutex);
    --started->capture->mRunningThreads;
  }
  started->capture->mThreadEnded.notify_all();
  return exitCode;
}

AnswerCapture::ThreadScope::ThreadScope(EnumerationAnswer& answer) : mPrevious(tEnumeration) {
  tEnumeration = &answer;
}

AnswerCapture::ThreadScope::~ThreadScope() { tEnumeration = mPrevious; }

AnswerCapture::IdentifyScope::IdentifyScope(std::shared_ptr<IdentifyRecord> record)
    : mPrevious(std::exchange(tIdentify, std::move(record))) {}

AnswerCapture::IdentifyScope::~IdentifyScope() { tIdentify = std::move(mPrevious); }

std::size_t AnswerCapture::RunningThreads() const {
  const std::lock_guard<std::mutex> lock(mMutex);
  return mRunningThreads;
}

bool AnswerCapture::WaitForThreads(std::chrono::steady_clock::time_point deadline) const {
  std::unique_lock<std::mutex> lock(mMutex);
  return mThreadEnded.wait_until(lock, deadline, [this] { return mRunningThreads == 0; });
}

HRESULT AnswerCapture::WinBioEnumBiometricUnits(WINBIO_BIOMETRIC_TYPE Factor,
                                                WINBIO_UNIT_SCHEMA** UnitSchemaArray,
                                                SIZE_T* UnitCount) {
  const HRESULT result = Wrapped().WinBioEnumBiometricUnits(Factor, UnitSchemaArray, UnitCount);
  if (tEnumeration != nullptr) {
    // The caller's last error must survive the copy, which makes no platform call.
    tEnumeration->result = result;
    tEnumeration->schemas.clear();
    if (result >= 0 && UnitSchemaArray != nullptr && *UnitSchemaArray != nullptr &&
        UnitCount != nullptr) {
      tEnumeration->schemas.assign(*UnitSchemaArray, *UnitSchemaArray + *UnitCount);
    }
  }
  return result;
}

HRESULT AnswerCapture::WinBioIdentify(WINBIO_SESSION_HANDLE SessionHandle, WINBIO_UNIT_ID* UnitId,
                                      WINBIO_IDENTITY* Identity,
                                      WINBIO_BIOMETRIC_SUBTYPE* SubFactor,
                                      WINBIO_REJECT_DETAIL* RejectDetail) {
  const HRESULT result =
      Wrapped().WinBioIdentify(SessionHandle, UnitId, Identity, SubFactor, RejectDetail);
  if (!tIdentify) {
    return result;
  }
  IdentifyAnswer answer;
  answer.result = result;
  answer.unitId = UnitId != nullptr ? *UnitId : 0;
  answer.subFactor = SubFactor != nullptr ? *SubFactor : 0;
  answer.rejectDetail = RejectDetail != nullptr ? *RejectDetail : 0;
  if (result >= 0 && Identity != nullptr && Identity->Type == WINBIO_ID_TYPE_SID &&
      Identity->Value.AccountSid.Size <= sizeof(Identity->Value.AccountSid.Data)) {
    const std::optional<std::size_t> length =
        sim::detail::SidLength(Identity->Value.AccountSid.Data);
    if (length && *length <= Identity->Value.AccountSid.Size) {
      answer.user = sim::detail::SidText(Identity->Value.AccountSid.Data);
    }
  }
  tIdentify->Store(answer);
  return result;
}

HANDLE AnswerCapture::CreateThread(LPSECURITY_ATTRIBUTES lpThreadAttributes, SIZE_T dwStackSize,
                                   LPTHREAD_START_ROUTINE lpStartAddress, LPVOID lpParameter,
                                   DWORD dwCreationFlags, DWORD* lpThreadId) {
  auto started = std::make_unique<Started>(
      Started{shared_from_this(), tIdentify, lpStartAddress, lpParameter});
  {
    const std::lock_guard<std::mutex> lock(mMutex);
    ++mRunningThreads;
  }
  HANDLE thread = Wrapped().CreateThread(lpThreadAttributes, dwStackSize, &RunStarted,
                                         started.get(), dwCreationFlags, lpThreadId);
  if (thread != nullptr) {
    static_cast<void>(started.release());  // the thread's now
  } else {
    // The caller reads the reason from the last error, which the lock leaves alone.
    const std::lock_guard<std::mutex> lock(mMutex);
    --mRunningThreads;
  }
  return thread;
}

}  // namespace Biometrics::service
