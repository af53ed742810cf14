#include "Output.h"

#include "Console.h"

#include <cerrno>
#include <cstdio>
#include <string>
#include <system_error>

namespace Biometrics::Cli {

Written WriteOutput(std::string_view text) {
  errno = 0;
  // Either failure shows in the stream's error flag.
  static_cast<void>(std::fwrite(text.data(), 1, text.size(), stdout));
  static_cast<void>(std::fflush(stdout));
  if (std::ferror(stdout) == 0) {
    return Written::Whole;
  }
  const int error = errno;
  std::clearerr(stdout);
  if (IsReaderGone(error)) {
    return Written::ReaderGone;
  }
  throw OutputError("cannot write to standard output: " +
                    (error != 0 ? std::generic_category().message(error) : "the write failed"));
}

}  // namespace Biometrics::Cli
