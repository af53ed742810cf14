#include "platform/fprintd/Bus.h"

#include "platform/fprintd/FprintdPlatform.h"
#include "platform/fprintd/Results.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <limits>
#include <vector>

namespace Biometrics::fprintd {

namespace {

constexpr const char* kLogind = "org.freedesktop.login1";
constexpr const char* kSeatPath = "/org/freedesktop/login1/seat/seat0";
constexpr const char* kSeatInterface = "org.freedesktop.login1.Seat";
constexpr const char* kSessionInterface = "org.freedesktop.login1.Session";

// S-1-22-1-<uid>: revision 1, two sub-authorities, authority 22.
constexpr BYTE kUnixUserSidHead[] = {SID_REVISION, 2, 0, 0, 0, 0, 0, 22, 1, 0, 0, 0};

}  // namespace

std::unique_ptr<sdbus::IConnection> ConnectToSystemBus() {
  std::unique_ptr<sdbus::IConnection> connection;
  try {
    connection = sdbus::createSystemBusConnection();
  } catch (const sdbus::Error& error) {
    // Whatever the socket said (missing, refused), there is no bus to reach.
    throw sdbus::Error("org.freedesktop.DBus.Error.NoServer", error.getMessage());
  }
  connection->setMethodCallTimeout(static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(FprintdPlatform::kCallTimeout)
          .count()));
  return connection;
}

HRESULT ResultOf(const sdbus::Error& error) { return ResultOfError(error.getName()); }

std::optional<WINBIO_UNIT_ID> UnitOfDevicePath(std::string_view path) {
  if (path.substr(0, kDevicePathPrefix.size()) != kDevicePathPrefix) {
    return std::nullopt;
  }
  const std::string_view digits = path.substr(kDevicePathPrefix.size());
  WINBIO_UNIT_ID index = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), index);
  if (digits.empty() || error != std::errc() || end != digits.data() + digits.size() ||
      index == std::numeric_limits<WINBIO_UNIT_ID>::max()) {
    return std::nullopt;
  }
  return index + 1;
}

std::string DevicePathOfUnit(WINBIO_UNIT_ID unit) {
  return std::string(kDevicePathPrefix) + std::to_string(unit - 1);
}

std::optional<ConsoleUser> ActiveConsoleUser(sdbus::IConnection& connection) {
  const std::unique_ptr<sdbus::IProxy> seat = sdbus::createProxy(connection, kLogind, kSeatPath);
  const sdbus::Struct<std::string, sdbus::ObjectPath> active =
      seat->getProperty("ActiveSession").onInterface(kSeatInterface);
  const std::string& sessionPath = std::get<1>(active);
  if (sessionPath.empty() || sessionPath == "/") {
    return std::nullopt;
  }
  const std::unique_ptr<sdbus::IProxy> session =
      sdbus::createProxy(connection, kLogind, sessionPath);
  const sdbus::Struct<std::uint32_t, sdbus::ObjectPath> user =
      session->getProperty("User").onInterface(kSessionInterface);
  return ConsoleUser{sessionPath, std::get<0>(user)};
}

sim::detail::SidBytes SidOfUid(std::uint32_t uid) {
  sim::detail::SidBytes sid(std::begin(kUnixUserSidHead), std::end(kUnixUserSidHead));
  for (int shift = 0; shift < 32; shift += 8) {
    sid.push_back(static_cast<BYTE>(uid >> shift));
  }
  return sid;
}

std::optional<std::string> UserNameOfSid(const BYTE* sid, std::size_t size) {
  constexpr std::size_t kHead = sizeof kUnixUserSidHead;
  if (size != kHead + 4 || std::memcmp(sid, kUnixUserSidHead, kHead) != 0) {
    return std::nullopt;
  }
  std::uint32_t uid = 0;
  for (std::size_t index = 0; index < 4; ++index) {
    uid |= static_cast<std::uint32_t>(sid[kHead + index]) << (8 * index);
  }
  return UserNameOfUid(uid);
}

std::optional<std::string> UserNameOfUid(std::uint32_t uid) {
  const long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 16384U);
  passwd entry{};
  passwd* found = nullptr;
  constexpr std::size_t kLargestEntry = std::size_t{1} << 20;
  while (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == ERANGE &&
         buffer.size() < kLargestEntry) {
    buffer.resize(buffer.size() * 2);
  }
  if (found == nullptr) {
    return std::nullopt;
  }
  return std::string(found->pw_name);
}

}  // namespace Biometrics::fprintd
