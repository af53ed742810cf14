// Test-only: the Windows SDK's <winbio.h> as the SDK check sees it (scripts/sdk-check.sh), written
// from the framework's reference pages: the types with the C++ types of winbio_types.h (ULONG,
// the factor's ULONG32, UCHAR), the structures' Syntax sections, the constants as the SDK's typed
// macros, and the nine functions' declarations. Only what the library uses; never a build's own.
#pragma once
// The SDK's headers are system headers to its compilers.
#pragma GCC system_header

#include <windows.h>

typedef ULONG WINBIO_SESSION_HANDLE;
typedef ULONG WINBIO_UNIT_ID;
typedef ULONG32 WINBIO_BIOMETRIC_TYPE;
typedef ULONG WINBIO_POOL_TYPE;
typedef ULONG WINBIO_SESSION_FLAGS;
typedef ULONG WINBIO_BIOMETRIC_SENSOR_SUBTYPE;
typedef ULONG WINBIO_CAPABILITIES;
typedef ULONG WINBIO_IDENTITY_TYPE;
typedef ULONG WINBIO_REJECT_DETAIL;
typedef UCHAR WINBIO_BIOMETRIC_SUBTYPE;

#define WINBIO_MAX_STRING_LEN 256
typedef WCHAR WINBIO_STRING[WINBIO_MAX_STRING_LEN];

typedef struct _WINBIO_VERSION {
  DWORD MajorVersion;
  DWORD MinorVersion;
} WINBIO_VERSION, *PWINBIO_VERSION;

typedef struct _WINBIO_UNIT_SCHEMA {
  WINBIO_UNIT_ID UnitId;
  WINBIO_POOL_TYPE PoolType;
  WINBIO_BIOMETRIC_TYPE BiometricFactor;
  WINBIO_BIOMETRIC_SENSOR_SUBTYPE SensorSubType;
  WINBIO_CAPABILITIES Capabilities;
  WINBIO_STRING DeviceInstanceId;
  WINBIO_STRING Description;
  WINBIO_STRING Manufacturer;
  WINBIO_STRING Model;
  WINBIO_STRING SerialNumber;
  WINBIO_VERSION FirmwareVersion;
} WINBIO_UNIT_SCHEMA, *PWINBIO_UNIT_SCHEMA;

typedef struct _WINBIO_IDENTITY {
  WINBIO_IDENTITY_TYPE Type;
  union {
    ULONG Null;
    ULONG Wildcard;
    GUID TemplateGuid;
    struct {
      ULONG Size;
      UCHAR Data[SECURITY_MAX_SID_SIZE];
    } AccountSid;
  } Value;
} WINBIO_IDENTITY, *PWINBIO_IDENTITY;

#define WINBIO_NO_TYPE_AVAILABLE ((WINBIO_BIOMETRIC_TYPE)0x00000000)
#define WINBIO_TYPE_FACIAL_FEATURES ((WINBIO_BIOMETRIC_TYPE)0x00000002)
#define WINBIO_TYPE_VOICE ((WINBIO_BIOMETRIC_TYPE)0x00000004)
#define WINBIO_TYPE_FINGERPRINT ((WINBIO_BIOMETRIC_TYPE)0x00000008)
#define WINBIO_TYPE_IRIS ((WINBIO_BIOMETRIC_TYPE)0x00000010)

#define WINBIO_POOL_UNKNOWN ((WINBIO_POOL_TYPE)0)
#define WINBIO_POOL_SYSTEM ((WINBIO_POOL_TYPE)1)
#define WINBIO_POOL_PRIVATE ((WINBIO_POOL_TYPE)2)
#define WINBIO_FLAG_DEFAULT ((WINBIO_SESSION_FLAGS)0x00000000)

#define WINBIO_ID_TYPE_NULL ((WINBIO_IDENTITY_TYPE)0)
#define WINBIO_ID_TYPE_WILDCARD ((WINBIO_IDENTITY_TYPE)1)
#define WINBIO_ID_TYPE_GUID ((WINBIO_IDENTITY_TYPE)2)
#define WINBIO_ID_TYPE_SID ((WINBIO_IDENTITY_TYPE)3)

#define WINBIO_SUBTYPE_NO_INFORMATION ((WINBIO_BIOMETRIC_SUBTYPE)0x00)

#define WINBIO_E_UNSUPPORTED_FACTOR ((HRESULT)0x80098001L)
#define WINBIO_E_INVALID_UNIT ((HRESULT)0x80098002L)
#define WINBIO_E_UNKNOWN_ID ((HRESULT)0x80098003L)
#define WINBIO_E_CANCELED ((HRESULT)0x80098004L)
#define WINBIO_E_BAD_CAPTURE ((HRESULT)0x80098008L)

#ifdef __cplusplus
extern "C" {
#endif

HRESULT WINAPI WinBioEnumBiometricUnits(WINBIO_BIOMETRIC_TYPE Factor,
                                        WINBIO_UNIT_SCHEMA** UnitSchemaArray, SIZE_T* UnitCount);
HRESULT WINAPI WinBioFree(PVOID Address);
HRESULT WINAPI WinBioOpenSession(WINBIO_BIOMETRIC_TYPE Factor, WINBIO_POOL_TYPE PoolType,
                                 WINBIO_SESSION_FLAGS Flags, WINBIO_UNIT_ID* UnitArray,
                                 SIZE_T UnitCount, GUID* DatabaseId,
                                 WINBIO_SESSION_HANDLE* SessionHandle);
HRESULT WINAPI WinBioCloseSession(WINBIO_SESSION_HANDLE SessionHandle);
HRESULT WINAPI WinBioEnumEnrollments(WINBIO_SESSION_HANDLE SessionHandle, WINBIO_UNIT_ID UnitId,
                                     WINBIO_IDENTITY* Identity,
                                     WINBIO_BIOMETRIC_SUBTYPE** SubFactorArray,
                                     SIZE_T* SubFactorCount);
HRESULT WINAPI WinBioAcquireFocus(void);
HRESULT WINAPI WinBioIdentify(WINBIO_SESSION_HANDLE SessionHandle, WINBIO_UNIT_ID* UnitId,
                              WINBIO_IDENTITY* Identity, WINBIO_BIOMETRIC_SUBTYPE* SubFactor,
                              WINBIO_REJECT_DETAIL* RejectDetail);
HRESULT WINAPI WinBioReleaseFocus(void);
HRESULT WINAPI WinBioCancel(WINBIO_SESSION_HANDLE SessionHandle);

#ifdef __cplusplus
}
#endif
