// WinBioIdentify over fprintd: every device the console user has prints on is claimed on the
// session's own connection and asked to VerifyStart("any"); the first VerifyStatus that ends the
// identify wins, and every device is stopped and released before the call returns.
#include "platform/fprintd/Bus.h"
#include "platform/fprintd/FprintdPlatform.h"
#include "platform/fprintd/Results.h"
#include "platform/fprintd/Session.h"

#include <biometrics/sim/Fingers.h>

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <list>
#include <optional>
#include <string>
#include <vector>

namespace Biometrics::fprintd {

namespace {

// How long a match waits for fprintd to name its finger. fprintd names it within the same turn
// of its loop, so this only bounds a daemon that never does.
constexpr std::chrono::milliseconds kFingerLimit{2000};

constexpr const char* kNameOwnerChanged =
    "type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',"
    "member='NameOwnerChanged',arg0='net.reactivated.Fprint'";

// How the identify ended.
struct Ending {
  HRESULT result = S_OK;
  std::optional<WINBIO_UNIT_ID> unit;
  std::optional<WINBIO_BIOMETRIC_SUBTYPE> subFactor;
  std::optional<WINBIO_REJECT_DETAIL> rejectDetail;
  std::optional<std::uint32_t> uid;  // the console user's, for a match
  // A match whose finger fprintd has not named yet: it may name it after the status, when the
  // sensor was read before the verification began.
  bool fingerToCome = false;
};

Ending Failure(HRESULT result) {
  Ending ending;
  ending.result = result;
  return ending;
}

// One device in the identify: its proxy (and with it its signal matches), its claim and its
// verification, each given back when the watch goes, whatever ended the identify.
class DeviceWatch {
 public:
  DeviceWatch(sdbus::IConnection& connection, const std::string& path, WINBIO_UNIT_ID unit,
              std::optional<Ending>& first)
      : mUnit(unit), mProxy(sdbus::createProxy(connection, kFprintd, path)), mFirst(first) {
    mProxy->uponSignal("VerifyFingerSelected")
        .onInterface(kDeviceInterface)
        .call([this](const std::string& finger) { OnFingerSelected(finger); });
    mProxy->uponSignal("VerifyStatus")
        .onInterface(kDeviceInterface)
        .call([this](const std::string& result, bool /*done*/) { OnStatus(result); });
    mProxy->finishRegistration();
  }
  ~DeviceWatch() {
    // Best effort on the way out: the device may be gone, fprintd too, or the bus.
    if (mVerifying) {
      try {
        mProxy->callMethod("VerifyStop").onInterface(kDeviceInterface);
      } catch (const sdbus::Error&) {  // NOLINT(bugprone-empty-catch)
      }
    }
    if (mClaimed) {
      try {
        mProxy->callMethod("Release").onInterface(kDeviceInterface);
      } catch (const sdbus::Error&) {  // NOLINT(bugprone-empty-catch)
      }
    }
  }
  DeviceWatch(const DeviceWatch&) = delete;
  DeviceWatch& operator=(const DeviceWatch&) = delete;
  DeviceWatch(DeviceWatch&&) = delete;
  DeviceWatch& operator=(DeviceWatch&&) = delete;

  // Claims the device for `user` and starts verifying any of their fingers. Throws sdbus::Error.
  void Start(const std::string& user) {
    mProxy->callMethod("Claim").onInterface(kDeviceInterface).withArguments(user);
    mClaimed = true;
    mProxy->callMethod("VerifyStart")
        .onInterface(kDeviceInterface)
        .withArguments(std::string("any"));
    mVerifying = true;
  }

 private:
  void OnFingerSelected(const std::string& finger) {
    mFinger = finger;
    if (mAwaitingFinger) {
      mAwaitingFinger = false;
      mFirst->subFactor = SubFactorOf(finger);
      mFirst->fingerToCome = false;
    }
  }

  static WINBIO_BIOMETRIC_SUBTYPE SubFactorOf(const std::string& finger) {
    // "any" when fprintd identified among all the fingers: it does not say which one matched.
    return sim::SubFactorOfFinger(finger).value_or(WINBIO_SUBTYPE_NO_INFORMATION);
  }

