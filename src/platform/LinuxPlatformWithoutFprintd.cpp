#include "platform/ForwardingPlatform.h"
#include "platform/LinuxPlatform.h"
#include "platform/sim/SimPlatform.h"

#include <memory>

namespace Biometrics {

namespace {

constexpr DWORD kNoConsoleSession = 0xFFFFFFFFU;

// Built before the forwarding base that refers to it. Without logind there is no one to say who
// sits at the console: no session.
struct EmptyMachine {
  EmptyMachine() { machine->SetConsoleSession(kNoConsoleSession); }
  std::shared_ptr<sim::detail::SimPlatform> machine = std::make_shared<sim::detail::SimPlatform>();
};

// No fprintd backend in this build: the framework is not there, so each of its calls fails at
// once with the same clear result. The threads, waits and text conversion the library needs
// around them are an empty machine's, on the real clock: no units, no one at the console.
class WithoutFprintd : private EmptyMachine, public ForwardingPlatform {
 public:
  WithoutFprintd() : ForwardingPlatform(*machine) {}

  // A backend, not a decorator: nothing else answers behind it.
  [[nodiscard]] Platform* Inner() const override { return nullptr; }

  HRESULT WinBioEnumBiometricUnits(WINBIO_BIOMETRIC_TYPE /*Factor*/,
                                   WINBIO_UNIT_SCHEMA** UnitSchemaArray,
                                   SIZE_T* UnitCount) override {
    *UnitSchemaArray = nullptr;
    *UnitCount = 0;
    return kNoFprintdBackend;
  }
  HRESULT WinBioFree(PVOID /*Address*/) override { return kNoFprintdBackend; }
  HRESULT WinBioOpenSession(WINBIO_BIOMETRIC_TYPE /*Factor*/, WINBIO_POOL_TYPE /*PoolType*/,
                            WINBIO_SESSION_FLAGS /*Flags*/, WINBIO_UNIT_ID* /*UnitArray*/,
                            SIZE_T /*UnitCount*/, GUID* /*DatabaseId*/,
                            WINBIO_SESSION_HANDLE* SessionHandle) override {
    *SessionHandle = 0;
    return kNoFprintdBackend;
  }
  HRESULT WinBioCloseSession(WINBIO_SESSION_HANDLE /*SessionHandle*/) override {
    return kNoFprintdBackend;
  }
  HRESULT WinBioEnumEnrollments(WINBIO_SESSION_HANDLE /*SessionHandle*/, WINBIO_UNIT_ID /*UnitId*/,
                                WINBIO_IDENTITY* /*Identity*/,
                                WINBIO_BIOMETRIC_SUBTYPE** SubFactorArray,
                                SIZE_T* SubFactorCount) override {
    *SubFactorArray = nullptr;
    *SubFactorCount = 0;
    return kNoFprintdBackend;
  }
  HRESULT WinBioAcquireFocus() override { return kNoFprintdBackend; }
  HRESULT WinBioIdentify(WINBIO_SESSION_HANDLE /*SessionHandle*/, WINBIO_UNIT_ID* /*UnitId*/,
                         WINBIO_IDENTITY* /*Identity*/, WINBIO_BIOMETRIC_SUBTYPE* /*SubFactor*/,
                         WINBIO_REJECT_DETAIL* /*RejectDetail*/) override {
    return kNoFprintdBackend;
  }
  HRESULT WinBioReleaseFocus() override { return kNoFprintdBackend; }
  HRESULT WinBioCancel(WINBIO_SESSION_HANDLE /*SessionHandle*/) override {
    return kNoFprintdBackend;
  }
};

}  // namespace

bool IsFprintdBackend(const Platform& /*backend*/) { return false; }

std::optional<FprintdPresence> FprintdPresenceOf(const Platform& /*backend*/) {
  return std::nullopt;
}

Platform& LinuxSystemPlatform() {
  // Never destroyed: a worker still inside it at exit must not meet a dead object.
  // NOLINTNEXTLINE(cppcoreguidelines-owning-memory,cppcoreguidelines-avoid-non-const-global-variables)
  static Platform* const platform = new WithoutFprintd();
  return *platform;
}

}  // namespace Biometrics
