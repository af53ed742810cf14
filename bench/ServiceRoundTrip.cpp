// The service's round trip as its clients meet it: `biometrics serve` in a process of its own,
// beside a bare echo of the same bytes over the same kind of socket (also a process of its own)
// and discovery in this process, on the same scenario. Linux, with the command-line host built.
#include "service/Connection.h"

#include <biometrics/ServiceClient.h>
#include <biometrics/Varnik.h>
#include <biometrics/sim/Machine.h>

#include <benchmark/benchmark.h>
#include <log4cxx/level.h>
#include <log4cxx/logger.h>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <numeric>
#include <optional>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

// NOLINTNEXTLINE(readability-redundant-declaration): POSIX declares it nowhere else
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using Biometrics::service::Connection;
using Biometrics::service::ReadStatus;

constexpr const char* kUnitsRequest = R"({"request":"units"})";
constexpr std::chrono::milliseconds kWait{30000};
constexpr std::size_t kLineLimit = 1 << 20;
// Requests whose platform calls the served process's journal must match.
constexpr int kCheckedCalls = 2;

std::string Folder() {
  std::string pattern = "/tmp/bio-roundtrip-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("mkdtemp failed");
  }
  return pattern;
}

double Median(std::vector<double> values) {
  if (values.empty()) {
    return 0.0;
  }
  const auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
  std::nth_element(values.begin(), middle, values.end());
  return *middle;
}

// `biometrics --scenario S [--trace] serve --socket P`, its standard error read on a thread of its
// own (a full pipe would stop it), ended with SIGTERM as a service manager ends it.
class ServeProcess {
 public:
  ServeProcess(const std::string& socket, bool trace) {
    std::array<int, 2> errors{};
    if (::pipe2(errors.data(), O_CLOEXEC) != 0) {
      throw std::runtime_error("pipe failed");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, errors[1], 2);
    std::vector<std::string> arguments{BIOMETRICS_BENCH_CLI, "--scenario",
                                       BIOMETRICS_BENCH_SCENARIO};
    if (trace) {
      arguments.emplace_back("--trace");
    }
    arguments.insert(arguments.end(), {"serve", "--socket", socket});
    std::vector<char*> argv;
    for (std::string& argument : arguments) {
      argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      const std::string variable(*entry);
      if (variable.rfind("BIOMETRICS_", 0) != 0 && variable.rfind("LOG4CXX_", 0) != 0) {
        environment.push_back(variable);
      }
    }
    std::vector<char*> envp;
    for (std::string& variable : environment) {
      envp.push_back(variable.data());
    }
    envp.push_back(nullptr);
    const int spawned = ::posix_spawn(&mPid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(errors[1]);
    if (spawned != 0) {
      ::close(errors[0]);
      throw std::runtime_error(std::string("cannot start ") + BIOMETRICS_BENCH_CLI);
    }
    mReader = std::thread([this, fd = errors[0]] { Read(fd); });
    std::unique_lock<std::mutex> lock(mMutex);
    if (!mChanged.wait_for(
            lock, kWait,
            [this] { return mEnded || mErrors.find("serving on") != std::string::npos; }) ||
        mEnded) {
      lock.unlock();
      Stop();
      throw std::runtime_error("serve did not start: " + mErrors);
    }
  }
  ~ServeProcess() { Stop(); }
  ServeProcess(const ServeProcess&) = delete;
  ServeProcess& operator=(const ServeProcess&) = delete;
  ServeProcess(ServeProcess&&) = delete;
  ServeProcess& operator=(ServeProcess&&) = delete;

  // Stops it and gives all it wrote to standard error.
  std::string Stop() {
    if (mPid > 0) {
      ::kill(mPid, SIGTERM);
      int status = 0;
      ::waitpid(mPid, &status, 0);
      mPid = -1;
      mReader.join();
    }
    const std::lock_guard<std::mutex> lock(mMutex);
    return mErrors;
  }

 private:
  void Read(int fd) {
    std::array<char, 4096> buffer{};
    ssize_t count = 0;
    while ((count = ::read(fd, buffer.data(), buffer.size())) > 0 ||
           (count < 0 && errno == EINTR)) {
      if (count > 0) {
        const std::lock_guard<std::mutex> lock(mMutex);
        mErrors.append(buffer.data(), static_cast<std::size_t>(count));
        mChanged.notify_all();
      }
    }
    ::close(fd);
    const std::lock_guard<std::mutex> lock(mMutex);
    mEnded = true;
    mChanged.notify_all();
  }

  pid_t mPid = -1;
  std::thread mReader;
  std::mutex mMutex;
  std::condition_variable mChanged;
  std::string mErrors;
  bool mEnded = false;
};

// A process that answers every line on a Unix socket with `reply` and a newline: one thread, one
// poll over every connection, nothing else. Forked, it makes only system calls.
class EchoProcess {
 public:
  EchoProcess(const std::string& socket, std::string reply) : mReply(std::move(reply) + "\n") {
    constexpr std::size_t kMostClients = 256;
    std::vector<pollfd> watch(kMostClients + 1);
    std::vector<std::array<char, 4096>> buffers(kMostClients + 1);
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::copy(socket.begin(), socket.end(), static_cast<char*>(address.sun_path));
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast)
    if (listener < 0 ||
        ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(listener, 128) != 0) {
      throw std::runtime_error("the echo's socket cannot be made");
    }
    mPid = ::fork();
    if (mPid < 0) {
      throw std::runtime_error("fork failed");
    }
    if (mPid == 0) {
      Serve(listener, watch, buffers);
    }
    ::close(listener);
  }
  ~EchoProcess() {
    ::kill(mPid, SIGKILL);
    int status = 0;
    ::waitpid(mPid, &status, 0);
  }
  EchoProcess(const EchoProcess&) = delete;
  EchoProcess& operator=(const EchoProcess&) = delete;
  EchoProcess(EchoProcess&&) = delete;
  EchoProcess& operator=(EchoProcess&&) = delete;

