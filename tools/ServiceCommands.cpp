#include "ServiceCommands.h"

#include "Console.h"
#include "DoctorCommand.h"
#include "IdentifyCommand.h"
#include "UnitsCommand.h"

#include "service/Server.h"
#ifndef _WIN32
#include "service/unix/UnixSocket.h"
#endif

#include <biometrics/ServiceClient.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>

namespace Biometrics::Cli {
namespace {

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
int RunServe(const std::string& socket, const std::optional<std::string>& group, bool simulated,
             StatusLine& statusLine) {
  service::ServerOptions options;
  options.reportMatch = simulated;
  service::Server server(options);
  const std::unique_ptr<service::UnixSocketListener> listener =
      service::UnixSocketListener::Create(socket, group);
  const InterruptWatch watch([&server](InterruptWatch::Event event) {
    if (event == InterruptWatch::Event::Interrupt) {
      server.Stop();
    }
  });
  statusLine.Print("biometrics: serving on " + socket + "; SIGINT or SIGTERM stops\n");
  server.Run(*listener);
  return kExitSuccess;
}

#endif

ServiceCommandResult ConnectUnits(const std::string& endpoint, bool json, StatusLine& statusLine) {
  ServiceVarnik discovery(endpoint);
  const std::vector<CBiometricUnit> units = discovery.GetFingerPrintUnits();
  if (discovery.LastOutcome() != ServiceOutcome::OK) {
    return Unavailable(statusLine, discovery.LastError());
  }
  std::ostringstream out;
  WriteUnits(out, units, json);
  const std::optional<HRESULT> result = discovery.LastEnumerationResult();
  return {out.str(), result && *result < 0 ? kExitEnumerationFailed : int{kExitSuccess}};
}

ServiceCommandResult ConnectDoctor(const std::string& endpoint, bool json, bool terminal,
                                   StatusLine& statusLine) {
  ServiceVarnik discovery(endpoint);
  const std::optional<ReadinessReport> report = discovery.CheckReadiness();
  if (!report) {
    return Unavailable(statusLine, discovery.LastError());
  }
  std::ostringstream out;
  const int exitCode = WriteDoctorReport(out, *report, json, terminal);
  return {out.str(), exitCode};
}

int ConnectIdentify(const std::string& endpoint, bool json, StatusLine& statusLine,
                    const std::function<void(const std::string&)>& print) {
  ServiceIdentifyFinger identification(endpoint);
  std::mutex mutex;
  std::condition_variable changed;
  bool ended = false;
  bool interrupted = false;
  // Before the worker, which then leaves the interrupts to the watch's thread.
  InterruptWatch watch([&](InterruptWatch::Event event) {
    const std::lock_guard<std::mutex> lock(mutex);
    interrupted = interrupted || event == InterruptWatch::Event::Interrupt;
    changed.notify_all();
  });
  statusLine.Print("Touch a fingerprint reader\n");
  const auto start = std::chrono::steady_clock::now();
  IdentifyResult result;
  std::thread worker([&] {
    const IdentifyStatus status = identification.Identify();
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
    bool cancelled = false;
    while (!ended) {
      // The service cancels again until the identification ends: one request is enough.
      if (interrupted && !cancelled) {
        cancelled = true;
        lock.unlock();
        identification.Cancel();
        lock.lock();
        continue;
      }
      changed.wait(lock, [&] { return ended || (interrupted && !cancelled); });
    }
  }
  worker.join();
  const int exitCode = ConnectedResult(identification, result, json, statusLine, print);
  watch.EndIfInterrupted();
  return exitCode;
}

}  // namespace Biometrics::Cli
