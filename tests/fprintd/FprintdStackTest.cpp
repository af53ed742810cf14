// The fixture itself, checked through a bare sd-bus client: the stack lists its virtual sensors,
// enrolls through fprintd, verifies what the sensors read, follows polkit and the console, stops
// and kills fprintd on request, and leaves nothing behind whichever way its test ends.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "fprintd/SdBusClient.h"
#include "support/FprintdStack.h"
#include "tools/ChildProcess.h"

// sd-bus's calls and readers, and syscall, are variadic C functions.
// NOLINTBEGIN(cppcoreguidelines-pro-type-vararg)
namespace Biometrics::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* Fprint = "net.reactivated.Fprint";
constexpr const char* Manager = "/net/reactivated/Fprint/Manager";
constexpr const char* ManagerInterface = "net.reactivated.Fprint.Manager";
constexpr const char* Device = "net.reactivated.Fprint.Device";
constexpr const char* Login = "org.freedesktop.login1";
constexpr const char* Properties = "org.freedesktop.DBus.Properties";

std::vector<std::string> Devices(SdBusClient& client) {
  CallResult result = client.Call(Fprint, Manager, ManagerInterface, "GetDevices", "");
  if (!result.error.empty()) {
    throw std::runtime_error("GetDevices: " + result.error);
  }
  return SdBusClient::Strings(result.reply.get(), 'o');
}

// The fingers fprintd lists for `user`, or the error's name.
std::string EnrolledFingers(SdBusClient& client, const std::string& device,
                            const std::string& user) {
  CallResult result = client.Call(Fprint, device, Device, "ListEnrolledFingers", "s", user.c_str());
  if (!result.error.empty()) {
    return result.error;
  }
  std::string fingers;
  for (const std::string& finger : SdBusClient::Strings(result.reply.get(), 's')) {
    fingers += (fingers.empty() ? "" : " ") + finger;
  }
  return fingers;
}

// A verification on a connection of its own, as fprintd wants: claim, VerifyStart("any"), the
// VerifyStatus signals, then VerifyStop and Release.
class Verification {
 public:
  Verification(const std::string& address, std::string device, const std::string& user)
      : mClient(address), mDevice(std::move(device)) {
    sd_bus_slot* slot = nullptr;
    SdBusClient::Check(sd_bus_match_signal(mClient.get(), &slot, Fprint, mDevice.c_str(), Device,
                                           "VerifyStatus", &Verification::OnStatus, this),
                       "sd_bus_match_signal");
    mSlot.reset(slot);
    mClaimError = mClient.Call(Fprint, mDevice, Device, "Claim", "s", user.c_str()).error;
  }
  ~Verification() {
    if (mStarted) {
      mClient.Call(Fprint, mDevice, Device, "VerifyStop", "");
    }
    if (mClaimError.empty()) {
      mClient.Call(Fprint, mDevice, Device, "Release", "");
    }
  }
  Verification(const Verification&) = delete;
  Verification& operator=(const Verification&) = delete;
  Verification(Verification&&) = delete;
  Verification& operator=(Verification&&) = delete;

  [[nodiscard]] const std::string& ClaimError() const { return mClaimError; }

  std::string Start() {
    std::string error = mClient.Call(Fprint, mDevice, Device, "VerifyStart", "s", "any").error;
    mStarted = error.empty();
    return error;
  }

  // The first status, "result done" (done 1 or 0), or "" when none came in time.
  std::string NextStatus() {
    mClient.RunUntil([this] { return !mStatuses.empty(); }, 20s);
    return mStatuses.empty() ? std::string() : mStatuses.front();
  }

 private:
  static int OnStatus(sd_bus_message* message, void* self, sd_bus_error* /*error*/) {
    const char* result = nullptr;
    int done = 0;
    if (sd_bus_message_read(message, "sb", &result, &done) >= 0) {
      static_cast<Verification*>(self)->mStatuses.push_back(std::string(result) + " " +
                                                            std::to_string(done));
    }
    return 0;
  }

  SdBusClient mClient;
  std::string mDevice;
  SlotPtr mSlot;
  std::string mClaimError;
  bool mStarted = false;
  std::vector<std::string> mStatuses;
};

// A process's state letter and process group from /proc, or nullopt once it is gone.
std::optional<std::pair<char, pid_t>> StateOf(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) {
    return std::nullopt;
  }
  // pid (comm) state ppid pgrp ...: comm may hold spaces, so read after its last ')'.
  const std::size_t close = line.rfind(')');
  if (close == std::string::npos) {
    return std::nullopt;
  }
  std::istringstream fields(line.substr(close + 1));
  char state = '\0';
  pid_t parent = 0;
  pid_t group = 0;
  fields >> state >> parent >> group;
  return std::make_pair(state, group);
}

