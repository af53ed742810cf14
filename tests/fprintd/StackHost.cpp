// Starts a fingerprint stack, says where it is, then ends as its argument says: "return" (the
// stack's destructor ends it), "abort" (a crash), "wait" (until a test kills this process). The
// test then checks that nothing of the stack outlives it.
#include "support/FprintdStack.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

int main(int argc, char** argv) {
  if (argc != 2) {
    static_cast<void>(
        std::fputs("usage: biometrics_fprintd_stack_host return|abort|wait\n", stderr));
    return 2;
  }
  try {
    const Biometrics::testing::FprintdStack stack;
    static_cast<void>(std::printf("stack %d %d %s\n", static_cast<int>(stack.LauncherPid()),
                                  static_cast<int>(stack.FprintdPid()), stack.Directory().c_str()));
    static_cast<void>(std::fflush(stdout));
    if (std::strcmp(argv[1], "abort") == 0) {
      std::abort();
    }
    if (std::strcmp(argv[1], "wait") == 0) {
      for (;;) {
        pause();
      }
    }
    return 0;
  } catch (const std::exception& error) {
    static_cast<void>(std::fprintf(stderr, "biometrics_fprintd_stack_host: %s\n", error.what()));
    return 1;
  }
}
