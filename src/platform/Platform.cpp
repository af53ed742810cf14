#include "platform/Platform.h"

#include <atomic>

namespace Biometrics {

namespace {
// Read by library calls on any thread, written only by overrides.
// NOLINTNEXTLINE(cppcoreguidelines-avoid-non-const-global-variables)
std::atomic<Platform*> gOverride{nullptr};
}  // namespace

Platform::~Platform() = default;

Platform& Platform::Current() {
  Platform* installed = gOverride.load(std::memory_order_acquire);
  return installed != nullptr ? *installed : DefaultPlatform();
}

ScopedPlatformOverride::ScopedPlatformOverride(Platform& platform)
    : mPrevious(gOverride.exchange(&platform, std::memory_order_acq_rel)) {}

ScopedPlatformOverride::~ScopedPlatformOverride() {
  gOverride.store(mPrevious, std::memory_order_release);
}

}  // namespace Biometrics