 private:
  [[noreturn]] void Serve(int listener, std::vector<pollfd>& watch,
                          std::vector<std::array<char, 4096>>& buffers) const {
    // Only the live descriptors are watched: the listener, then the clients, packed.
    watch[0] = {listener, POLLIN, 0};
    std::size_t used = 1;
    while (true) {
      if (::poll(watch.data(), used, -1) < 0) {
        continue;
      }
      for (std::size_t index = used - 1; index >= 1; --index) {
        if (watch[index].revents == 0) {
          continue;
        }
        const ssize_t count = ::read(watch[index].fd, buffers[index].data(), buffers[index].size());
        if (count <= 0) {
          ::close(watch[index].fd);
          watch[index] = watch[--used];
          buffers[index] = buffers[used];
          continue;
        }
        // One reply per newline; a request never comes in two pieces here.
        const auto lines = std::count(buffers[index].data(), buffers[index].data() + count, '\n');
        for (std::ptrdiff_t line = 0; line < lines; ++line) {
          static_cast<void>(::send(watch[index].fd, mReply.data(), mReply.size(), MSG_NOSIGNAL));
        }
      }
      if ((watch[0].revents & POLLIN) != 0 && used < watch.size()) {
        const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (client >= 0) {
          watch[used++] = {client, POLLIN, 0};
        }
      }
    }
  }

  std::string mReply;
  pid_t mPid = -1;
};

// One client's kept connection, sending the units request and reading its reply line.
class RawClient {
 public:
  explicit RawClient(const std::string& socket) {
    std::string error;
    mConnection = Biometrics::service::ConnectToService(socket, &error);
    if (!mConnection) {
      throw std::runtime_error(error);
    }
  }
  // The reply's line; empty when none came.
  std::string Units() {
    std::string line;
    if (!mConnection->WriteLine(kUnitsRequest, kWait) ||
        mConnection->ReadLine(&line, kLineLimit, kWait) != ReadStatus::LINE) {
      return {};
    }
    return line;
  }

 private:
  std::unique_ptr<Connection> mConnection;
};

// The library's loggers at INFO, as a host configures them; the served process logs at its own
// default.
class InfoLoggers {
 public:
  InfoLoggers() { Set(log4cxx::Level::getInfo()); }
  ~InfoLoggers() { Set(nullptr); }
  InfoLoggers(const InfoLoggers&) = delete;
  InfoLoggers& operator=(const InfoLoggers&) = delete;
  InfoLoggers(InfoLoggers&&) = delete;
  InfoLoggers& operator=(InfoLoggers&&) = delete;

 private:
  static void Set(const log4cxx::LevelPtr& level) {
    for (const char* name : {"Biometrics", "IdentifyFinger", "BiometricsService"}) {
      log4cxx::Logger::getLogger(name)->setLevel(level);
    }
  }
};

