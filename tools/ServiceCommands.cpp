#include "ServiceCommands.h"

#include "Console.h"
#include "DoctorCommand.h"
#include "IdentifyCommand.h"
#include "UnitsCommand.h"

#include "service/Server.h"
#ifndef _WIN32
#include "service/unix/UnixSocket.h"

#include <pthread.h>
#include <sys/stat.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <csignal>
#endif

#include <biometrics/ServiceClient.h>

#include <log4cxx/level.h>
#include <log4cxx/logger.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>

namespace Biometrics::Cli {
namespace {

constexpr std::chrono::milliseconds kCancelAgainAfter{100};

ServiceCommandResult Unavailable(StatusLine& statusLine, const std::string& error) {
  statusLine.Print("biometrics: " + error + "\n");
  return {"", kExitServiceUnavailable};
}

// Prints the identification's result through the service and gives its exit code.
int ConnectedResult(const ServiceIdentifyFinger& identification, const IdentifyResult& result,
                    bool json, StatusLine& statusLine,
                    const std::function<void(const std::string&)>& print) {
  switch (identification.LastOutcome()) {
    case ServiceOutcome::OK:
      break;
    case ServiceOutcome::BUSY:
      statusLine.Print("biometrics: busy: " + identification.LastError() + "\n");
      return kExitServiceBusy;
    default:
      return Unavailable(statusLine, identification.LastError()).exitCode;
  }
  std::string text = ResultText(result, json, nullptr);
  if (json) {
    nlohmann::ordered_json object = nlohmann::ordered_json::parse(text);
    if (const std::optional<ServiceMatch> match = identification.LastMatch()) {
      object["match"] = {
          {"unit_id", match->unitId}, {"user", match->user}, {"subfactor", match->subFactor}};
    }
    if (const std::optional<WINBIO_REJECT_DETAIL> detail = identification.LastRejectDetail()) {
      object["reject_detail"] = *detail;
    }
    text = object.dump(2) + "\n";
  }
  print(text);
  return ExitCodeFor(result.status);
}

}  // namespace

#ifndef _WIN32
namespace {

// Frees what sd_listen_fds_with_names gives.
class ListenNames {
 public:
  ListenNames() = default;
  ~ListenNames() {
    if (mNames == nullptr) {
      return;
    }
    for (char** name = mNames; *name != nullptr; ++name) {
      // NOLINTNEXTLINE(cppcoreguidelines-no-malloc,cppcoreguidelines-owning-memory)
      std::free(*name);
    }
    // NOLINTNEXTLINE(cppcoreguidelines-no-malloc,cppcoreguidelines-owning-memory)
    std::free(static_cast<void*>(mNames));
  }
  ListenNames(const ListenNames&) = delete;
  ListenNames& operator=(const ListenNames&) = delete;
  ListenNames(ListenNames&&) = delete;
  ListenNames& operator=(ListenNames&&) = delete;

  char*** Out() { return &mNames; }
  [[nodiscard]] std::string Joined() const {
    std::string text;
    for (char** name = mNames; name != nullptr && *name != nullptr; ++name) {
      text += (text.empty() ? "" : ", ") + std::string(*name);
    }
    return text;
  }

 private:
  char** mNames = nullptr;
};

// The socket systemd handed over (socket activation), if it did. The variables are cleared, so
// that nothing the server starts takes them for its own.
std::optional<int> HandedOverSocket() {
  ListenNames names;
  const int count = sd_listen_fds_with_names(1, names.Out());
  if (count < 0) {
    throw std::runtime_error("socket activation: LISTEN_FDS cannot be read: " +
                             std::generic_category().message(-count));
  }
  if (count == 0) {
    return std::nullopt;
  }
  if (count > 1) {
    for (int fd = SD_LISTEN_FDS_START; fd < SD_LISTEN_FDS_START + count; ++fd) {
      ::close(fd);
    }
    throw std::runtime_error("socket activation: expected one socket, systemd handed over " +
                             std::to_string(count) + " (" + names.Joined() +
                             "); give the socket unit a single ListenStream=");
  }
  return SD_LISTEN_FDS_START;
}

// While it lives, the calling thread, and every thread it starts, leaves SIGINT and SIGTERM to the
// threads that take them (the interrupt watch's, made before). A signal then always meets a
// thread that waits for it, never one on its way into a wait, where ThreadSanitizer's runtime has
// been seen to hold it back for good.
class InterruptsElsewhere {
 public:
  InterruptsElsewhere() {
    sigset_t interrupts;
    sigemptyset(&interrupts);
    sigaddset(&interrupts, SIGINT);
    sigaddset(&interrupts, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &interrupts, &mPrevious);
  }
  ~InterruptsElsewhere() { pthread_sigmask(SIG_SETMASK, &mPrevious, nullptr); }
  InterruptsElsewhere(const InterruptsElsewhere&) = delete;
  InterruptsElsewhere& operator=(const InterruptsElsewhere&) = delete;
  InterruptsElsewhere(InterruptsElsewhere&&) = delete;
  InterruptsElsewhere& operator=(InterruptsElsewhere&&) = delete;