  void OnStatus(const std::string& result) {
    if (mFirst) {
      return;  // another device, or an earlier status, has ended the identify
    }
    const std::optional<VerifyOutcome> outcome = OutcomeOfVerifyStatus(result);
    Ending ending;
    ending.result = outcome ? outcome->result : E_FAIL;
    if (outcome && outcome->result == S_OK) {
      ending.unit = mUnit;
      ending.subFactor = WINBIO_SUBTYPE_NO_INFORMATION;
      if (mFinger) {
        ending.subFactor = SubFactorOf(*mFinger);
      } else {
        // fprintd names the finger for every verification it starts, though not always first.
        ending.fingerToCome = true;
        mAwaitingFinger = true;
      }
    } else if (outcome && outcome->rejectDetail) {
      ending.rejectDetail = outcome->rejectDetail;
    }
    if (result == "verify-disconnected") {
      mVerifying = false;  // fprintd asks for nothing more on a device that has gone
    }
    mFirst = ending;
  }

  WINBIO_UNIT_ID mUnit;
  std::unique_ptr<sdbus::IProxy> mProxy;
  std::optional<Ending>& mFirst;
  std::optional<std::string> mFinger;
  bool mClaimed = false;
  bool mVerifying = false;
  bool mAwaitingFinger = false;
};

// Marks the session's identify as pending for as long as it lives.
class PendingIdentify {
 public:
  explicit PendingIdentify(Session& session) : mSession(session), mBegin(session.BeginIdentify()) {}
  ~PendingIdentify() {
    if (mBegin == Session::Begin::Begun) {
      mSession.EndIdentify();
    }
  }
  PendingIdentify(const PendingIdentify&) = delete;
  PendingIdentify& operator=(const PendingIdentify&) = delete;
  PendingIdentify(PendingIdentify&&) = delete;
  PendingIdentify& operator=(PendingIdentify&&) = delete;

  [[nodiscard]] Session::Begin begin() const { return mBegin; }

