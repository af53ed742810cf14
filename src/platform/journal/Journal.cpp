#include "platform/journal/Journal.h"

#include "platform/journal/JournalText.h"
#include "platform/Sid.h"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace Biometrics::sim::detail {

JournalRecord::JournalRecord(std::string_view call, std::initializer_list<JournalValue> arguments)
    : mCall(call) {
  if (arguments.size() > kMostArguments) {
    throw std::logic_error("a journal record holds at most 7 arguments");
  }
  std::copy(arguments.begin(), arguments.end(), mArguments.begin());
  mArgumentCount = static_cast<std::uint8_t>(arguments.size());
}

void JournalRecord::AddOutput(const char* name, JournalValue value) {
  if (mOutputCount == kMostOutputs) {
    throw std::logic_error("a journal record holds at most 4 outputs");
  }
  mOutputs[mOutputCount++] = {name, value};
}

std::string JournalRecord::Text(const JournalValue& value) const {
  const std::uint64_t bits = value.mBits;
  switch (value.mKind) {
    case JournalValue::Kind::Unsigned:
      return std::to_string(bits);
    case JournalValue::Kind::Signed:
      return std::to_string(static_cast<std::int64_t>(bits));
    case JournalValue::Kind::HResult:
      return HResultText(static_cast<HRESULT>(static_cast<std::uint32_t>(bits)));
    case JournalValue::Kind::Pointer:
      return bits != 0 ? "&" : "null";
    case JournalValue::Kind::Out:
      return bits != 0 ? "out" : "null";
    case JournalValue::Kind::Handle:
      // Handles are opaque numbers, as on the platform; nothing ever dereferences them.
      return HandleText(reinterpret_cast<HANDLE>(  // NOLINT(performance-no-int-to-ptr)
          static_cast<std::uintptr_t>(bits)));
    case JournalValue::Kind::Identity:
      return IdentityText(bits != 0 && mIdentity ? &*mIdentity : nullptr);
    case JournalValue::Kind::Sid:
      return mIdentity ? SidText(mIdentity->Value.AccountSid.Data) : "invalid";
  }
  return "?";
}

JournalEntry JournalRecord::Format() const {
  JournalEntry entry;
  entry.sequence = mSequence;
  entry.call = std::string(mCall);
  entry.arguments.reserve(mArgumentCount);
  for (std::size_t index = 0; index < mArgumentCount; ++index) {
    entry.arguments.push_back(Text(mArguments[index]));
  }
  entry.result = Text(mResult);
  entry.outputs.reserve(mOutputCount);
  for (std::size_t index = 0; index < mOutputCount; ++index) {
    entry.outputs.push_back(std::string(mOutputs[index].name) + "=" + Text(mOutputs[index].value));
  }
  return entry;
}

void Journal::Append(const JournalRecord& record) {
  if (mCapacity == 0) {
    ++mDropped;
    return;
  }
  if (mRecords.size() < mCapacity) {
    mRecords.push_back(record);
    return;
  }
  mRecords[mOldest] = record;
  mOldest = (mOldest + 1) % mRecords.size();
  ++mDropped;
}

std::vector<JournalEntry> Journal::Entries() const {
  std::vector<JournalEntry> entries;
  entries.reserve(mRecords.size());
  for (std::size_t offset = 0; offset < mRecords.size(); ++offset) {
    entries.push_back(mRecords[(mOldest + offset) % mRecords.size()].Format());
  }
  return entries;
}

void Journal::Clear() {
  mRecords.clear();
  mOldest = 0;
  mDropped = 0;
}

void Journal::Straighten() {
  std::rotate(mRecords.begin(), mRecords.begin() + static_cast<std::ptrdiff_t>(mOldest),
              mRecords.end());
  mOldest = 0;
}

void Journal::SetCapacity(std::size_t capacity) {
  Straighten();
  if (mRecords.size() > capacity) {
    const std::size_t excess = mRecords.size() - capacity;
    mRecords.erase(mRecords.begin(), mRecords.begin() + static_cast<std::ptrdiff_t>(excess));
    mDropped += excess;
  }
  if (mRecords.capacity() > capacity) {
    mRecords.shrink_to_fit();
  }
  mCapacity = capacity;
}

}  // namespace Biometrics::sim::detail
