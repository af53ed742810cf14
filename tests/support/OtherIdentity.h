// Runs a piece of a test as another account: in a forked child that takes the account's uid, gid
// and supplementary groups (the suite runs as root), with its exit status and what it wrote
// brought back within a deadline.
//
// A child forked while this process has threads may make async-signal-safe calls only; forked
// while it has none, a child may run anything, a server say.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace Biometrics::testing {

struct Identity {
  std::string name;  // how a table row names it
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;  // the supplementary groups, and only these
};

struct ChildOutcome {
  // The child's exit status, 128 + the signal that ended it, or nullopt when the deadline passed
  // (the child was then killed).
  std::optional<int> exitCode;
  std::string output;  // everything the child wrote to the descriptor it was given
  // Why the child could not be run as the identity: empty when it ran.
  std::string error;
};

// Whether this process may take other identities (it runs as root).
bool CanTakeOtherIdentities();

// A forked child that drops to `identity` (setgroups, setgid, setuid, in that order) and exits
// with what `body` returns, `body` given a descriptor whose bytes come back in the outcome's
// `output`. The parent has threads, so `body` may make async-signal-safe calls only (no
// allocation, no locks, no logging). A child not waited for, or still running when a wait's limit
// passes, is killed; it is always reaped.
class ChildAs {
 public:
  ChildAs(const Identity& identity, const std::function<int(int output)>& body);
  ~ChildAs();
  ChildAs(const ChildAs&) = delete;
  ChildAs& operator=(const ChildAs&) = delete;
  ChildAs(ChildAs&&) = delete;
  ChildAs& operator=(ChildAs&&) = delete;

  // Reads what the child writes until it contains `text`; false if the child closed its output
  // or the limit passed first. What was read stays for Wait's outcome.
  bool WaitForOutput(const std::string& text, std::chrono::milliseconds limit);
  // Waits for the child to end, at most `limit`. Call once.
  ChildOutcome Wait(std::chrono::milliseconds limit);

 private:
  std::string mName;
  pid_t mPid = -1;
  int mOutput = -1;
  int mExited = -1;
  std::string mError;
  std::string mOutputSoFar;
};

// Runs `body` as `identity` in a child, as ChildAs does, and waits for it.
ChildOutcome RunAs(const Identity& identity, const std::function<int(int output)>& body,
                   std::chrono::milliseconds limit);

// For a `body`: connects to the Unix socket at `path`, sends `request` (a whole line, with its
// newline) and copies what comes back to `output` until `lines` lines have come or the connection
// ends. A request that meets a socket the server has already closed (a refusal is answered at once)
// is no failure: the answer is read all the same. Returns 0, or 3 when the connection failed.
// Async-signal-safe; `path` and `request` must outlive the fork.
int ExchangeLines(const char* path, const char* request, int lines, int output);

// A user that /etc/group lists as a member of a group other than the user's own primary group:
// a member by the user database only. nullopt when this machine has none.
struct DatabaseMember {
  Identity identity;  // the user, with no supplementary groups
  gid_t group = 0;    // the group that lists it
};
std::optional<DatabaseMember> FindDatabaseMember();

}  // namespace Biometrics::testing
