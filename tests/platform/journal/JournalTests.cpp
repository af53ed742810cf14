// The journal's store: what it keeps, and the memory it takes for it.
#include "platform/journal/Journal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

namespace Biometrics::testing {
namespace {

using sim::kDefaultJournalCapacity;
using sim::detail::Journal;
using sim::detail::JournalRecord;
using sim::detail::JournalValue;

JournalRecord Call(std::uint64_t value) {
  JournalRecord record("GetLastError", {});
  record.SetResult(JournalValue::Unsigned(value));
  return record;
}

// A full journal holds its capacity and no more room; a large capacity is not set aside up front.
TEST(JournalTest, GrowsToItsCapacityAndNoFurther) {
  struct Row {
    const char* name;
    std::size_t capacity;
    std::size_t calls;
    std::size_t mostSlots;
  };
  const Row rows[] = {
      {"the default capacity, filled", kDefaultJournalCapacity, kDefaultJournalCapacity,
       kDefaultJournalCapacity},
      {"the default capacity, overrun", kDefaultJournalCapacity, kDefaultJournalCapacity + 7,
       kDefaultJournalCapacity},
      {"an odd capacity, filled", 1001, 1001, 1001},
      {"the largest capacity, one call", 1000000, 1, 16},
      {"the largest capacity, a few calls", 1000000, 100, 128},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Journal journal(row.capacity);
    for (std::size_t call = 0; call < row.calls; ++call) {
      journal.Append(Call(call));
    }
    EXPECT_LE(journal.Slots(), row.mostSlots);
    const std::size_t kept = (std::min)(row.calls, row.capacity);
    ASSERT_EQ(journal.Entries().size(), kept);
    EXPECT_EQ(journal.Entries().back().result, std::to_string(row.calls - 1));
    EXPECT_EQ(journal.Dropped(), row.calls - kept);
  }
}

}  // namespace
}  // namespace Biometrics::testing
