#include "service/windows/PipeAccess.h"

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

PipeServerAdmission AdmitPipeServer(const PipeServer& server, const std::string& clientSid) {
  if (server.system || (!server.sid.empty() && server.sid == clientSid)) {
    return {true, {}};
  }
  return {false, "the pipe is served by " + server.sid +
                     ", which is neither SYSTEM, as the service runs, nor this program's own "
                     "account (" +
                     clientSid + "): another program may be posing as the service"};
}

std::string DescribePipeClient(const PipeClient& client, std::uint32_t processId) {
  return client.sid + " in session " + std::to_string(client.session) + " (pid " +
         std::to_string(processId) + ")";
}

}  // namespace Biometrics::service