bool IsAlive(pid_t pid) {
  const auto state = StateOf(pid);
  return state && state->first != 'Z' && state->first != 'X';
}

// The processes of a process group that have not ended (a zombie has ended).
std::vector<pid_t> LiveMembers(pid_t group) {
  std::vector<pid_t> members;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) {
      continue;
    }
    const auto pid = static_cast<pid_t>(std::stoi(name));
    const auto state = StateOf(pid);
    if (state && state->second == group && IsAlive(pid)) {
      members.push_back(pid);
    }
  }
  return members;
}

// Waits until every live process of `group` has ended, through a pidfd for each (readable once
// its process has ended); the ones still alive at the limit.
std::vector<pid_t> WaitForGroupToEnd(pid_t group, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::vector<pid_t> members = LiveMembers(group);
  for (const pid_t member : members) {
    const int fd = static_cast<int>(syscall(SYS_pidfd_open, member, 0));
    if (fd < 0) {
      continue;  // already gone
    }
    pollfd entry{fd, POLLIN, 0};
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      const int ready = poll(&entry, 1, left.count() > 0 ? static_cast<int>(left.count()) : 0);
      if (ready >= 0 || errno != EINTR) {
        break;
      }
    }
    close(fd);
  }
  return LiveMembers(group);
}

// --- the sensors it lists ---------------------------------------------------------------------

class StackSensors : public FprintdStackTest, public ::testing::WithParamInterface<int> {
 protected:
  [[nodiscard]] FprintdStack::Options StackOptions() const override { return {GetParam()}; }
};

TEST_P(StackSensors, FprintdListsEachVirtualSensorAsADevice) {
  SdBusClient client(Stack().BusAddress());
  const std::vector<std::string> devices = Devices(client);
  ASSERT_EQ(devices.size(), static_cast<std::size_t>(GetParam()));
  for (int sensor = 0; sensor < Stack().SensorCount(); ++sensor) {
    SCOPED_TRACE(sensor);
    EXPECT_NE(std::find(devices.begin(), devices.end(), Stack().DevicePath(sensor)), devices.end());
    EXPECT_TRUE(std::filesystem::path(Stack().SensorSocket(sensor)).is_absolute());
  }
}

INSTANTIATE_TEST_SUITE_P(Counts, StackSensors, ::testing::Values(0, 1, 2),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return std::to_string(info.param) + "Sensors";
                         });

// --- enrollment and verification ----------------------------------------------------------------

class TwoSensorStack : public FprintdStackTest {
 protected:
  [[nodiscard]] FprintdStack::Options StackOptions() const override { return {2}; }
};

TEST_F(TwoSensorStack, EnrollsThroughFprintdForTheUserAndTheSensorNamed) {
  Stack().Enroll(FprintdStack::UserA, "right-index-finger", 0);
  Stack().Enroll(FprintdStack::UserB, "left-thumb", 1);
  SdBusClient client(Stack().BusAddress());
  EXPECT_EQ(EnrolledFingers(client, Stack().DevicePath(0), FprintdStack::UserA),
            "right-index-finger");
  EXPECT_EQ(EnrolledFingers(client, Stack().DevicePath(0), FprintdStack::UserB),
            "net.reactivated.Fprint.Error.NoEnrolledPrints");
  EXPECT_EQ(EnrolledFingers(client, Stack().DevicePath(1), FprintdStack::UserB), "left-thumb");
  EXPECT_EQ(EnrolledFingers(client, Stack().DevicePath(1), FprintdStack::UserA),
            "net.reactivated.Fprint.Error.NoEnrolledPrints");
}

TEST_F(TwoSensorStack, EachSensorReadsForItsOwnDevice) {
  Stack().Enroll(FprintdStack::UserA, "right-thumb", 1);
  Verification verification(Stack().BusAddress(), Stack().DevicePath(1), FprintdStack::UserA);
  ASSERT_EQ(verification.ClaimError(), "");
  ASSERT_EQ(verification.Start(), "");
  Stack().Scan(FprintdStack::UserA, "right-thumb", 1);
  EXPECT_EQ(verification.NextStatus(), "verify-match 1");
}

struct ReadingRow {
  const char* name;
  std::function<void(FprintdStack&)> read;
  const char* status;  // fprintd's VerifyStatus: "result done"
};

void PrintTo(const ReadingRow& row, std::ostream* out) { *out << row.name; }

class StackReadings : public FprintdStackTest, public ::testing::WithParamInterface<ReadingRow> {};

