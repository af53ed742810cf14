// The service's transport on Windows: a local named pipe, "\\.\pipe\biometrics" by default.
// Remote clients are rejected by the pipe itself; its security descriptor admits SYSTEM,
// Administrators and interactive users (PipeAccess.h). The server reads a client's first bytes,
// then impersonates it to read its token, and checks its session again before each request.
// ConnectToService in turn trusts only the Biometrics service as the service manager reports it,
// or a server of the client's own account.
#pragma once

#include "service/Connection.h"
#include "service/windows/PipeAccess.h"
#include "service/windows/PipeSystem.h"
#include "service/windows/Win32Guards.h"

#include <biometrics/Export.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace Biometrics::service {

// How long the listener waits by default for a connected client's first bytes, which it must read
// before it may impersonate the client; a client that sends nothing in that time is refused.
inline constexpr std::chrono::milliseconds kFirstBytesWait{10000};

// Creates the pipe's first instance through `system`, which must outlive the listener and every
// connection it hands out. Throws std::runtime_error naming the pipe and the system's reason when
// it cannot, also when another process already serves a pipe of that name.
//
// Accept hands out a connection once its client has sent its first bytes (they are the start of
// what the connection's ReadLine gives) and has been identified, or once `firstBytesWait` has
// passed without any (refused then). Clients that are slow to write do not hold up the others.
BIOMETRICS_EXPORT std::unique_ptr<Listener> ListenOnPipe(
    const std::string& name, PipeSystem& system = PipeSystem::Real(),
    std::chrono::milliseconds firstBytesWait = kFirstBytesWait);

// ConnectToService through `system`, which must outlive the connection.
BIOMETRICS_EXPORT std::unique_ptr<Connection> ConnectToPipe(const std::string& endpoint,
                                                            PipeSystem& system, std::string* error);

// The security descriptor of kPipeSecurityDescriptor; throws std::runtime_error if it does not
// parse.
BIOMETRICS_EXPORT LocalMemory PipeSecurityDescriptor();

// Reads the account, its memberships and its session from an impersonation token (the pipe's
// client's, or a duplicate of the process's own) into *client. On failure returns false and
// stores the call and the system's reason in *problem.
BIOMETRICS_EXPORT bool ReadPipeClient(PipeSystem& system, HANDLE token,
                                      std::uint32_t consoleSession, PipeClient* client,
                                      std::string* problem);

// What the service manager says of the Biometrics service, asked with the rights every local user
// has (SC_MANAGER_CONNECT; SERVICE_QUERY_STATUS and SERVICE_QUERY_CONFIG).
BIOMETRICS_EXPORT ServiceRecord QueryTrustedService(PipeSystem& system);

}  // namespace Biometrics::service