 private:
  Session& mSession;
  Session::Begin mBegin;
};

// Runs the identify with the session's bus lock held, letting go of it only while it waits.
Ending Run(Session& session, std::unique_lock<std::mutex>& bus) {
  sdbus::IConnection& connection = session.connection();
  bool fprintdGone = false;
  // First, so that fprintd going away at any later point is seen.
  const sdbus::Slot ownerWatch =
      connection.addMatch(kNameOwnerChanged, [&](sdbus::Message& message) {
        std::string name;
        std::string oldOwner;
        std::string newOwner;
        message >> name >> oldOwner >> newOwner;
        if (newOwner.empty()) {
          fprintdGone = true;
        }
      });

  const std::optional<ConsoleUser> console = ActiveConsoleUser(connection);
  if (!console) {
    return Failure(kNoToken);
  }
  const std::optional<std::string> user = UserNameOfUid(console->uid);
  if (!user) {
    return Failure(WINBIO_E_UNKNOWN_ID);
  }

  std::vector<sdbus::ObjectPath> devices;
  sdbus::createProxy(connection, kFprintd, kManagerPath)
      ->callMethod("GetDevices")
      .onInterface(kManagerInterface)
      .storeResultsTo(devices);

  std::optional<Ending> first;
  std::list<DeviceWatch> watches;  // each stays where it is made: its handlers point at it
  std::optional<HRESULT> failure;
  bool busy = false;
  for (const sdbus::ObjectPath& path : devices) {
    const std::optional<WINBIO_UNIT_ID> unit = UnitOfDevicePath(path);
    const std::vector<WINBIO_UNIT_ID>& wanted = session.units();
    if (!unit ||
        (!wanted.empty() && std::find(wanted.begin(), wanted.end(), *unit) == wanted.end())) {
      continue;
    }
    std::vector<std::string> fingers;
    try {
      sdbus::createProxy(connection, kFprintd, path)
          ->callMethod("ListEnrolledFingers")
          .onInterface(kDeviceInterface)
          .withArguments(*user)
          .storeResultsTo(fingers);
    } catch (const sdbus::Error& error) {
      if (ResultOf(error) != WINBIO_E_UNKNOWN_ID) {
        failure = failure.value_or(ResultOf(error));
      }
      continue;
    }
    if (fingers.empty()) {
      continue;
    }
    DeviceWatch& watch = watches.emplace_back(connection, path, *unit, first);
    try {
      watch.Start(*user);
    } catch (const sdbus::Error& error) {
      const HRESULT result = ResultOf(error);
      watches.pop_back();
      if (result == WINBIO_E_DEVICE_BUSY) {
        busy = true;  // another program holds it
      } else {
        failure = failure.value_or(result);
      }
    }
  }
  if (watches.empty()) {
    if (session.Cancelled()) {
      return Failure(WINBIO_E_CANCELED);  // whatever the devices said meanwhile
    }
    if (busy) {
      return Failure(WINBIO_E_DEVICE_BUSY);
    }
    return Failure(failure.value_or(WINBIO_E_UNKNOWN_ID));
  }

  // A match stands once it has happened: its finger is waited for only until something else would
  // end the identify or the limit passes, and stays unknown if it has not come by then.
  const auto ended = [&] {
    Ending ending = *first;
    if (ending.result == S_OK) {
      ending.uid = console->uid;
    }
    return ending;
  };
  std::optional<std::chrono::steady_clock::time_point> fingerDeadline;
  while (true) {
    while (connection.processPendingRequest()) {
    }
    if (first && !first->fingerToCome) {
      return ended();
    }
    int timeout = -1;
    if (first) {
      const auto now = std::chrono::steady_clock::now();
      fingerDeadline = fingerDeadline.value_or(now + kFingerLimit);
      if (now >= *fingerDeadline) {
        return ended();
      }
      // Rounded up, so that the wait never wakes just short of the deadline and spins.
      timeout = static_cast<int>(
          std::chrono::ceil<std::chrono::milliseconds>(*fingerDeadline - now).count());
    }
    if (session.Cancelled()) {
      return first ? ended() : Failure(WINBIO_E_CANCELED);
    }
    if (fprintdGone) {
      return first ? ended() : Failure(kServiceNotActive);
    }
    const sdbus::IConnection::PollData waitFor = connection.getEventLoopPollData();
    pollfd descriptors[] = {{waitFor.fd, waitFor.events, 0}, {session.wakeUp().fd(), POLLIN, 0}};
    bus.unlock();
    const int busTimeout = waitFor.getPollTimeout();
    if (timeout < 0 || (busTimeout >= 0 && busTimeout < timeout)) {
      timeout = busTimeout;
    }
    const int ready = ::poll(descriptors, 2, timeout);
    const int pollError = errno;
    bus.lock();
    if (ready < 0 && pollError != EINTR) {
      return Failure(E_FAIL);
    }
    if ((descriptors[0].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
      while (connection.processPendingRequest()) {
      }
      if (first) {
        return ended();  // it came in with the hang-up
      }
      return Failure(kServerUnavailable);
    }
    if ((descriptors[1].revents & POLLIN) != 0) {
      session.wakeUp().Drain();
    }
  }
}

}  // namespace

HRESULT FprintdPlatform::WinBioIdentify(WINBIO_SESSION_HANDLE SessionHandle, WINBIO_UNIT_ID* UnitId,
                                        WINBIO_IDENTITY* Identity,
                                        WINBIO_BIOMETRIC_SUBTYPE* SubFactor,
                                        WINBIO_REJECT_DETAIL* RejectDetail) {
  const std::shared_ptr<Session> session = FindSession(SessionHandle);
  if (!session) {
    return E_HANDLE;
  }
  if (UnitId == nullptr || Identity == nullptr || SubFactor == nullptr || RejectDetail == nullptr) {
    return E_POINTER;
  }
  const PendingIdentify pending(*session);
  if (pending.begin() == Session::Begin::Closed) {
    return WINBIO_E_CANCELED;  // closed while this call was on its way in
  }
  if (pending.begin() == Session::Begin::AlreadyPending) {
    return WINBIO_E_DEVICE_BUSY;
  }
  Ending ending;
  try {
    std::unique_lock<std::mutex> bus(session->busMutex());
    ending = Run(*session, bus);
  } catch (const sdbus::Error& error) {
    ending = Failure(ResultOf(error));
  } catch (const std::bad_alloc&) {
    ending = Failure(E_OUTOFMEMORY);
  }
  if (ending.unit) {
    *UnitId = *ending.unit;
  }
  if (ending.uid) {
    const sim::detail::SidBytes sid = SidOfUid(*ending.uid);
    std::memset(Identity, 0, sizeof *Identity);
    Identity->Type = WINBIO_ID_TYPE_SID;
    Identity->Value.AccountSid.Size = static_cast<ULONG>(sid.size());
    std::memcpy(Identity->Value.AccountSid.Data, sid.data(), sid.size());
  }
  if (ending.subFactor) {
    *SubFactor = *ending.subFactor;
  }
  if (ending.rejectDetail) {
    *RejectDetail = *ending.rejectDetail;
  }
  return ending.result;
}

}  // namespace Biometrics::fprintd