TEST_P(StackReadings, FprintdReportsWhatTheSensorRead) {
  Stack().Enroll(FprintdStack::UserA, "right-index-finger");
  Stack().Enroll(FprintdStack::UserB, "left-thumb");
  Verification verification(Stack().BusAddress(), Stack().DevicePath(0), FprintdStack::UserA);
  ASSERT_EQ(verification.ClaimError(), "");
  ASSERT_EQ(verification.Start(), "");
  GetParam().read(Stack());
  EXPECT_EQ(verification.NextStatus(), GetParam().status);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, StackReadings,
    ::testing::Values(ReadingRow{"EnrolledPrint",
                                 [](FprintdStack& stack) {
                                   stack.Scan(FprintdStack::UserA, "right-index-finger");
                                 },
                                 "verify-match 1"},
                      ReadingRow{"AnotherUsersPrint",
                                 [](FprintdStack& stack) {
                                   stack.Scan(FprintdStack::UserB, "left-thumb");
                                 },
                                 "verify-no-match 1"},
                      ReadingRow{"UnknownPrint", [](FprintdStack& stack) { stack.ScanUnknown(); },
                                 "verify-no-match 1"},
                      ReadingRow{"RetryGeneral", [](FprintdStack& stack) { stack.Retry(0); },
                                 "verify-retry-scan 0"},
                      ReadingRow{"RetryTooShort", [](FprintdStack& stack) { stack.Retry(1); },
                                 "verify-swipe-too-short 0"},
                      ReadingRow{"RetryCenterFinger", [](FprintdStack& stack) { stack.Retry(2); },
                                 "verify-finger-not-centered 0"},
                      ReadingRow{"RetryRemoveFinger", [](FprintdStack& stack) { stack.Retry(3); },
                                 "verify-remove-and-retry 0"},
                      ReadingRow{"GeneralError", [](FprintdStack& stack) { stack.Error(0); },
                                 "verify-unknown-error 1"}),
    [](const ::testing::TestParamInfo<ReadingRow>& info) { return info.param.name; });

// --- polkit and the console ---------------------------------------------------------------------

using StackControl = FprintdStackTest;

TEST_F(StackControl, PolkitRefusingMakesFprintdRefuseTheClaim) {
  Stack().SetPolkit(false);
  {
    Verification refused(Stack().BusAddress(), Stack().DevicePath(0), FprintdStack::UserA);
    EXPECT_EQ(refused.ClaimError(), "net.reactivated.Fprint.Error.PermissionDenied");
  }
  Stack().SetPolkit(true);
  const Verification granted(Stack().BusAddress(), Stack().DevicePath(0), FprintdStack::UserA);
  EXPECT_EQ(granted.ClaimError(), "");
}

TEST_F(StackControl, AnotherProgramsClaimMakesTheDeviceBusyUntilReleased) {
  Stack().ClaimAsAnotherProgram(FprintdStack::UserB);
  {
    const Verification busy(Stack().BusAddress(), Stack().DevicePath(0), FprintdStack::UserA);
    EXPECT_EQ(busy.ClaimError(), "net.reactivated.Fprint.Error.AlreadyInUse");
  }
  Stack().ReleaseOtherClaim();
  const Verification free(Stack().BusAddress(), Stack().DevicePath(0), FprintdStack::UserA);
  EXPECT_EQ(free.ClaimError(), "");
  EXPECT_THROW(Stack().ReleaseOtherClaim(), std::runtime_error);
}

// seat0's active session and that session's user, as "session-id uid", or "" for no one.
std::string ConsoleOf(SdBusClient& client) {
  CallResult seat = client.Call(Login, "/org/freedesktop/login1/seat/seat0", Properties, "Get",
                                "ss", "org.freedesktop.login1.Seat", "ActiveSession");
  if (!seat.error.empty()) {
    throw std::runtime_error("ActiveSession: " + seat.error);
  }
  const char* id = nullptr;
  const char* path = nullptr;
  SdBusClient::Check(sd_bus_message_read(seat.reply.get(), "v", "(so)", &id, &path),
                     "read ActiveSession");
  if (std::string(id).empty()) {
    return "";
  }
  CallResult user =
      client.Call(Login, path, Properties, "Get", "ss", "org.freedesktop.login1.Session", "User");
  if (!user.error.empty()) {
    throw std::runtime_error("User: " + user.error);
  }
  std::uint32_t uid = 0;
  const char* userPath = nullptr;
  SdBusClient::Check(sd_bus_message_read(user.reply.get(), "v", "(uo)", &uid, &userPath),
                     "read User");
  return std::string(id) + " " + std::to_string(uid);
}