// The served process, the echo of its units reply, and their sockets, for the program's life.
class Stage {
 public:
  static Stage& Get() {
    static Stage stage;
    return stage;
  }
  [[nodiscard]] const std::string& Served() const { return mServed; }
  [[nodiscard]] const std::string& Echo() const { return mEcho; }
  [[nodiscard]] const std::string& Reply() const { return mReply; }

 private:
  Stage()
      : mFolder(Folder()),
        mServed(mFolder + "/served.sock"),
        mEcho(mFolder + "/echo.sock"),
        mServe(mServed, false),
        mReply(RawClient(mServed).Units()),
        mEchoProcess(mEcho, mReply) {}
  ~Stage() {
    std::error_code ignored;
    std::filesystem::remove_all(mFolder, ignored);
  }

  std::string mFolder;
  std::string mServed;
  std::string mEcho;
  ServeProcess mServe;
  std::string mReply;
  EchoProcess mEchoProcess;
};

// Journal lines with what differs between two machines' runs (session numbers, handles, thread
// ids) renamed in order of first appearance, as ComparableJournal does with entries.
std::vector<std::string> Comparable(const std::vector<std::string>& lines) {
  // A session's number after "session=", or as the first argument of a call on a session.
  const std::regex numbered(
      R"((session=|handle:|threadid=|^(?:WinBioCloseSession|WinBioEnumEnrollments|WinBioIdentify|WinBioCancel)\()([0-9]+))");
  std::map<std::string, std::string> names;
  std::vector<std::string> renamed;
  for (const std::string& line : lines) {
    std::string result;
    auto last = line.cbegin();
    for (std::sregex_iterator match(line.begin(), line.end(), numbered), end; match != end;
         ++match) {
      const std::string kind = (*match)[1].str().rfind("handle", 0) == 0     ? "handle"
                               : (*match)[1].str().rfind("threadid", 0) == 0 ? "thread"
                                                                             : "session";
      const std::string key = kind + (*match)[2].str();
      const auto found = names.emplace(key, kind + "#" + std::to_string(names.size() + 1)).first;
      result.append(last, (*match)[2].first);
      result += found->second;
      last = (*match)[2].second;
    }
    result.append(last, line.cend());
    renamed.push_back(std::move(result));
  }
  return renamed;
}

// The platform calls of the served process for `kCheckedCalls` units requests, against those
// of discovery in this process on a fresh machine of the same scenario: nullopt when they are
// the same, else the first difference.
std::optional<std::string> CallsDiffer(const std::function<void(const std::string&)>& request) {
  const std::string folder = Folder();
  const std::string socket = folder + "/traced.sock";
  std::string served;
  {
    ServeProcess traced(socket, true);
    for (int call = 0; call < kCheckedCalls; ++call) {
      request(socket);
    }
    served = traced.Stop();
  }
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
  const std::regex journalLine(R"(^[A-Za-z_0-9]+\(.*\) -> .*$)");
  std::vector<std::string> got;
  std::istringstream lines(served);
  for (std::string line; std::getline(lines, line);) {
    if (std::regex_match(line, journalLine)) {
      got.push_back(line);
    }
  }
  Biometrics::sim::Machine machine =
      Biometrics::sim::Machine::FromScenarioFile(BIOMETRICS_BENCH_SCENARIO);
  {
    const Biometrics::sim::MachineScope scope(machine);
    for (int call = 0; call < kCheckedCalls; ++call) {
      benchmark::DoNotOptimize(Biometrics::Varnik().GetFingerPrintUnits());
    }
  }
  std::vector<std::string> want;
  std::istringstream expected(machine.JournalText());
  for (std::string line; std::getline(expected, line);) {
    want.push_back(line);
  }
  want = Comparable(want);
  got = Comparable(got);
  for (std::size_t index = 0; index < std::max(want.size(), got.size()); ++index) {
    const std::string wanted = index < want.size() ? want[index] : "(nothing)";
    const std::string made = index < got.size() ? got[index] : "(nothing)";
    if (wanted != made) {
      return "the served calls differ at call " + std::to_string(index + 1) + ": " + made +
             " instead of " + wanted;
    }
  }
  return std::nullopt;
}

struct Contender {
  const char* name;
  std::function<bool()> run;  // false: it failed
};

