// Standard output, where only the command's result goes; a result that cannot be written is an
// error, not a silent loss.
#pragma once

#include <stdexcept>
#include <string_view>

namespace Biometrics::Cli {

class OutputError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

enum class Written {
  Whole,
  ReaderGone,  // the reader of the pipe has gone: the host ends by EndAsReaderGone
};

// Writes `text` to standard output and flushes it. Throws OutputError, with the system's reason,
// for any failure but a reader that has gone.
Written WriteOutput(std::string_view text);

}  // namespace Biometrics::Cli