TEST_F(StackControl, TheConsoleUserSwitchesBetweenNoOneAndEitherAccount) {
  SdBusClient client(Stack().BusAddress());
  EXPECT_EQ(ConsoleOf(client), "c1 0");  // root sits at the console from the start
  Stack().SetConsoleUser(FprintdStack::UserB);
  EXPECT_EQ(ConsoleOf(client), "c2 65534");
  Stack().SetConsoleUser(std::nullopt);
  EXPECT_EQ(ConsoleOf(client), "");
  Stack().SetConsoleUser(FprintdStack::UserA);
  EXPECT_EQ(ConsoleOf(client), "c1 0");
  EXPECT_THROW(Stack().SetConsoleUser("no-such-account-here"), std::runtime_error);
}

// --- fprintd going and coming back --------------------------------------------------------------

struct StopRow {
  const char* name;
  void (FprintdStack::*stop)();
};

void PrintTo(const StopRow& row, std::ostream* out) { *out << row.name; }

class StackStops : public FprintdStackTest, public ::testing::WithParamInterface<StopRow> {};

TEST_P(StackStops, FprintdLeavesTheBusAndComesBackWithItsEnrollments) {
  Stack().Enroll(FprintdStack::UserA, "left-index-finger");
  const pid_t first = Stack().FprintdPid();
  (Stack().*GetParam().stop)();
  EXPECT_EQ(Stack().FprintdPid(), 0);
  EXPECT_FALSE(IsAlive(first));
  SdBusClient client(Stack().BusAddress());
  EXPECT_EQ(client.Call(Fprint, Manager, ManagerInterface, "GetDevices", "").error,
            "org.freedesktop.DBus.Error.ServiceUnknown");

  Stack().StartFprintd();
  EXPECT_NE(Stack().FprintdPid(), first);
  EXPECT_EQ(EnrolledFingers(client, Stack().DevicePath(0), FprintdStack::UserA),
            "left-index-finger");
}

INSTANTIATE_TEST_SUITE_P(Ways, StackStops,
                         ::testing::Values(StopRow{"Stopped", &FprintdStack::StopFprintd},
                                           StopRow{"Killed", &FprintdStack::KillFprintd}),
                         [](const ::testing::TestParamInfo<StopRow>& info) {
                           return info.param.name;
                         });

// --- nothing outlives the stack -----------------------------------------------------------------

struct EndRow {
  const char* name;
  const char* hostMode;
  int signal;  // sent to the host once the stack is up; 0 for none
};

void PrintTo(const EndRow& row, std::ostream* out) { *out << row.name; }

class StackEnds : public ::testing::TestWithParam<EndRow> {};

TEST_P(StackEnds, NoProcessOfTheStackOutlivesItsHost) {
  ChildProcess host(BIOMETRICS_FPRINTD_STACK_HOST, {GetParam().hostMode}, {});
  ASSERT_TRUE(host.WaitForOutput("\n", 90s)) << host.Errors();
  std::istringstream words(host.Output());
  std::string label;
  pid_t launcher = 0;
  pid_t fprintd = 0;
  std::string directory;
  words >> label >> launcher >> fprintd >> directory;
  ASSERT_EQ(label, "stack") << host.Output() << host.Errors();
  ASSERT_GT(fprintd, 0);
  if (GetParam().signal != 0) {
    host.Signal(GetParam().signal);
  }
  host.WaitForExit(60s);

  // The launcher, a member of its own group, removes the directory before it ends.
  EXPECT_EQ(WaitForGroupToEnd(launcher, 30s), std::vector<pid_t>{});
  EXPECT_FALSE(std::filesystem::exists(directory)) << directory;
}

INSTANTIATE_TEST_SUITE_P(Ways, StackEnds,
                         ::testing::Values(EndRow{"HostReturns", "return", 0},
                                           EndRow{"HostAborts", "abort", 0},
                                           EndRow{"HostKilled", "wait", SIGKILL},
                                           EndRow{"HostTerminated", "wait", SIGTERM}),
                         [](const ::testing::TestParamInfo<EndRow>& info) {
                           return info.param.name;
                         });

TEST_F(StackControl, KillingTheLauncherEndsItsChildren) {
  const pid_t launcher = Stack().LauncherPid();
  ASSERT_GT(LiveMembers(launcher).size(), 1U);
  ASSERT_EQ(kill(launcher, SIGKILL), 0);
  EXPECT_EQ(WaitForGroupToEnd(launcher, 30s), std::vector<pid_t>{});
}

}  // namespace
}  // namespace Biometrics::testing
// NOLINTEND(cppcoreguidelines-pro-type-vararg)
