// A file whose name keeps changing between a regular file and a named pipe, for tests of code that
// must check and read the very same open file. POSIX only.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace Biometrics::testing {

// How many times a race test runs the code under test: CI's `ciRuns`, times the number that
// BIOMETRICS_FILE_RACE_SCALE gives for a longer hunt.
inline std::size_t FileRaceRuns(std::size_t ciRuns) {
  // NOLINTNEXTLINE(concurrency-mt-unsafe)
  const char* scale = std::getenv("BIOMETRICS_FILE_RACE_SCALE");
  if (scale == nullptr || *scale == '\0') {
    return ciRuns;
  }
  return std::max<std::size_t>(1, ciRuns * std::strtoull(scale, nullptr, 10));
}

class PipeSwappedIn {
 public:
  // From now until destruction, `target` is replaced again and again, each time by one rename, by
  // a regular file holding `text` or by a named pipe. A reader that the pipe holds is let go at
  // once (it reads an empty file), so that code opening the pipe by mistake does not hang.
  PipeSwappedIn(const std::filesystem::path& folder, const std::string& target,
                const std::string& text)
      : mRegular((folder / "swap-regular").string()),
        mPipe((folder / "swap-pipe").string()),
        mStaged(target + ".staged"),
        mTarget(target) {
    std::ofstream(mRegular, std::ios::binary) << text;
    ::mkfifo(mPipe.c_str(), 0600);
    Stage(mRegular);
    mThread = std::thread([this] { Run(); });
  }
  ~PipeSwappedIn() {
    mDone = true;
    mThread.join();
  }
  PipeSwappedIn(const PipeSwappedIn&) = delete;
  PipeSwappedIn& operator=(const PipeSwappedIn&) = delete;
  PipeSwappedIn(PipeSwappedIn&&) = delete;
  PipeSwappedIn& operator=(PipeSwappedIn&&) = delete;

 private:
  void Stage(const std::string& from) const {
    ::unlink(mStaged.c_str());
    ::link(from.c_str(), mStaged.c_str());
    ::rename(mStaged.c_str(), mTarget.c_str());
  }

  void Run() {
    for (bool pipe = true; !mDone; pipe = !pipe) {
      Stage(pipe ? mPipe : mRegular);
      // Opening the pipe to write succeeds only while someone has it open to read.
      // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg,hicpp-vararg)
      const int writer = ::open(mPipe.c_str(), O_WRONLY | O_NONBLOCK);
      if (writer >= 0) {
        ::close(writer);
      }
    }
  }

  std::string mRegular;
  std::string mPipe;
  std::string mStaged;
  std::string mTarget;
  std::atomic<bool> mDone{false};
  std::thread mThread;
};

}  // namespace Biometrics::testing
