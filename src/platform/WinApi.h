// The rest of the platform's declarations that the library's own code uses: the public headers
// name only the types a host sees. On Windows they come from <windows.h>; elsewhere they are
// declared here, in Biometrics, with the same names, widths and values, so that the library's code
// reads the same on both.
#pragma once

#include <biometrics/platform/Win32.h>
#include <biometrics/platform/WinBio.h>

#ifdef _WIN32
// errno_t and the C library's ERANGE/EILSEQ, as the conversion call answers them.
#include <cerrno>
#include <cstddef>
#else

#include <cstddef>
#include <cstdint>

// Internal only, so no host sees it.
#ifndef WINAPI
#define WINAPI
#endif

namespace Biometrics {

using BYTE = std::uint8_t;
using USHORT = std::uint16_t;
using UINT = std::uint32_t;
using BOOL = std::int32_t;
using LONG = std::int32_t;
using HANDLE = void*;
using PVOID = void*;
using LPVOID = void*;
using PSID = void*;
using errno_t = int;

constexpr BOOL FALSE = 0;
constexpr BOOL TRUE = 1;

struct SECURITY_ATTRIBUTES {
  DWORD nLength;
  LPVOID lpSecurityDescriptor;
  BOOL bInheritHandle;
};
using LPSECURITY_ATTRIBUTES = SECURITY_ATTRIBUTES*;

using LPTHREAD_START_ROUTINE = DWORD(WINAPI*)(LPVOID lpThreadParameter);

struct SID_AND_ATTRIBUTES {
  PSID Sid;
  DWORD Attributes;
};

struct TOKEN_USER {
  SID_AND_ATTRIBUTES User;
};

enum TOKEN_INFORMATION_CLASS : std::int32_t { TokenUser = 1, TokenGroups = 2, TokenPrivileges = 3 };

constexpr std::size_t SECURITY_MAX_SID_SIZE = 68;
constexpr BYTE SID_REVISION = 1;
constexpr BYTE SID_MAX_SUB_AUTHORITIES = 15;

// Success and generic failure codes.
constexpr HRESULT S_OK = 0;
constexpr HRESULT S_FALSE = 1;
constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005U);
constexpr HRESULT E_POINTER = static_cast<HRESULT>(0x80004003U);
constexpr HRESULT E_NOTIMPL = static_cast<HRESULT>(0x80004001U);
constexpr HRESULT E_ACCESSDENIED = static_cast<HRESULT>(0x80070005U);
constexpr HRESULT E_HANDLE = static_cast<HRESULT>(0x80070006U);
constexpr HRESULT E_OUTOFMEMORY = static_cast<HRESULT>(0x8007000EU);
constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057U);

// System error codes (GetLastError).
constexpr DWORD ERROR_SUCCESS = 0;
constexpr DWORD ERROR_ACCESS_DENIED = 5;
constexpr DWORD ERROR_INVALID_HANDLE = 6;
constexpr DWORD ERROR_NOT_ENOUGH_MEMORY = 8;
constexpr DWORD ERROR_NOT_SUPPORTED = 50;
constexpr DWORD ERROR_INVALID_PARAMETER = 87;
constexpr DWORD ERROR_INSUFFICIENT_BUFFER = 122;
constexpr DWORD ERROR_NO_TOKEN = 1008;
constexpr DWORD ERROR_PRIVILEGE_NOT_HELD = 1314;

// Waits and threads.
constexpr DWORD INFINITE = 0xFFFFFFFFU;
constexpr DWORD WAIT_OBJECT_0 = 0;
constexpr DWORD WAIT_TIMEOUT = 258;
constexpr DWORD WAIT_FAILED = 0xFFFFFFFFU;
constexpr DWORD STILL_ACTIVE = 259;
constexpr DWORD CREATE_SUSPENDED = 0x4;

// Code pages.
constexpr UINT CP_ACP = 0;

}  // namespace Biometrics

#endif  // _WIN32
