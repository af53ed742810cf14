// A private fingerprint stack for tests: a system bus of its own, python3-dbusmock's polkitd and
// logind, and the real fprintd over libfprint's virtual sensors, run by tests/fprintd/
// fprintd-stack.py. Nothing here reaches the machine's own buses, and every process the stack
// starts ends with it: when the object goes, when the test process dies (the launcher's
// PR_SET_PDEATHSIG and the end of its command pipe), and when the launcher dies (its children's).
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace Biometrics::testing {

class FprintdStack {
 public:
  struct Options {
    int sensors = 1;  // 0, 1 (the plain virtual sensor) or 2 (and the one with storage)
  };

  // Accounts of this machine that the stack uses, rather than making any: the suite runs as
  // root, and nobody is an account every Debian system has.
  static constexpr const char* UserA = "root";
  static constexpr const char* UserB = "nobody";

  // Starts the stack and waits until fprintd is on the bus, with root at the console and polkit
  // granting fprintd's actions. Throws std::runtime_error with the launcher's reason when it
  // cannot start within its deadline.
  explicit FprintdStack(Options options);
  FprintdStack() : FprintdStack(Options{}) {}
  // Ends every process of the stack and removes its directory.
  ~FprintdStack();
  FprintdStack(const FprintdStack&) = delete;
  FprintdStack& operator=(const FprintdStack&) = delete;
  FprintdStack(FprintdStack&&) = delete;
  FprintdStack& operator=(FprintdStack&&) = delete;

  [[nodiscard]] const std::string& BusAddress() const { return mBusAddress; }
  [[nodiscard]] const std::string& Directory() const { return mDirectory; }
  [[nodiscard]] int SensorCount() const { return static_cast<int>(mSensorSockets.size()); }
  [[nodiscard]] const std::string& SensorSocket(int sensor) const;
  // fprintd's object path of the sensor's device, as of the latest (re)start of fprintd.
  [[nodiscard]] const std::string& DevicePath(int sensor) const;
  // 0 while fprintd is stopped.
  [[nodiscard]] pid_t FprintdPid() const { return mFprintdPid; }
  [[nodiscard]] pid_t LauncherPid() const { return mLauncherPid; }

  // The print that Enroll gives a finger of a user, and that Scan puts on the sensor.
  static std::string PrintOf(const std::string& user, const std::string& finger);

  // Every command below returns once the stack has done it, and throws std::runtime_error with
  // the launcher's reason when it fails or takes longer than its deadline.

  // Enrolls `finger` (fprintd's name, such as "right-index-finger") of `user` through fprintd
  // itself, whatever polkit grants the test.
  void Enroll(const std::string& user, const std::string& finger, int sensor = 0);
  // The sensor reads the print of `finger` of `user`. The sensor takes commands only while
  // someone has claimed its device, so this waits for a claim.
  void Scan(const std::string& user, const std::string& finger, int sensor = 0);
  // The sensor reads a print no one has enrolled.
  void ScanUnknown(int sensor = 0);
  // The sensor asks for another scan: libfprint's FpDeviceRetry code (0 general, 1 too short,
  // 2 not centred, 3 remove the finger).
  void Retry(int code, int sensor = 0);
  // The sensor fails: libfprint's FpDeviceError code.
  void Error(int code, int sensor = 0);
  // Any other command of the virtual sensors (SLEEP ms, UNPLUG, SET_ENROLL_STAGES n, ...); the
  // sensor's reply lines, if any (LIST).
  std::vector<std::string> SensorCommand(const std::string& command, int sensor = 0);

  // Another program (a connection of the stack's own) claims the sensor's device for `user`, as
  // fprintd-verify would, and holds it until ReleaseOtherClaim.
  void ClaimAsAnotherProgram(const std::string& user, int sensor = 0);
  void ReleaseOtherClaim(int sensor = 0);

  // Polkit grants every fprintd action, or refuses them all.
  void SetPolkit(bool allowed);
  // Polkit grants exactly these actions.
  void SetPolkitActions(const std::vector<std::string>& actions);
  // Polkit holds every check it is asked from now on, unanswered until AnswerHeldPolkitChecks
  // (or answers as it did). fprintd asks before it lists a user's fingers, claims a device and
  // starts to verify, so this stops a caller between any two of them.
  void HoldPolkitChecks(bool hold);
  // Waits until polkit holds a check.
  void WaitForHeldPolkitCheck();
  void AnswerHeldPolkitChecks();
  // Who sits at seat0: nullopt for no one, else an account name (UserA, UserB).
  void SetConsoleUser(const std::optional<std::string>& user);

  // fprintd leaves the bus: asked to end (SIGTERM), or killed (SIGKILL). Start brings it back on
  // the same sensors and enrollments.
  void StopFprintd();
  void KillFprintd();
  void StartFprintd();

  // The daemons' own logs, for a failing test's report.
  [[nodiscard]] std::string Log(const std::string& daemon) const;

 private:
  std::string Command(const std::string& line,
                      std::chrono::milliseconds limit = std::chrono::seconds(60));
  std::string ReadLine(std::chrono::steady_clock::time_point deadline);
  void TakeDescription(const std::string& json);
  void End();

  std::string mDirectory;
  pid_t mLauncherPid = -1;
  int mToLauncher = -1;
  int mFromLauncher = -1;
  std::string mPending;  // what the launcher wrote past the latest full line
  std::string mBusAddress;
  std::vector<std::string> mSensorSockets;
  std::vector<std::string> mDevicePaths;
  pid_t mFprintdPid = 0;
};

// Sets this process's DBUS_SYSTEM_BUS_ADDRESS for the scope's life, for the library and for the
// children a test starts; puts back what was there.
class ScopedSystemBus {
 public:
  explicit ScopedSystemBus(const std::string& address);
  ~ScopedSystemBus();
  ScopedSystemBus(const ScopedSystemBus&) = delete;
  ScopedSystemBus& operator=(const ScopedSystemBus&) = delete;
  ScopedSystemBus(ScopedSystemBus&&) = delete;
  ScopedSystemBus& operator=(ScopedSystemBus&&) = delete;

 private:
  std::optional<std::string> mPrevious;
};

// A fresh stack for each test, its bus this process's system bus; a failing test reports the
// end of fprintd's log. A fixture that wants other options overrides StackOptions().
class FprintdStackTest : public ::testing::Test {
 protected:
  [[nodiscard]] virtual FprintdStack::Options StackOptions() const { return {}; }
  void SetUp() override;
  void TearDown() override;
  FprintdStack& Stack() { return *mStack; }

 private:
  std::optional<FprintdStack> mStack;
  std::optional<ScopedSystemBus> mBus;
};

}  // namespace Biometrics::testing
