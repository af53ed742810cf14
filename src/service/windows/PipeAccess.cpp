#include "service/windows/PipeAccess.h"

#include <windows.h>

namespace Biometrics::service {

PipeAdmission AdmitPipeClient(const PipeClient& client) {
  if (client.system || client.administrator) {
    return {true, true, {}};
  }
  if (!client.interactive) {
    return {false, false,
            "only SYSTEM, Administrators and interactive users may use the service; " + client.sid +
                " is none of them"};
  }
  if (client.consoleSession == kNoConsoleSession) {
    return {false, false,
            "no session is attached to the console, and an interactive user may use the service "
            "only from the console's session"};
  }
  if (client.session != client.consoleSession) {
    return {false, false,
            "an interactive user may use the service only from the console's session (" +
                std::to_string(client.consoleSession) + "); " + client.sid + " is in session " +
                std::to_string(client.session)};
  }
  return {true, false, {}};
}

namespace {

constexpr const char* kLocalSystemSid = "S-1-5-18";

bool Running(const ServiceRecord& service) {
  return service.known && service.installed && service.state == SERVICE_RUNNING;
}

std::string Describe(const ServiceRecord& service) {
  if (!service.known) {
    return "the service manager could not be asked: " + service.problem;
  }
  if (!service.installed) {
    return "not installed";
  }
  if (service.state != SERVICE_RUNNING) {
    return "not running";
  }
  return "running in process " + std::to_string(service.processId) + " as " + service.account;
}

bool SameRecord(const ServiceRecord& one, const ServiceRecord& other) {
  return one.known == other.known && one.installed == other.installed && one.state == other.state &&
         one.processId == other.processId && one.account == other.account;
}

}  // namespace

bool IsLocalSystemAccount(const std::string& account) {
  std::string lower;
  for (const char c : account) {
    lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  }
  return lower == "localsystem" || lower == ".\\localsystem";
}

bool ServedByTheService(const PipeServer& server) {
  return server.processId != 0 && Running(server.before) && Running(server.after) &&
         server.before.processId == server.processId &&
         server.after.processId == server.processId &&
         IsLocalSystemAccount(server.before.account) && IsLocalSystemAccount(server.after.account);
}

PipeServerAdmission AdmitPipeServer(const PipeServer& server, const std::string& clientSid) {
  if (ServedByTheService(server) || server.sid == kLocalSystemSid ||
      (!server.sid.empty() && server.sid == clientSid)) {
    return {true, {}};
  }
  const std::string account =
      server.sid.empty() ? "its account cannot be read: " + server.tokenProblem : server.sid;
  const std::string service = SameRecord(server.before, server.after)
                                  ? Describe(server.after)
                                  : "it changed while it was checked: " + Describe(server.before) +
                                        ", then " + Describe(server.after);
  return {false, "the pipe is served by process " + std::to_string(server.processId) + " (" +
                     account + "), which is neither the Biometrics service (" + service +
                     ") nor of this program's own account (" +
                     (clientSid.empty() ? std::string("unknown") : clientSid) +
                     "): another program may be posing as the service"};
}

std::string DescribePipeClient(const PipeClient& client, std::uint32_t processId) {
  return client.sid + " in session " + std::to_string(client.session) + " (pid " +
         std::to_string(processId) + ")";
}

}  // namespace Biometrics::service
