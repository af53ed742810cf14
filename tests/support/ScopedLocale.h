// The C library's character locale, set for a test and restored after it. The library never sets
// a locale: its host does, and here the test is the host.
#pragma once

#include <gtest/gtest.h>

#include <clocale>
#include <string>

namespace Biometrics::testing {

// The UTF-8 locale that glibc always provides.
inline constexpr const char* kUtf8Locale = "C.UTF-8";

class ScopedCharacterLocale {
 public:
  explicit ScopedCharacterLocale(const char* name) {
    // Tests run one to a process, and no library thread runs while a locale changes.
    // NOLINTBEGIN(concurrency-mt-unsafe)
    if (const char* previous = std::setlocale(LC_CTYPE, nullptr)) {
      mPrevious = previous;
      mInstalled = std::setlocale(LC_CTYPE, name) != nullptr;
    }
    // NOLINTEND(concurrency-mt-unsafe)
  }
  ~ScopedCharacterLocale() {
    if (mInstalled) {
      std::setlocale(LC_CTYPE, mPrevious.c_str());  // NOLINT(concurrency-mt-unsafe)
    }
  }
  ScopedCharacterLocale(const ScopedCharacterLocale&) = delete;
  ScopedCharacterLocale& operator=(const ScopedCharacterLocale&) = delete;
  ScopedCharacterLocale(ScopedCharacterLocale&&) = delete;
  ScopedCharacterLocale& operator=(ScopedCharacterLocale&&) = delete;

  // False when this machine has no such locale; the previous one then still holds.
  [[nodiscard]] bool Installed() const { return mInstalled; }

 private:
  std::string mPrevious;
  bool mInstalled = false;
};

// A test fixture run under the UTF-8 locale, where characters take several bytes and so a byte
// limit can fall inside one; skipped where the machine has no such locale.
template <typename Fixture>
class InUtf8Locale : public Fixture {
 protected:
  void SetUp() override {
    if (!mLocale.Installed()) {
      GTEST_SKIP() << "this machine has no " << kUtf8Locale << " locale";
    }
    Fixture::SetUp();
  }

 private:
  ScopedCharacterLocale mLocale{kUtf8Locale};
};

}  // namespace Biometrics::testing