// Each iteration runs the three contenders once, in a rotating order, each timed alone: the
// measured one, discovery in this process, and the echo. Counters: "<name> us", each one's
// median, and "<first>/(in-process+echo)", the median over the iterations of the first one's time
// over the sum of the other two's in the same iteration.
void RunRoundTrips(benchmark::State& state, const std::array<Contender, 3>& contenders) {
  std::array<std::vector<double>, 3> times;
  std::vector<double> ratios;
  std::size_t iteration = 0;
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the library's idiom
    for (std::size_t step = 0; step < contenders.size(); ++step) {
      const std::size_t index = (step + iteration) % contenders.size();
      const Clock::time_point start = Clock::now();
      if (!contenders.at(index).run()) {
        state.SkipWithError((std::string(contenders.at(index).name) + " failed").c_str());
        return;
      }
      times.at(index).push_back(
          std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    ratios.push_back(times[0].back() / (times[1].back() + times[2].back()));
    state.SetIterationTime(times[0].back() / 1e6);
    ++iteration;
  }
  for (std::size_t index = 0; index < contenders.size(); ++index) {
    state.counters[std::string(contenders.at(index).name) + " us"] = Median(times.at(index));
  }
  state.counters[std::string(contenders[0].name) + "/(in-process+echo)"] = Median(ratios);
}

// Runs `measured` beside discovery in this process and the echo, after checking once that
// `request` makes the served process make discovery's platform calls.
void RoundTripBeside(benchmark::State& state,
                     const std::function<void(const std::string&)>& request,
                     const Contender& measured) {
  const InfoLoggers loggers;
  Stage& stage = Stage::Get();
  if (const std::optional<std::string> difference = CallsDiffer(request)) {
    state.SkipWithError(difference->c_str());
    return;
  }
  state.counters["sameCalls"] = 1;
  Biometrics::sim::Machine machine =
      Biometrics::sim::Machine::FromScenarioFile(BIOMETRICS_BENCH_SCENARIO);
  const Biometrics::sim::MachineScope scope(machine);
  RawClient echo(stage.Echo());
  Biometrics::Varnik local;
  const std::string& reply = stage.Reply();
  RunRoundTrips(state, {measured,
                        {"in-process",
                         [&] {
                           benchmark::DoNotOptimize(local.GetFingerPrintUnits());
                           machine.ClearJournal();
                           return true;
                         }},
                        {"echo", [&] { return echo.Units() == reply; }}});
  state.counters["reply bytes"] = static_cast<double>(reply.size());
}

// A units round trip through `serve` on a kept connection: the request's line and the reply's,
// the server's share of what a client pays.
void ServiceRoundTrip(benchmark::State& state) {
  RawClient served(Stage::Get().Served());
  const std::string& reply = Stage::Get().Reply();
  RoundTripBeside(state,
                  [](const std::string& socket) { static_cast<void>(RawClient(socket).Units()); },
                  {"served", [&] { return served.Units() == reply; }});
}
BENCHMARK(ServiceRoundTrip)->UseManualTime();

// The same through the library's client, as a host calls it: its connection, its requests and its
// records. Apart from ServiceRoundTrip, since a client that connects for each call leaves the
// server work (a connection's end, its log lines) that would fall on the next contender.
void ServiceClientRoundTrip(benchmark::State& state) {
  Biometrics::ServiceVarnik client(Stage::Get().Served());
  RoundTripBeside(
      state,
      [](const std::string& socket) {
        benchmark::DoNotOptimize(Biometrics::ServiceVarnik(socket).GetFingerPrintUnits());
      },
      {"client", [&] {
         benchmark::DoNotOptimize(client.GetFingerPrintUnits());
         return client.LastOutcome() == Biometrics::ServiceOutcome::OK;
       }});
}
BENCHMARK(ServiceClientRoundTrip)->UseManualTime();

// Units requests per second from 1, 8 and 64 clients at once, each on a kept connection: through
// `serve` (argument 0) and to the echo (argument 1).
void ServiceThroughput(benchmark::State& state) {
  Stage& stage = Stage::Get();
  const bool echo = state.range(0) == 1;
  std::optional<RawClient> client;
  try {
    client.emplace(echo ? stage.Echo() : stage.Served());
  } catch (const std::runtime_error& error) {
    state.SkipWithError(error.what());
    return;
  }
  const std::string& reply = stage.Reply();
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the library's idiom
    if (client->Units() != reply) {
      state.SkipWithError("a reply did not come, or was not the units reply");
      break;
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
  state.SetLabel(echo ? "echo" : "served");
}
BENCHMARK(ServiceThroughput)
    ->ArgName("echo")
    ->Arg(0)
    ->Arg(1)
    ->Threads(1)
    ->Threads(8)
    ->Threads(64)
    ->UseRealTime();

}  // namespace
