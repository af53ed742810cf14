// The pieces every call over the system bus shares: the names of fprintd, logind and polkit, a
// connection with the backend's time-out, the unit id of a device's object path, the console user
// as logind tells it, and the account behind a SID of the Unix-user form.
#pragma once

#include "platform/Sid.h"
#include "platform/WinApi.h"

#include <sdbus-c++/sdbus-c++.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace Biometrics::fprintd {

inline constexpr const char* kFprintd = "net.reactivated.Fprint";
inline constexpr const char* kManagerPath = "/net/reactivated/Fprint/Manager";
inline constexpr const char* kManagerInterface = "net.reactivated.Fprint.Manager";
inline constexpr const char* kDeviceInterface = "net.reactivated.Fprint.Device";
inline constexpr std::string_view kDevicePathPrefix = "/net/reactivated/Fprint/Device/";

// A new connection to the system bus (DBUS_SYSTEM_BUS_ADDRESS when set) whose calls time out
// after FprintdPlatform::kCallTimeout. Throws sdbus::Error when there is no bus to connect to.
std::unique_ptr<sdbus::IConnection> ConnectToSystemBus();

// What a failed call over the bus answers on the seam.
HRESULT ResultOf(const sdbus::Error& error);

// ".../Device/N" is unit N + 1, so that no unit is 0; nullopt for any other path.
std::optional<WINBIO_UNIT_ID> UnitOfDevicePath(std::string_view path);
std::string DevicePathOfUnit(WINBIO_UNIT_ID unit);

// The user of seat0's active session, as logind tells it.
struct ConsoleUser {
  std::string sessionPath;  // logind's session object
  std::uint32_t uid = 0;
};

// Nullopt when seat0 has no active session (or no seat0 at all). Throws sdbus::Error when
// logind cannot be asked.
std::optional<ConsoleUser> ActiveConsoleUser(sdbus::IConnection& connection);

// S-1-22-1-<uid>, the Unix-user form of an account's SID.
sim::detail::SidBytes SidOfUid(std::uint32_t uid);

// The account name behind a SID of the Unix-user form; nullopt for another SID or a uid that has
// no account.
std::optional<std::string> UserNameOfSid(const BYTE* sid, std::size_t size);
std::optional<std::string> UserNameOfUid(std::uint32_t uid);

}  // namespace Biometrics::fprintd
