// Who may use the service's named pipe: the rule, apart from the calls that find out who a client
// is, so that it reads (and is tested) as a table.
#pragma once

#include <cstdint>
#include <string>

namespace Biometrics::service {

// The pipe's security descriptor, as SDDL: SYSTEM and Administrators full access; interactive
// users read and write (0x12019B: FILE_GENERIC_READ | FILE_GENERIC_WRITE without
// FILE_APPEND_DATA, which on a pipe is FILE_CREATE_PIPE_INSTANCE, so that no user can serve an
// instance of the pipe to other clients); nobody else. Protected: no inherited entry widens it.
inline constexpr const wchar_t* kPipeSecurityDescriptor =
    L"D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;0x12019b;;;IU)";

// No console session: what WTSGetActiveConsoleSessionId answers while the console is attached to
// none (a session switch under way).
inline constexpr std::uint32_t kNoConsoleSession = 0xFFFFFFFF;

// What the transport found out about a client from its access token.
struct PipeClient {
  std::string sid;             // the token's user, as SID text
  bool system = false;         // the user is LocalSystem (S-1-5-18)
  bool administrator = false;  // an enabled member of BUILTIN\Administrators
  bool interactive = false;    // an enabled member of NT AUTHORITY\INTERACTIVE
  std::uint32_t session = 0;   // the token's session
  std::uint32_t consoleSession = kNoConsoleSession;  // the physical console's, when it connected
};

struct PipeAdmission {
  bool admitted = false;
  bool privileged = false;  // may cancel any client's identification
  std::string refusal;      // why not, when not admitted
};

// SYSTEM and Administrators from any session; any other interactive user only from the console's
// session, because the enrollments the service reports are the console user's; nobody else.
PipeAdmission AdmitPipeClient(const PipeClient& client);

// The service manager's name of the service that a client trusts to serve the pipe.
inline constexpr const wchar_t* kTrustedServiceName = L"Biometrics";

// What the service manager, which every local user may ask, said of that service.
struct ServiceRecord {
  bool known = false;           // the service manager answered
  std::string problem;          // the call and the system's reason, when it did not
  bool installed = false;       // the service exists
  std::uint32_t state = 0;      // SERVICE_STOPPED, SERVICE_RUNNING, ...
  std::uint32_t processId = 0;  // its process, while it runs
  std::string account;          // the account it runs as, as configured ("LocalSystem")
};

// What the client found out about the process that serves the pipe. The service manager is
// asked before and after the pipe's server process is read, so that a service that stopped, or
// whose process id another process took, in between does not pass for the one that serves.
struct PipeServer {
  std::uint32_t processId = 0;  // GetNamedPipeServerProcessId
  ServiceRecord before;
  ServiceRecord after;
  std::string sid;           // the server process's user, when its token could be read
  std::string tokenProblem;  // why it could not, otherwise
};

struct PipeServerAdmission {
  bool admitted = false;
  std::string refusal;  // why not, when not admitted
};

// The client trusts the server if it is the service, running as LocalSystem, in the process that
// serves the pipe, by both of the service manager's answers; or if the server runs as SYSTEM or
// as the client's own account, which could do nothing through a forged answer that the client
// could not do itself. While the service is stopped any local user may create a pipe of its
// name; this is what keeps such a user from answering the service's clients.
PipeServerAdmission AdmitPipeServer(const PipeServer& server, const std::string& clientSid);

// The first half of AdmitPipeServer: the service, as LocalSystem, serves the pipe. A client needs
// no token of the server then (reading another account's token takes SE_DEBUG_NAME).
bool ServedByTheService(const PipeServer& server);

// The account name the service manager gives a service that runs as LocalSystem.
bool IsLocalSystemAccount(const std::string& account);

// "S-1-5-21-... in session 1", for the log.
std::string DescribePipeClient(const PipeClient& client, std::uint32_t processId);

}  // namespace Biometrics::service
