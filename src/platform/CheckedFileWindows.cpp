#include "platform/CheckedFile.h"

#include <windows.h>

#include <cerrno>
#include <string>
#include <system_error>

namespace Biometrics {

namespace {

// The same words as on POSIX for the reasons a user meets most.
std::string Reason(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return std::generic_category().message(ENOENT);
    case ERROR_ACCESS_DENIED:
      return std::generic_category().message(EACCES);
    default:
      return std::system_category().message(static_cast<int>(error));
  }
}

HANDLE AsHandle(std::intptr_t handle) {
  // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast,performance-no-int-to-ptr)
  return reinterpret_cast<HANDLE>(handle);
}

// Closes a handle that the constructor obtained but did not keep.
class Handle {
 public:
  explicit Handle(HANDLE handle) : mHandle(handle) {}
  ~Handle() {
    if (mHandle != INVALID_HANDLE_VALUE) {
      ::CloseHandle(mHandle);
    }
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  Handle(Handle&&) = delete;
  Handle& operator=(Handle&&) = delete;
  [[nodiscard]] HANDLE get() const { return mHandle; }
  HANDLE release() {
    HANDLE kept = mHandle;
    mHandle = INVALID_HANDLE_VALUE;
    return kept;
  }

 private:
  HANDLE mHandle;
};

}  // namespace

CheckedFile::CheckedFile(const std::filesystem::path& file, std::uintmax_t largestBytes)
    : mName(file), mLargest(largestBytes) {
  // Without FILE_SHARE_DELETE nobody can delete, rename or replace the file while it is open, so
  // its name keeps naming what was checked. Backup semantics let a directory open, to be refused
  // as one.
  Handle opened(::CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (opened.get() == INVALID_HANDLE_VALUE) {
    const DWORD error = ::GetLastError();
    throw CheckedFileError(error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND
                               ? CheckedFileError::Kind::Missing
                               : CheckedFileError::Kind::CannotOpen,
                           Reason(error));
  }
  BY_HANDLE_FILE_INFORMATION information{};
  if (::GetFileType(opened.get()) != FILE_TYPE_DISK ||
      ::GetFileInformationByHandle(opened.get(), &information) == FALSE ||
      (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    throw CheckedFileError(CheckedFileError::Kind::NotRegular, "");
  }
  const std::uintmax_t size =
      (std::uintmax_t{information.nFileSizeHigh} << 32U) | information.nFileSizeLow;
  if (size > mLargest) {
    throw CheckedFileError(CheckedFileError::Kind::TooLarge, "");
  }
  // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast)
  mHandle = reinterpret_cast<std::intptr_t>(opened.release());
}

CheckedFile::~CheckedFile() { ::CloseHandle(AsHandle(mHandle)); }

// Not const: each read moves the open file's position.
// NOLINTNEXTLINE(readability-make-member-function-const)
std::string CheckedFile::Read() {
  std::string text;
  std::string chunk(std::size_t{64} << 10U, '\0');
  for (;;) {
    DWORD got = 0;
    if (::ReadFile(AsHandle(mHandle), chunk.data(), static_cast<DWORD>(chunk.size()), &got,
                   nullptr) == FALSE) {
      throw CheckedFileError(CheckedFileError::Kind::CannotRead, Reason(::GetLastError()));
    }
    if (got == 0) {
      return text;
    }
    text.append(chunk.data(), got);
    // The file may grow while it is read: the limit holds for what is read.
    if (text.size() > mLargest) {
      throw CheckedFileError(CheckedFileError::Kind::TooLarge, "");
    }
  }
}

std::string CheckedFile::SameFileName() const { return mName.string(); }

}  // namespace Biometrics
