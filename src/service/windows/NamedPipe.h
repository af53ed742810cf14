// The service's transport on Windows: a local named pipe, "\\.\pipe\biometrics" by default.
// Remote clients are rejected by the pipe itself; its security descriptor admits SYSTEM,
// Administrators and interactive users (PipeAccess.h), and each client's token is checked when it
// connects. ConnectToService in turn trusts only a server that runs as SYSTEM or as the client's
// own account.
#pragma once

#include "service/Connection.h"
#include "service/windows/PipeAccess.h"
#include "service/windows/Win32Guards.h"

#include <biometrics/Export.h>

#include <cstdint>
#include <memory>
#include <string>

namespace Biometrics::service {

// Creates the pipe's first instance. Throws std::runtime_error naming the pipe and the system's
// reason when it cannot, also when another process already serves a pipe of that name.
BIOMETRICS_EXPORT std::unique_ptr<Listener> ListenOnPipe(const std::string& name);

// The security descriptor of kPipeSecurityDescriptor; throws std::runtime_error if it does not
// parse.
BIOMETRICS_EXPORT LocalMemory PipeSecurityDescriptor();

// Reads the account, its memberships and its session from an impersonation token (the pipe's
// client's, or a duplicate of the process's own) into *client. On failure returns false and
// stores the call and the system's reason in *problem.
BIOMETRICS_EXPORT bool ReadPipeClient(HANDLE token, std::uint32_t consoleSession,
                                      PipeClient* client, std::string* problem);

}  // namespace Biometrics::service
