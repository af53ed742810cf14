// Whether the system bus answers and fprintd is on it, or could be started there: what the
// readiness check tells before any framework call, which would only fail.
#include "platform/LinuxPlatform.h"
#include "platform/fprintd/Bus.h"
#include "platform/fprintd/FprintdPlatform.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace Biometrics {

namespace {

constexpr const char* kBus = "org.freedesktop.DBus";
constexpr const char* kBusPath = "/org/freedesktop/DBus";
// sd-bus's own choice when the environment names no address.
constexpr const char* kUsualBusAddress = "unix:path=/run/dbus/system_bus_socket";
// Where Debian's fprintd package puts the file by which the system bus starts it.
constexpr const char* kActivationFile =
    "/usr/share/dbus-1/system-services/net.reactivated.Fprint.service";

std::string SystemBusAddress() {
  // Nothing in the library sets the environment.
  // NOLINTNEXTLINE(concurrency-mt-unsafe)
  const char* address = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
  return address != nullptr && *address != '\0' ? address : kUsualBusAddress;
}

}  // namespace

bool IsFprintdBackend(const Platform& backend) {
  return dynamic_cast<const fprintd::FprintdPlatform*>(&backend) != nullptr;
}

std::optional<FprintdPresence> FprintdPresenceOf(const Platform& backend) {
  if (!IsFprintdBackend(backend)) {
    return std::nullopt;
  }
  FprintdPresence presence;
  presence.busAddress = SystemBusAddress();
  struct stat file {};
  presence.installed = ::stat(kActivationFile, &file) == 0 && S_ISREG(file.st_mode);
  try {
    const std::unique_ptr<sdbus::IConnection> connection = fprintd::ConnectToSystemBus();
    const std::unique_ptr<sdbus::IProxy> bus = sdbus::createProxy(*connection, kBus, kBusPath);
    bool owned = false;
    bus->callMethod("NameHasOwner")
        .onInterface(kBus)
        .withArguments(std::string(fprintd::kFprintd))
        .storeResultsTo(owned);
    std::vector<std::string> activatable;
    bus->callMethod("ListActivatableNames").onInterface(kBus).storeResultsTo(activatable);
    presence.busReached = true;
    presence.running = owned;
    presence.activatable =
        std::find(activatable.begin(), activatable.end(), fprintd::kFprintd) != activatable.end();
  } catch (const sdbus::Error&) {
    presence.busReached = false;
  }
  return presence;
}

}  // namespace Biometrics
