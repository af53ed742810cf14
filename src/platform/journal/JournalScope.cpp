#include "platform/journal/JournalingPlatform.h"
#include "platform/Platform.h"

#include <biometrics/sim/JournalScope.h>

#include <memory>

namespace Biometrics::sim {

// The journal is shared with every call that holds the platform, so that a worker which outlives
// its Identify, and this scope, still journals into a live one.
struct JournalScope::Installed {
  explicit Installed(std::size_t capacity)
      : platform(std::make_shared<JournalingPlatform>(Platform::Current(), capacity)),
        override(platform) {}
  std::shared_ptr<JournalingPlatform> platform;
  ScopedPlatformOverride override;
};

JournalScope::JournalScope(std::size_t capacity)
    : mInstalled(std::make_unique<Installed>(capacity)) {}

JournalScope::~JournalScope() = default;

std::vector<JournalEntry> JournalScope::Journal() const { return mInstalled->platform->Journal(); }

std::string JournalScope::JournalText() const {
  std::string text;
  for (const JournalEntry& entry : Journal()) {
    text += entry.ToString() + "\n";
  }
  return text;
}

std::uint64_t JournalScope::DroppedJournalEntries() const {
  return mInstalled->platform->DroppedJournalEntries();
}

}  // namespace Biometrics::sim
