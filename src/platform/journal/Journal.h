// The simulated machine's journal: the latest platform calls, kept as the raw values they passed,
// stored and returned, and turned into text only when someone reads them. It holds at most its
// capacity; once full, each new call pushes out the oldest, which is counted as dropped. The
// journal is not safe across threads by itself: the machine guards it with its own mutex.
#pragma once

#include <biometrics/platform/WinBio.h>
#include <biometrics/sim/Machine.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string_view>
#include <vector>

namespace Biometrics::sim::detail {

// One value of a call, printed as JournalEntry describes.
class JournalValue {
 public:
  static JournalValue Unsigned(std::uint64_t value) { return {Kind::Unsigned, value}; }
  static JournalValue Signed(std::int64_t value) {
    return {Kind::Signed, static_cast<std::uint64_t>(value)};
  }
  static JournalValue HResult(HRESULT value) {
    return {Kind::HResult, static_cast<std::uint32_t>(value)};
  }
  static JournalValue Pointer(const void* pointer) { return {Kind::Pointer, Given(pointer)}; }
  static JournalValue Out(const void* pointer) { return {Kind::Out, Given(pointer)}; }
  static JournalValue Handle(HANDLE handle) {
    return {Kind::Handle, reinterpret_cast<std::uintptr_t>(handle)};
  }
  // The record's identity (JournalRecord::KeepIdentity), or "null" when the call had none.
  static JournalValue Identity(const WINBIO_IDENTITY* identity) {
    return {Kind::Identity, Given(identity)};
  }
  // The SID of the record's identity, as text.
  static JournalValue Sid() { return {Kind::Sid, 1}; }

  JournalValue() = default;

 private:
  friend class JournalRecord;
  enum class Kind : std::uint8_t { Unsigned, Signed, HResult, Pointer, Out, Handle, Identity, Sid };
  JournalValue(Kind kind, std::uint64_t bits) : mBits(bits), mKind(kind) {}
  static std::uint64_t Given(const void* pointer) { return pointer != nullptr ? 1 : 0; }

  std::uint64_t mBits = 0;
  Kind mKind = Kind::Unsigned;
};

// One call as the journal keeps it, until it is read: a few hundred bytes, copied whole.
class JournalRecord {
 public:
  static constexpr std::size_t kMostArguments = 7;
  static constexpr std::size_t kMostOutputs = 4;

  JournalRecord() = default;
  // `call` must outlive the record (the machine passes its call names' literals).
  JournalRecord(std::string_view call, std::initializer_list<JournalValue> arguments);

  void SetResult(JournalValue result) { mResult = result; }
  // `name` is a literal: "session", "count", ...
  void AddOutput(const char* name, JournalValue value);
  // A copy of the identity that the record's Identity and Sid values print; one per record.
  void KeepIdentity(const WINBIO_IDENTITY& identity) { mIdentity = identity; }
  void SetSequence(std::uint64_t sequence) { mSequence = sequence; }

  [[nodiscard]] JournalEntry Format() const;

 private:
  struct Output {
    const char* name = nullptr;
    JournalValue value;
  };
  [[nodiscard]] std::string Text(const JournalValue& value) const;

  std::uint64_t mSequence = 0;
  std::string_view mCall;
  std::array<JournalValue, kMostArguments> mArguments{};
  std::uint8_t mArgumentCount = 0;
  std::uint8_t mOutputCount = 0;
  JournalValue mResult;
  std::array<Output, kMostOutputs> mOutputs{};
  std::optional<WINBIO_IDENTITY> mIdentity;
};

class Journal {
 public:
  explicit Journal(std::size_t capacity = kDefaultJournalCapacity) : mCapacity(capacity) {}

  void Append(const JournalRecord& record);
  // Formatted, oldest first.
  [[nodiscard]] std::vector<JournalEntry> Entries() const;
  // Empties the journal and resets the count of dropped calls.
  void Clear();
  // Drops the oldest entries at once if more are kept than `capacity`.
  void SetCapacity(std::size_t capacity);
  [[nodiscard]] std::uint64_t Dropped() const { return mDropped; }
  [[nodiscard]] std::size_t Capacity() const { return mCapacity; }

 private:
  // Puts the oldest record first, so that the ring can shrink or be read in order.
  void Straighten();

  std::vector<JournalRecord> mRecords;  // a ring once it is full: mOldest is the first record
  std::size_t mOldest = 0;
  std::size_t mCapacity;
  std::uint64_t mDropped = 0;
};

}  // namespace Biometrics::sim::detail
