// A platform that journals every call it passes on to another one, in the simulated machine's
// JournalEntry form, so that a trace reads the same on every backend. Results, out-values and the
// thread's last error reach the caller exactly as the wrapped platform left them.
//
// The wrapped platform sees the caller's own arguments and out-parameters, untouched. Entries are
// composed by CallEntries.h, as the simulated machine composes its own, and numbered in the order
// the calls returned to this platform.
#pragma once

#include "platform/Platform.h"
#include "platform/journal/Journal.h"

#include <biometrics/sim/Machine.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

namespace Biometrics {

class JournalingPlatform final : public Platform {
 public:
  // `wrapped` must outlive this platform. `whileKeeping`, when given, runs as each entry is kept,
  // as part of the journal's own work: tests use it to disturb the thread's last error there.
  explicit JournalingPlatform(Platform& wrapped,
                              std::size_t capacity = sim::kDefaultJournalCapacity,
                              std::function<void()> whileKeeping = {});
  ~JournalingPlatform() override;
  JournalingPlatform(const JournalingPlatform&) = delete;
  JournalingPlatform& operator=(const JournalingPlatform&) = delete;
  JournalingPlatform(JournalingPlatform&&) = delete;
  JournalingPlatform& operator=(JournalingPlatform&&) = delete;

  // The platform this one journals.
  [[nodiscard]] Platform& Wrapped() const { return mWrapped; }
  [[nodiscard]] Platform* Inner() const override { return &mWrapped; }

  // Oldest first, at most the capacity; the oldest are pushed out and counted as dropped.
  [[nodiscard]] std::vector<sim::JournalEntry> Journal() const;
  [[nodiscard]] std::uint64_t DroppedJournalEntries() const;

  HRESULT WinBioEnumBiometricUnits(WINBIO_BIOMETRIC_TYPE Factor,
                                   WINBIO_UNIT_SCHEMA** UnitSchemaArray,
                                   SIZE_T* UnitCount) override;
  HRESULT WinBioFree(PVOID Address) override;
  HRESULT WinBioOpenSession(WINBIO_BIOMETRIC_TYPE Factor, WINBIO_POOL_TYPE PoolType,
                            WINBIO_SESSION_FLAGS Flags, WINBIO_UNIT_ID* UnitArray, SIZE_T UnitCount,
                            GUID* DatabaseId, WINBIO_SESSION_HANDLE* SessionHandle) override;
  HRESULT WinBioCloseSession(WINBIO_SESSION_HANDLE SessionHandle) override;
  HRESULT WinBioEnumEnrollments(WINBIO_SESSION_HANDLE SessionHandle, WINBIO_UNIT_ID UnitId,
                                WINBIO_IDENTITY* Identity,
                                WINBIO_BIOMETRIC_SUBTYPE** SubFactorArray,
                                SIZE_T* SubFactorCount) override;
  HRESULT WinBioAcquireFocus() override;
  HRESULT WinBioIdentify(WINBIO_SESSION_HANDLE SessionHandle, WINBIO_UNIT_ID* UnitId,
                         WINBIO_IDENTITY* Identity, WINBIO_BIOMETRIC_SUBTYPE* SubFactor,
                         WINBIO_REJECT_DETAIL* RejectDetail) override;
  HRESULT WinBioReleaseFocus() override;
  HRESULT WinBioCancel(WINBIO_SESSION_HANDLE SessionHandle) override;
  DWORD WTSGetActiveConsoleSessionId() override;
  BOOL WTSQueryUserToken(ULONG SessionId, HANDLE* phToken) override;
  BOOL GetTokenInformation(HANDLE TokenHandle, TOKEN_INFORMATION_CLASS TokenInformationClass,
                           LPVOID TokenInformation, DWORD TokenInformationLength,
                           DWORD* ReturnLength) override;
  BOOL CopySid(DWORD nDestinationSidLength, PSID pDestinationSid, PSID pSourceSid) override;
  DWORD GetLengthSid(PSID pSid) override;
  BOOL CloseHandle(HANDLE hObject) override;
  HANDLE CreateThread(LPSECURITY_ATTRIBUTES lpThreadAttributes, SIZE_T dwStackSize,
                      LPTHREAD_START_ROUTINE lpStartAddress, LPVOID lpParameter,
                      DWORD dwCreationFlags, DWORD* lpThreadId) override;
  DWORD WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds) override;
  BOOL GetExitCodeThread(HANDLE hThread, DWORD* lpExitCode) override;
  DWORD GetLastError() override;
  errno_t wcstombs_s(size_t* pReturnValue, char* mbstr, size_t sizeInWords, const wchar_t* wcstr,
                     size_t count) override;
  int MultiByteToWideChar(UINT CodePage, DWORD dwFlags, const char* lpMultiByteStr, int cbMultiByte,
                          wchar_t* lpWideCharStr, int cchWideChar) override;

 private:
  // Numbers the record and keeps it, leaving the thread's last error as the wrapped call set it.
  void Record(sim::detail::JournalRecord record);

  Platform& mWrapped;
  mutable std::mutex mMutex;
  sim::detail::Journal mJournal;
  std::uint64_t mSequence = 0;
  const std::function<void()> mWhileKeeping;
};

}  // namespace Biometrics
