// The framework's declarations as this build sees them (the library's own under mingw-w64, the
// SDK's under MSVC and in the SDK check, scripts/sdk-check.sh), held against a table written from
// the framework's reference pages: each type is the C++ type of the reference's typedef, not merely
// one of its width, so that this build rejects what a build on the SDK's <winbio.h> rejects. Base
// types are <windows.h>'s own here.
#include "platform/windows/WinBioLibrary.h"

#include <type_traits>

namespace Biometrics {
namespace {

template <typename Declared, typename Reference>
constexpr bool kSame = std::is_same_v<Declared, Reference>;

// Client application data types (Winbio_types.h).
static_assert(kSame<WINBIO_SESSION_HANDLE, ::ULONG>, "WINBIO_SESSION_HANDLE is ULONG");
static_assert(kSame<WINBIO_UNIT_ID, ::ULONG>, "WINBIO_UNIT_ID is ULONG");
static_assert(kSame<WINBIO_BIOMETRIC_TYPE, ::ULONG32>, "WINBIO_BIOMETRIC_TYPE is ULONG32");
static_assert(kSame<WINBIO_POOL_TYPE, ::ULONG>, "WINBIO_POOL_TYPE is ULONG");
static_assert(kSame<WINBIO_SESSION_FLAGS, ::ULONG>, "WINBIO_SESSION_FLAGS is ULONG");
static_assert(kSame<WINBIO_BIOMETRIC_SENSOR_SUBTYPE, ::ULONG>,
              "WINBIO_BIOMETRIC_SENSOR_SUBTYPE is ULONG");
static_assert(kSame<WINBIO_CAPABILITIES, ::ULONG>, "WINBIO_CAPABILITIES is ULONG");
static_assert(kSame<WINBIO_IDENTITY_TYPE, ::ULONG>, "WINBIO_IDENTITY_TYPE is ULONG");
static_assert(kSame<WINBIO_REJECT_DETAIL, ::ULONG>, "WINBIO_REJECT_DETAIL is ULONG");
static_assert(kSame<WINBIO_BIOMETRIC_SUBTYPE, ::UCHAR>, "WINBIO_BIOMETRIC_SUBTYPE is UCHAR");

// WINBIO_VERSION structure.
static_assert(kSame<decltype(WINBIO_VERSION::MajorVersion), ::DWORD>, "MajorVersion is DWORD");
static_assert(kSame<decltype(WINBIO_VERSION::MinorVersion), ::DWORD>, "MinorVersion is DWORD");

// WINBIO_UNIT_SCHEMA structure; WINBIO_STRING is WCHAR[WINBIO_MAX_STRING_LEN], 256.
using WinBioString = ::WCHAR[256];
static_assert(kSame<decltype(WINBIO_UNIT_SCHEMA::UnitId), WINBIO_UNIT_ID>, "UnitId");
static_assert(kSame<decltype(WINBIO_UNIT_SCHEMA::PoolType), WINBIO_POOL_TYPE>, "PoolType");
static_assert(kSame<decltype(WINBIO_UNIT_SCHEMA::BiometricFactor), WINBIO_BIOMETRIC_TYPE>,
              "BiometricFactor");
static_assert(kSame<decltype(WINBIO_UNIT_SCHEMA::SensorSubType), WINBIO_BIOMETRIC_SENSOR_SUBTYPE>,
              "SensorSubType");
static_assert(kSame<decltype(WINBIO_UNIT_SCHEMA::Capabilities), WINBIO_CAPABILITIES>,
              "Capabilities");
static_assert(kSame<decltype(WINBIO_UNIT_SCHEMA::DeviceInstanceId), WinBioString>,
              "DeviceInstanceId");
static_assert(kSame<decltype(WINBIO_UNIT_SCHEMA::Description), WinBioString>, "Description");
static_assert(kSame<decltype(WINBIO_UNIT_SCHEMA::Manufacturer), WinBioString>, "Manufacturer");
static_assert(kSame<decltype(WINBIO_UNIT_SCHEMA::Model), WinBioString>, "Model");
static_assert(kSame<decltype(WINBIO_UNIT_SCHEMA::SerialNumber), WinBioString>, "SerialNumber");
static_assert(kSame<decltype(WINBIO_UNIT_SCHEMA::FirmwareVersion), WINBIO_VERSION>,
              "FirmwareVersion");

// WINBIO_IDENTITY structure.
using IdentityValue = decltype(WINBIO_IDENTITY::Value);
using AccountSid = decltype(IdentityValue::AccountSid);
static_assert(kSame<decltype(WINBIO_IDENTITY::Type), WINBIO_IDENTITY_TYPE>, "Type");
static_assert(kSame<decltype(IdentityValue::Null), ::ULONG>, "Value.Null is ULONG");
static_assert(kSame<decltype(IdentityValue::Wildcard), ::ULONG>, "Value.Wildcard is ULONG");
static_assert(kSame<decltype(IdentityValue::TemplateGuid), ::GUID>, "Value.TemplateGuid is GUID");
static_assert(kSame<decltype(AccountSid::Size), ::ULONG>, "Value.AccountSid.Size is ULONG");
static_assert(kSame<decltype(AccountSid::Data), ::UCHAR[SECURITY_MAX_SID_SIZE]>,
              "Value.AccountSid.Data is UCHAR[SECURITY_MAX_SID_SIZE]");

// The nine functions, as their reference pages' Syntax sections declare them.
using Library = Windows::WinBioLibrary;
static_assert(kSame<Library::EnumBiometricUnits,
                    ::HRESULT(WINAPI*)(WINBIO_BIOMETRIC_TYPE, WINBIO_UNIT_SCHEMA**, ::SIZE_T*)>,
              "WinBioEnumBiometricUnits");
static_assert(kSame<Library::Free, ::HRESULT(WINAPI*)(::PVOID)>, "WinBioFree");
static_assert(
    kSame<Library::OpenSession,
          ::HRESULT(WINAPI*)(WINBIO_BIOMETRIC_TYPE, WINBIO_POOL_TYPE, WINBIO_SESSION_FLAGS,
                             WINBIO_UNIT_ID*, ::SIZE_T, ::GUID*, WINBIO_SESSION_HANDLE*)>,
    "WinBioOpenSession");
static_assert(kSame<Library::CloseSession, ::HRESULT(WINAPI*)(WINBIO_SESSION_HANDLE)>,
              "WinBioCloseSession");
static_assert(kSame<Library::EnumEnrollments,
                    ::HRESULT(WINAPI*)(WINBIO_SESSION_HANDLE, WINBIO_UNIT_ID, WINBIO_IDENTITY*,
                                       WINBIO_BIOMETRIC_SUBTYPE**, ::SIZE_T*)>,
              "WinBioEnumEnrollments");
static_assert(kSame<Library::AcquireFocus, ::HRESULT(WINAPI*)()>, "WinBioAcquireFocus");
static_assert(kSame<Library::Identify,
                    ::HRESULT(WINAPI*)(WINBIO_SESSION_HANDLE, WINBIO_UNIT_ID*, WINBIO_IDENTITY*,
                                       WINBIO_BIOMETRIC_SUBTYPE*, WINBIO_REJECT_DETAIL*)>,
              "WinBioIdentify");
static_assert(kSame<Library::ReleaseFocus, ::HRESULT(WINAPI*)()>, "WinBioReleaseFocus");
static_assert(kSame<Library::Cancel, ::HRESULT(WINAPI*)(WINBIO_SESSION_HANDLE)>, "WinBioCancel");

// What a host names: the same types in Biometrics as the platform's own.
static_assert(kSame<Biometrics::DWORD, ::DWORD> && kSame<Biometrics::HRESULT, ::HRESULT> &&
                  kSame<Biometrics::ULONG, ::ULONG> && kSame<Biometrics::GUID, ::GUID>,
              "the base types a host sees in Biometrics are <windows.h>'s");

}  // namespace
}  // namespace Biometrics
