// A client of the service that knows nothing of its protocol: it writes bytes to a Unix socket or a
// named pipe and reads back what comes, line by line, each wait bounded. Tests that pin the wire
// format use it instead of the library's own transport and protocol code.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

namespace Biometrics::testing {

struct RawRead {
  enum class Kind {
    LINE,       // `line` holds one line, without its '\n'
    ENDED,      // the server closed the connection; `line` holds what came after the last '\n'
    TIMED_OUT,  // no whole line within the limit; what came so far is kept for the next read
  };
  Kind kind = Kind::TIMED_OUT;
  std::string line;
};

class RawPeer {
 public:
  RawPeer() = default;
  RawPeer(const RawPeer&) = delete;
  RawPeer& operator=(const RawPeer&) = delete;
  RawPeer(RawPeer&&) = delete;
  RawPeer& operator=(RawPeer&&) = delete;
  virtual ~RawPeer() = default;

  // Writes all of `bytes` within `limit`; false when the server has gone or does not read.
  virtual bool Write(std::string_view bytes, std::chrono::milliseconds limit) = 0;
  // The next line, the end of the connection, or a time-out.
  virtual RawRead Read(std::chrono::milliseconds limit) = 0;
  // Closes this end.
  virtual void Close() = 0;
};

// Connects to the Unix socket at `path`, or the named pipe `name` (Windows only). Throws
// std::runtime_error naming the endpoint and the system's reason when it cannot.
std::unique_ptr<RawPeer> ConnectRawUnix(const std::string& path);
std::unique_ptr<RawPeer> ConnectRawPipe(const std::string& name);

}  // namespace Biometrics::testing
