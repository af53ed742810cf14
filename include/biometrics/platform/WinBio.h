// The Windows Biometric Framework's types and codes that the library uses. Where the Windows SDK's
// <winbio.h> exists it provides them, and its types are named in Biometrics as well; elsewhere
// (Linux, mingw-w64) they are declared in Biometrics with the C++ types of the framework's own
// declarations, so that a schema or identity passes between the framework and the library
// unchanged, and the mingw-w64 build rejects what a build on the SDK's header would reject.
// A host names them Biometrics::WINBIO_UNIT_SCHEMA on every platform.
#pragma once

#include <biometrics/platform/Win32.h>

#if defined(_WIN32) && defined(__has_include)
#if __has_include(<winbio.h>)
#define BIOMETRICS_HAVE_SDK_WINBIO 1
#endif
#endif

#ifdef BIOMETRICS_HAVE_SDK_WINBIO
#include <winbio.h>

namespace Biometrics {
using ::WINBIO_BIOMETRIC_SENSOR_SUBTYPE;
using ::WINBIO_BIOMETRIC_SUBTYPE;
using ::WINBIO_BIOMETRIC_TYPE;
using ::WINBIO_CAPABILITIES;
using ::WINBIO_IDENTITY;
using ::WINBIO_IDENTITY_TYPE;
using ::WINBIO_POOL_TYPE;
using ::WINBIO_REJECT_DETAIL;
using ::WINBIO_SESSION_FLAGS;
using ::WINBIO_SESSION_HANDLE;
using ::WINBIO_UNIT_ID;
using ::WINBIO_UNIT_SCHEMA;
using ::WINBIO_VERSION;
}  // namespace Biometrics

#else

namespace Biometrics {

// The factor alone is ULONG32; on Windows the two are distinct types of one width, and a
// reference to one does not bind the other.
using WINBIO_SESSION_HANDLE = ULONG;
using WINBIO_UNIT_ID = ULONG;
using WINBIO_BIOMETRIC_TYPE = ULONG32;
using WINBIO_POOL_TYPE = ULONG;
using WINBIO_SESSION_FLAGS = ULONG;
using WINBIO_BIOMETRIC_SENSOR_SUBTYPE = ULONG;
using WINBIO_CAPABILITIES = ULONG;
using WINBIO_IDENTITY_TYPE = ULONG;
using WINBIO_REJECT_DETAIL = ULONG;
using WINBIO_BIOMETRIC_SUBTYPE = UCHAR;

constexpr std::size_t WINBIO_MAX_STRING_LEN = 256;

struct WINBIO_VERSION {
  DWORD MajorVersion;
  DWORD MinorVersion;
};

struct WINBIO_UNIT_SCHEMA {
  WINBIO_UNIT_ID UnitId;
  WINBIO_POOL_TYPE PoolType;
  WINBIO_BIOMETRIC_TYPE BiometricFactor;
  WINBIO_BIOMETRIC_SENSOR_SUBTYPE SensorSubType;
  WINBIO_CAPABILITIES Capabilities;
  wchar_t DeviceInstanceId[WINBIO_MAX_STRING_LEN];
  wchar_t Description[WINBIO_MAX_STRING_LEN];
  wchar_t Manufacturer[WINBIO_MAX_STRING_LEN];
  wchar_t Model[WINBIO_MAX_STRING_LEN];
  wchar_t SerialNumber[WINBIO_MAX_STRING_LEN];
  WINBIO_VERSION FirmwareVersion;
};

struct WINBIO_IDENTITY {
  WINBIO_IDENTITY_TYPE Type;
  union {
    ULONG Null;
    ULONG Wildcard;
    GUID TemplateGuid;
    struct {
      ULONG Size;
      UCHAR Data[68];  // SECURITY_MAX_SID_SIZE, which hosts may hold as a macro
    } AccountSid;
  } Value;
};

// Biometric factors.
constexpr WINBIO_BIOMETRIC_TYPE WINBIO_NO_TYPE_AVAILABLE = 0;
constexpr WINBIO_BIOMETRIC_TYPE WINBIO_TYPE_FACIAL_FEATURES = 0x2;
constexpr WINBIO_BIOMETRIC_TYPE WINBIO_TYPE_VOICE = 0x4;
constexpr WINBIO_BIOMETRIC_TYPE WINBIO_TYPE_FINGERPRINT = 0x8;
constexpr WINBIO_BIOMETRIC_TYPE WINBIO_TYPE_IRIS = 0x10;

// Pools and session flags.
constexpr WINBIO_POOL_TYPE WINBIO_POOL_SYSTEM = 1;
constexpr WINBIO_POOL_TYPE WINBIO_POOL_PRIVATE = 2;
constexpr WINBIO_SESSION_FLAGS WINBIO_FLAG_DEFAULT = 0;

// Identity types.
constexpr WINBIO_IDENTITY_TYPE WINBIO_ID_TYPE_NULL = 0;
constexpr WINBIO_IDENTITY_TYPE WINBIO_ID_TYPE_WILDCARD = 1;
constexpr WINBIO_IDENTITY_TYPE WINBIO_ID_TYPE_GUID = 2;
constexpr WINBIO_IDENTITY_TYPE WINBIO_ID_TYPE_SID = 3;

// Sub-factors: no finger position known.
constexpr WINBIO_BIOMETRIC_SUBTYPE WINBIO_SUBTYPE_NO_INFORMATION = 0;

// Framework results.
constexpr HRESULT WINBIO_E_UNSUPPORTED_FACTOR = static_cast<HRESULT>(0x80098001U);
constexpr HRESULT WINBIO_E_INVALID_UNIT = static_cast<HRESULT>(0x80098002U);
constexpr HRESULT WINBIO_E_UNKNOWN_ID = static_cast<HRESULT>(0x80098003U);
constexpr HRESULT WINBIO_E_CANCELED = static_cast<HRESULT>(0x80098004U);
constexpr HRESULT WINBIO_E_BAD_CAPTURE = static_cast<HRESULT>(0x80098008U);

}  // namespace Biometrics

#endif  // BIOMETRICS_HAVE_SDK_WINBIO
