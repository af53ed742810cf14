#include "platform/CheckedFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

namespace Biometrics {

namespace {

std::string Reason(int error) { return std::generic_category().message(error); }

// Closes a descriptor that the constructor obtained but did not keep.
class Descriptor {
 public:
  explicit Descriptor(int descriptor) : mDescriptor(descriptor) {}
  ~Descriptor() {
    if (mDescriptor >= 0) {
      ::close(mDescriptor);
    }
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  Descriptor(Descriptor&&) = delete;
  Descriptor& operator=(Descriptor&&) = delete;
  [[nodiscard]] int get() const { return mDescriptor; }
  int release() {
    const int kept = mDescriptor;
    mDescriptor = -1;
    return kept;
  }

 private:
  int mDescriptor;
};

}  // namespace

CheckedFile::CheckedFile(const std::filesystem::path& file, std::uintmax_t largestBytes)
    : mName(file), mLargest(largestBytes) {
  // O_NONBLOCK: a pipe opens at once instead of waiting for a writer; O_NOCTTY: a terminal never
  // becomes the process's own.
  // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg,hicpp-vararg)
  Descriptor opened(::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (opened.get() < 0) {
    const int error = errno;
    throw CheckedFileError(error == ENOENT || error == ENOTDIR ? CheckedFileError::Kind::Missing
                                                               : CheckedFileError::Kind::CannotOpen,
                           Reason(error));
  }
  struct stat status {};
  if (::fstat(opened.get(), &status) != 0) {
    throw CheckedFileError(CheckedFileError::Kind::CannotRead, Reason(errno));
  }
  if (!S_ISREG(status.st_mode)) {
    throw CheckedFileError(CheckedFileError::Kind::NotRegular, "");
  }
  if (status.st_size < 0 || static_cast<std::uintmax_t>(status.st_size) > mLargest) {
    throw CheckedFileError(CheckedFileError::Kind::TooLarge, "");
  }
  mHandle = opened.release();
}

CheckedFile::~CheckedFile() { ::close(static_cast<int>(mHandle)); }

// Not const: each read moves the open file's position.
// NOLINTNEXTLINE(readability-make-member-function-const)
std::string CheckedFile::Read() {
  std::string text;
  std::string chunk(std::size_t{64} << 10U, '\0');
  for (;;) {
    const ssize_t got = ::read(static_cast<int>(mHandle), chunk.data(), chunk.size());
    if (got < 0) {
      if (errno == EINTR) {
        continue;
      }
      throw CheckedFileError(CheckedFileError::Kind::CannotRead, Reason(errno));
    }
    if (got == 0) {
      return text;
    }
    text.append(chunk.data(), static_cast<std::size_t>(got));
    // The file may grow while it is read: the limit holds for what is read.
    if (text.size() > mLargest) {
      throw CheckedFileError(CheckedFileError::Kind::TooLarge, "");
    }
  }
}

std::string CheckedFile::SameFileName() const { return "/proc/self/fd/" + std::to_string(mHandle); }

}  // namespace Biometrics
