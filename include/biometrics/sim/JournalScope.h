// The journal on every backend: while a JournalScope lives, every platform call the library makes
// is journalled in the simulated machine's JournalEntry form, around whichever platform was in
// effect when the scope began, the real framework included. Calls reach that platform, and their
// answers the library, unchanged.
//
// Scopes nest: end each before the scopes (JournalScope or MachineScope) made before it; one ended
// out of order stops the process with a message. Install and remove scopes on one thread, while no
// library call runs; Journal() and the other readers may be called from any thread. A worker that
// outlives its Identify (a time-out) keeps the scope's journal alive and journals into it after
// the scope has ended; the platform the scope wrapped must outlive that worker, as a Machine does.
#pragma once

#include <biometrics/Export.h>
#include <biometrics/sim/Machine.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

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
