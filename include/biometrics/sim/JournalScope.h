// The journal on every backend: while a JournalScope lives, every platform call the library makes
// is journalled in the simulated machine's JournalEntry form, around whichever platform was in
// effect when the scope began, the real framework included. Calls reach that platform, and their
// answers the library, unchanged.
//
// Install and remove scopes on one thread, while no library call runs; Journal() and the other
// readers may be called from any thread.
#pragma once

#include <biometrics/Export.h>
#include <biometrics/sim/Machine.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <biometrics/StdMembersBegin.h>

namespace Biometrics::sim {

class BIOMETRICS_EXPORT JournalScope {
 public:
  // Keeps the latest `capacity` calls, as a machine's journal does.
  explicit JournalScope(std::size_t capacity = kDefaultJournalCapacity);
  ~JournalScope();
  JournalScope(const JournalScope&) = delete;
  JournalScope& operator=(const JournalScope&) = delete;
  JournalScope(JournalScope&&) = delete;
  JournalScope& operator=(JournalScope&&) = delete;

  [[nodiscard]] std::vector<JournalEntry> Journal() const;  // oldest first
  [[nodiscard]] std::string JournalText() const;            // one ToString() line per call
  [[nodiscard]] std::uint64_t DroppedJournalEntries() const;

 private:
  struct Installed;
  std::unique_ptr<Installed> mInstalled;
};

}  // namespace Biometrics::sim

#include <biometrics/StdMembersEnd.h>
