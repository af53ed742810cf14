// Starts a fingerprint stack, says where it is, then ends as its argument says: "return" (the
// stack's destructor ends it), "abort" (a crash), "wait" (until a test kills this process). The
// test then checks that nothing of the stack outlives it.
#include "support/FprintdStack.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: biometrics_fprintd_stack_host return|abort|wait\n";
    return 2;
  }
  try {
    const Biometrics::testing::FprintdStack stack;
    std::cout << "stack " << stack.LauncherPid() << " " << stack.FprintdPid() << " "
              << stack.Directory() << std::endl;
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
    std::cerr << "biometrics_fprintd_stack_host: " << error.what() << "\n";
    return 1;
  }
}
