// A framework session: a connection to the system bus of its own, the identify that may be
// pending on it, and the wake-up that a cancel or a close sends that identify.
#pragma once

#include "platform/WinApi.h"

#include <sdbus-c++/sdbus-c++.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

namespace Biometrics::fprintd {

// An eventfd that one thread signals and another polls; closed with its owner.
class WakeUp {
 public:
  WakeUp();  // throws std::system_error when no descriptor is left
  ~WakeUp();
  WakeUp(const WakeUp&) = delete;
  WakeUp& operator=(const WakeUp&) = delete;
  WakeUp(WakeUp&&) = delete;
  WakeUp& operator=(WakeUp&&) = delete;

  [[nodiscard]] int fd() const { return mFd; }
  void Signal() const;
  void Drain() const;

 private:
  int mFd;
};

class Session {
 public:
  Session(std::unique_ptr<sdbus::IConnection> connection, std::vector<WINBIO_UNIT_ID> units)
      : mConnection(std::move(connection)), mUnits(std::move(units)) {}

  // Every use of the connection holds this: sd-bus connections are not for two threads at once.
  std::mutex& busMutex() { return mBusMutex; }
  sdbus::IConnection& connection() { return *mConnection; }
  [[nodiscard]] const WakeUp& wakeUp() const { return mWakeUp; }
  // The units the session was opened on; empty for every unit.
  [[nodiscard]] const std::vector<WINBIO_UNIT_ID>& units() const { return mUnits; }

  enum class Begin { Begun, Closed, AlreadyPending };
  // Marks an identify as pending, unless the session is closed or one is pending already.
  Begin BeginIdentify();
  void EndIdentify();
  // Whether the pending identify has been cancelled (or its session closed) since it began.
  bool Cancelled();
  // Ends the pending identify, if any; a cancel with nothing pending is lost.
  void Cancel();
  // Ends the pending identify and waits until it has released what it held.
  void Close();

 private:
  std::mutex mBusMutex;
  std::unique_ptr<sdbus::IConnection> mConnection;
  std::vector<WINBIO_UNIT_ID> mUnits;
  WakeUp mWakeUp;

  std::mutex mStateMutex;
  std::condition_variable mIdentifyEnded;
  bool mIdentifying = false;
  bool mCancelled = false;
  bool mClosed = false;
};

}  // namespace Biometrics::fprintd
