// A file opened once and checked as opened, so that what was checked is what is read: a name
// checked and opened again may by then be a pipe that was renamed into its place.
#pragma once

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace Biometrics {

class CheckedFileError : public std::runtime_error {
 public:
  enum class Kind {
    Missing,     // no such file
    CannotOpen,  // it exists but would not open
    NotRegular,  // a directory, pipe, device or socket
    TooLarge,
    CannotRead,
  };
  // `reason` is the system's own text for Missing, CannotOpen and CannotRead ("No such file or
  // directory"), empty otherwise.
  CheckedFileError(Kind kind, const std::string& reason)
      : std::runtime_error(reason), mKind(kind) {}
  [[nodiscard]] Kind kind() const { return mKind; }

 private:
  Kind mKind;
};

// Not to be shared between threads.
class CheckedFile {
 public:
  // Opens the file for reading without waiting (a pipe opened for reading waits for a writer) and
  // keeps it open; throws CheckedFileError unless it is a regular file of at most `largestBytes`.
  CheckedFile(const std::filesystem::path& file, std::uintmax_t largestBytes);
  ~CheckedFile();
  CheckedFile(const CheckedFile&) = delete;
  CheckedFile& operator=(const CheckedFile&) = delete;
  CheckedFile(CheckedFile&&) = delete;
  CheckedFile& operator=(CheckedFile&&) = delete;

  // The whole file, read from the open file; throws CheckedFileError with TooLarge when it has
  // grown past the limit since it was opened, and std::bad_alloc when memory runs out.
  [[nodiscard]] std::string Read();

  // A name under which this process opens this same file as long as this object lives: the
  // descriptor's own on Linux; on Windows the file's name, which nobody may delete or replace
  // while the file is held open.
  [[nodiscard]] std::string SameFileName() const;

 private:
  std::filesystem::path mName;
  std::uintmax_t mLargest;
  std::intptr_t mHandle = -1;  // a descriptor, or a HANDLE
};

}  // namespace Biometrics
