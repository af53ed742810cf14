#include "service/AnswerCapture.h"

#include "platform/Sid.h"

#include <memory>

namespace Biometrics::service {
namespace {

// One per thread by design: the enumeration a request makes runs on the request's thread.
// NOLINTNEXTLINE(cppcoreguidelines-avoid-non-const-global-variables)
thread_local EnumerationAnswer* tEnumeration = nullptr;

}  // namespace

AnswerCapture::AnswerCapture() : ForwardingPlatform(Platform::Current()), mOverride(*this) {}

// What a thread started through the capture runs, and whom it tells when it ends.
struct AnswerCapture::Started {
  AnswerCapture* capture;
  LPTHREAD_START_ROUTINE routine;
  LPVOID parameter;
};

AnswerCapture::~AnswerCapture() {
  std::unique_lock<std::mutex> lock(mMutex);
  mThreadEnded.wait(lock, [this] { return mRunningThreads == 0; });
}

DWORD WINAPI AnswerCapture::RunStarted(LPVOID parameter) {
  const std::unique_ptr<Started> started(static_cast<Started*>(parameter));
  const DWORD exitCode = started->routine(started->parameter);
  const std::lock_guard<std::mutex> lock(started->capture->mMutex);
  --started->capture->mRunningThreads;
  started->capture->mThreadEnded.notify_all();
  return exitCode;
}

AnswerCapture::ThreadScope::ThreadScope(EnumerationAnswer& answer) : mPrevious(tEnumeration) {
  tEnumeration = &answer;
}

AnswerCapture::ThreadScope::~ThreadScope() { tEnumeration = mPrevious; }

std::optional<IdentifyAnswer> AnswerCapture::LatestIdentify() const {
  const std::lock_guard<std::mutex> lock(mMutex);
  return mLatestIdentify;
}

void AnswerCapture::ForgetIdentify() {
  const std::lock_guard<std::mutex> lock(mMutex);
  mLatestIdentify.reset();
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
  const std::lock_guard<std::mutex> lock(mMutex);
  mLatestIdentify = answer;
  return result;
}

HANDLE AnswerCapture::CreateThread(LPSECURITY_ATTRIBUTES lpThreadAttributes, SIZE_T dwStackSize,
                                   LPTHREAD_START_ROUTINE lpStartAddress, LPVOID lpParameter,
                                   DWORD dwCreationFlags, DWORD* lpThreadId) {
  auto started = std::make_unique<Started>(Started{this, lpStartAddress, lpParameter});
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
