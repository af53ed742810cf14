#include "platform/Platform.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <utility>

namespace Biometrics {

namespace {
// Read by library calls on any thread, written only by overrides.
// NOLINTNEXTLINE(cppcoreguidelines-avoid-non-const-global-variables)
std::atomic<Platform*> gOverride{nullptr};

// The owner of the installed override, for Hold(); Current() reads only the pointer above.
struct Owner {
  std::mutex mutex;
  std::shared_ptr<Platform> platform;
};

Owner& InstalledOwner() {
  static Owner owner;
  return owner;
}

// Shares nothing: for a platform whose life its installer guarantees.
std::shared_ptr<Platform> Unowned(Platform& platform) {
  return std::shared_ptr<Platform>(std::shared_ptr<Platform>(), &platform);
}
}  // namespace

Platform::~Platform() = default;

Platform& Platform::Current() {
  Platform* installed = gOverride.load(std::memory_order_acquire);
  return installed != nullptr ? *installed : DefaultPlatform();
}

std::shared_ptr<Platform> Platform::Hold() {
  Owner& owner = InstalledOwner();
  const std::lock_guard<std::mutex> lock(owner.mutex);
  return owner.platform != nullptr ? owner.platform : Unowned(DefaultPlatform());
}

ScopedPlatformOverride::ScopedPlatformOverride(Platform& platform)
    : ScopedPlatformOverride(Unowned(platform)) {}

ScopedPlatformOverride::ScopedPlatformOverride(std::shared_ptr<Platform> platform)
    : mInstalled(platform.get()) {
  Owner& owner = InstalledOwner();
  const std::lock_guard<std::mutex> lock(owner.mutex);
  mPrevious = std::exchange(owner.platform, std::move(platform));
  gOverride.store(mInstalled, std::memory_order_release);
}

ScopedPlatformOverride::~ScopedPlatformOverride() {
  Owner& owner = InstalledOwner();
  const std::lock_guard<std::mutex> lock(owner.mutex);
  if (owner.platform.get() != mInstalled) {
    // Bringing back our predecessor would install a platform that may be gone already.
    std::fputs("biometrics: a platform scope (MachineScope or JournalScope) ended before a scope "
               "made after it; scopes must end in the reverse order of their making\n",
               stderr);
    std::abort();
  }
  gOverride.store(mPrevious.get(), std::memory_order_release);
  owner.platform = std::move(mPrevious);
}

}  // namespace Biometrics
