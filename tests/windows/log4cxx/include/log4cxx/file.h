// Test-only stand-in for log4cxx (see tests/windows/README.md): never installed, never shipped.
#pragma once

#include <log4cxx/helpers/pool.h>
#include <log4cxx/logstring.h>

#include <string>

namespace log4cxx {

// A file name, kept as UTF-8.
class File {
 public:
  File() = default;
  File(std::string path);          // NOLINT(google-explicit-constructor): as log4cxx's
  File(const char* path);          // NOLINT(google-explicit-constructor)
  File(const std::wstring& path);  // NOLINT(google-explicit-constructor)
  File(const wchar_t* path);       // NOLINT(google-explicit-constructor)

  [[nodiscard]] const LogString& getPath() const { return mPath; }
  [[nodiscard]] LogString getName() const;
  [[nodiscard]] bool exists(helpers::Pool& pool) const;

 private:
  LogString mPath;
};

}  // namespace log4cxx
