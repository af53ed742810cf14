#include "platform/journal/JournalText.h"

#include "platform/Format.h"
#include "platform/Sid.h"

#include <biometrics/sim/Machine.h>

#include <cstdint>

namespace Biometrics::sim {

namespace detail {

std::string HResultText(HRESULT value) {
  std::string text = "0x";
  for (const wchar_t digit : Format::Hex(value)) {
    text.push_back(static_cast<char>(digit));
  }
  return text;
}

std::string HandleText(HANDLE handle) {
  if (handle == nullptr) {
    return "null";
  }
  return "handle:" + std::to_string(reinterpret_cast<std::uintptr_t>(handle));
}

std::string IdentityText(const WINBIO_IDENTITY* identity) {
  if (identity == nullptr) {
    return "null";
  }
  std::string text = "identity(type=" + std::to_string(identity->Type);
  if (identity->Type == WINBIO_ID_TYPE_SID) {
    const bool valid = identity->Value.AccountSid.Size <= SECURITY_MAX_SID_SIZE &&
                       SidLength(identity->Value.AccountSid.Data).has_value();
    text += ",sid=" + (valid ? SidText(identity->Value.AccountSid.Data) : std::string("invalid"));
  }
  return text + ")";
}

}  // namespace detail

namespace {
std::string Join(const std::vector<std::string>& items) {
  std::string text;
  for (std::size_t index = 0; index < items.size(); ++index) {
    text += (index == 0 ? "" : ", ") + items[index];
  }
  return text;
}
}  // namespace

std::string JournalEntry::ToString() const {
  std::string text = call + "(" + Join(arguments) + ") -> " + result;
  if (!outputs.empty()) {
    text += " {" + Join(outputs) + "}";
  }
  return text;
}

bool Ledger::IsClear() const { return *this == Ledger{}; }

std::string Ledger::ToString() const {
  return "sessions=" + std::to_string(sessions) +
         " frameworkArrays=" + std::to_string(frameworkArrays) +
         " tokenHandles=" + std::to_string(tokenHandles) +
         " threadHandles=" + std::to_string(threadHandles) +
         " runningThreads=" + std::to_string(runningThreads) +
         " focusHolds=" + std::to_string(focusHolds);
}

bool operator==(const Ledger& left, const Ledger& right) {
  return left.sessions == right.sessions && left.frameworkArrays == right.frameworkArrays &&
         left.tokenHandles == right.tokenHandles && left.threadHandles == right.threadHandles &&
         left.runningThreads == right.runningThreads && left.focusHolds == right.focusHolds;
}

}  // namespace Biometrics::sim
