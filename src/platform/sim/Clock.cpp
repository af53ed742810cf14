// The virtual clock: machine time, scaled to real time.
#include "platform/sim/SimPlatform.h"

#include "platform/sim/CallSupport.h"

#include <chrono>
#include <stdexcept>

namespace Biometrics::sim::detail {

namespace {

// Longer spans than this (about three years) are treated as never passing.
constexpr double kLongestWaitMilliseconds = 1e11;

}  // namespace

void SimPlatform::SetClockScale(double realMillisecondsPerMachineMillisecond) {
  if (!(realMillisecondsPerMachineMillisecond > 0.0 &&
        realMillisecondsPerMachineMillisecond <= kLargestClockScale)) {
    throw std::invalid_argument("the clock scale must be greater than 0 and at most 1440");
  }
  const Lock lock(mMutex);
  mClockScale = realMillisecondsPerMachineMillisecond;
  mChanged.notify_all();
}

double SimPlatform::ClockScale() const {
  const Lock lock(mMutex);
  return mClockScale;
}
std::optional<SimPlatform::Clock::duration> SimPlatform::RealTime(
    double machineMilliseconds) const {
  const double real = machineMilliseconds * mClockScale;
  if (!(real < kLongestWaitMilliseconds)) {
    return std::nullopt;
  }
  return std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double, std::milli>(real));
}

}  // namespace Biometrics::sim::detail