 private:
  sigset_t mPrevious{};
};

}  // namespace

int RunServe(const ServeSettings& settings, StatusLine& statusLine) {
  const log4cxx::LoggerPtr log = log4cxx::Logger::getLogger("BiometricsService");
  if (settings.defaultLogging) {
    // A service's own log says what it serves, whom it served and whom it refused.
    log->setLevel(log4cxx::Level::getInfo());
  }
  for (const std::string& name : settings.ignoredSwitches) {
    log->warn(name +
              " is ignored: under systemd the service runs on a simulated machine only when "
              "--scenario names one");
  }
  service::Server server;
  std::unique_ptr<service::UnixSocketListener> listener;
  if (const std::optional<int> handedOver = HandedOverSocket()) {
    listener = service::UnixSocketListener::Adopt(*handedOver, settings.group);
    log->info("serving the socket systemd handed over: " + listener->Endpoint());
    if (settings.socketGiven && settings.socket != listener->Endpoint()) {
      log->warn("--socket " + settings.socket + " is ignored: systemd handed over " +
                listener->Endpoint());
    }
  } else {
    try {
      listener = service::UnixSocketListener::Create(settings.socket, settings.group);
    } catch (const std::runtime_error& error) {
      struct stat folder {};
      const std::string parent = settings.socket.substr(0, settings.socket.rfind('/'));
      if (settings.socketGiven || ::stat(parent.c_str(), &folder) == 0) {
        throw;
      }
      throw std::runtime_error(std::string(error.what()) + "; systemd-tmpfiles --create makes " +
                               parent +
                               " (the installed biometrics.conf), or --socket names "
                               "another path");
    }
  }
  log->info("machine: " + settings.machine);
  const InterruptWatch watch([&server](InterruptWatch::Event event) {
    if (event == InterruptWatch::Event::Interrupt) {
      // Without NOTIFY_SOCKET (not under systemd) this does nothing.
      sd_notify(0, "STOPPING=1");
      server.Stop();
    }
  });
  const InterruptsElsewhere elsewhere;
  statusLine.Print("biometrics: serving on " + listener->Endpoint() +
                   "; SIGINT or SIGTERM stops\n");
  sd_notify(0, ("READY=1\nSTATUS=serving on " + listener->Endpoint()).c_str());
  server.Run(*listener);
  return kExitSuccess;
}

#endif

ServiceCommandResult ConnectUnits(const ServiceClientOptions& service, bool json,
                                  StatusLine& statusLine) {
  ServiceVarnik discovery(service);
  const std::vector<CBiometricUnit> units = discovery.GetFingerPrintUnits();
  if (discovery.LastOutcome() != ServiceOutcome::OK) {
    return Unavailable(statusLine, discovery.LastError());
  }
  const std::optional<HRESULT> result = discovery.LastEnumerationResult();
  if (result && *result < 0) {
    // The service's library made the call that the in-process command finds in its journal.
    statusLine.Print(
        "biometrics: the framework could not list its units: WinBioEnumBiometricUnits(8, out, "
        "out) -> " +
        discovery.LastEnumerationText() + "\n");
    return {"", kExitEnumerationFailed};
  }
  std::ostringstream out;
  WriteUnits(out, units, json);
  return {out.str(), kExitSuccess};
}

ServiceCommandResult ConnectDoctor(const ServiceClientOptions& service, bool json, bool colour,
                                   StatusLine& statusLine) {
  ServiceVarnik discovery(service);
  const std::optional<ReadinessReport> report = discovery.CheckReadiness();
  if (!report) {
    return Unavailable(statusLine, discovery.LastError());
  }
  std::ostringstream out;
  const int exitCode = WriteDoctorReport(out, *report, json, colour);
  return {out.str(), exitCode};
}

int ConnectIdentify(const ServiceClientOptions& service, bool me, bool json, StatusLine& statusLine,
                    const std::function<void(const std::string&)>& print) {
  ServiceIdentifyFinger identification(service);
  identification.OnAccepted([&statusLine] { statusLine.Print("Touch a fingerprint reader\n"); });
  std::mutex mutex;
  std::condition_variable changed;
  bool ended = false;
  int interrupts = 0;
  bool readerGone = false;
  // Before the worker: an interrupt at any moment from here on is seen.
  InterruptWatch watch([&](InterruptWatch::Event event) {
    const std::lock_guard<std::mutex> lock(mutex);
    if (event == InterruptWatch::Event::Interrupt) {
      ++interrupts;
    } else {
      readerGone = true;
    }
    changed.notify_all();
  });
  const auto start = std::chrono::steady_clock::now();
  IdentifyResult result;
  std::thread worker([&] {
    const IdentifyStatus status = me ? identification.Verify() : identification.Identify();
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    const std::lock_guard<std::mutex> lock(mutex);
    result.status = status;
    result.elapsed = elapsed;
    ended = true;
    changed.notify_all();
  });
  {
    std::unique_lock<std::mutex> lock(mutex);
    bool cancelling = false;
    while (!ended) {
      if (interrupts >= 2) {
        // The service has had the cancel; the user does not want to wait for its answer.
        watch.EndIfInterrupted();
      }
      cancelling = cancelling || interrupts > 0 || readerGone;
      if (cancelling) {
        // Until Identify has begun on the worker, a Cancel has nothing to reach: it is made again
        // until the identification ends. Once it has begun, one is enough, and the repeats cost
        // nothing: the service repeats the cancel itself.
        lock.unlock();
        identification.Cancel();
        lock.lock();
        changed.wait_for(lock, kCancelAgainAfter, [&] { return ended || interrupts >= 2; });
      } else {
        changed.wait(lock, [&] { return ended || interrupts > 0 || readerGone; });
      }
    }
  }
  worker.join();
  const int exitCode = ConnectedResult(identification, result, json, statusLine, print);
  watch.EndIfInterrupted();
  return exitCode;
}

}  // namespace Biometrics::Cli
