// The fault table: which call fails, on which of its calls, and how.
#include "platform/sim/SimPlatform.h"

#include "platform/sim/CallSupport.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <iterator>
#include <stdexcept>

namespace Biometrics::sim::detail {

namespace {

// Fault-sized arrays are allocated for real; keep them modest.
constexpr SIZE_T kLargestFaultCount = 1024;

}  // namespace

const std::vector<std::string_view>& PlatformCallNames() {
  static const std::vector<std::string_view> names(std::begin(kCallNames), std::end(kCallNames));
  return names;
}
namespace {
// In Operation's order.
constexpr std::string_view kOperationNames[] = {"discovery", "identification", "doctor", "record"};
}  // namespace

std::string_view OperationName(Operation operation) {
  return kOperationNames[static_cast<std::size_t>(operation)];
}

std::optional<Operation> OperationNamed(std::string_view name) {
  const auto* const found = std::find(std::begin(kOperationNames), std::end(kOperationNames), name);
  if (found == std::end(kOperationNames)) {
    return std::nullopt;
  }
  return static_cast<Operation>(found - std::begin(kOperationNames));
}

void SimPlatform::AddFault(const Fault& fault) {
  const auto& names = PlatformCallNames();
  const auto name = std::find(names.begin(), names.end(), fault.call);
  if (name == names.end()) {
    throw std::invalid_argument("no platform call is named \"" + fault.call + "\"");
  }
  if (fault.result < INT32_MIN || fault.result > static_cast<std::int64_t>(UINT32_MAX)) {
    throw std::invalid_argument("a fault's result must fit 32 bits");
  }
  if (fault.during && static_cast<std::size_t>(*fault.during) >= std::size(kOperationNames)) {
    throw std::invalid_argument("a fault's operation must be one of Operation's");
  }
  if (fault.count && *fault.count > kLargestFaultCount) {
    throw std::invalid_argument("a fault's count may be at most 1024");
  }
  const Lock lock(mMutex);
  const std::size_t index = mFaults.size();
  mFaults.push_back(fault);
  CallState& state = mCalls[static_cast<std::size_t>(name - names.begin())];
  FaultIndex& faults =
      fault.during ? state.faultsDuring[static_cast<std::size_t>(*fault.during) + 1] : state.faults;
  if (fault.nth == 0) {
    faults.every = faults.every.value_or(index);
  } else {
    faults.byNumber.emplace(fault.nth, index);  // keeps the first one listed
  }
}

std::optional<Fault> SimPlatform::NextFault(Lock& lock, PlatformCall call) {
  auto* const thread = static_cast<ThreadRecord*>(tMachineThread);
  if (thread != nullptr && thread->machine == this) {
    thread->calledIn = true;
  }
  StayIfStopped(lock);
  CallState& state = mCalls[static_cast<std::size_t>(call)];
  const std::uint64_t nth = ++state.count;
  if (mCallWaiters > 0) {
    mChanged.notify_all();
  }
  // The first one listed wins, whether it names this call's number or every call, over the
  // machine's life or within the operation under way.
  std::optional<std::size_t> chosen;
  const auto consider = [&chosen](const FaultIndex& faults, std::uint64_t number) {
    if (faults.every && (!chosen || *faults.every < *chosen)) {
      chosen = faults.every;
    }
    if (!faults.byNumber.empty()) {
      const auto numbered = faults.byNumber.find(number);
      if (numbered != faults.byNumber.end() && (!chosen || numbered->second < *chosen)) {
        chosen = numbered->second;
      }
    }
  };
  consider(state.faults, nth);
  const auto operation = static_cast<std::size_t>(CurrentOperation());
  if (operation != 0) {
    consider(state.faultsDuring[operation], ++state.countDuring[operation]);
  }
  if (!chosen) {
    return std::nullopt;
  }
  return mFaults[*chosen];
}

}  // namespace Biometrics::sim::detail
