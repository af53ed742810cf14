// A checked file holds its limit for what is read, not only for the size it had when opened.
#include "platform/CheckedFile.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <system_error>

namespace Biometrics::testing {
namespace {

class TemporaryFile {
 public:
  explicit TemporaryFile(const std::string& text)
      : mPath(std::filesystem::temp_directory_path() /
              ("bio-checked-" + std::to_string(std::random_device()()) + ".txt")) {
    std::ofstream(mPath, std::ios::binary) << text;
  }
  ~TemporaryFile() {
    std::error_code ignored;
    std::filesystem::remove(mPath, ignored);
  }
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  TemporaryFile(TemporaryFile&&) = delete;
  TemporaryFile& operator=(TemporaryFile&&) = delete;

  void Append(const std::string& text) const {
    std::ofstream(mPath, std::ios::binary | std::ios::app) << text;
  }
  [[nodiscard]] const std::filesystem::path& Path() const { return mPath; }

 private:
  std::filesystem::path mPath;
};

TEST(CheckedFileTest, AFileGrownAfterItWasOpenedIsReadWithinTheLimitOrIsTooLarge) {
  constexpr std::size_t kLimit = 100000;  // more than one read's worth
  struct Row {
    const char* name;
    std::size_t grownBy;
    bool tooLarge;
  };
  const Row rows[] = {
      {"grown to the limit", kLimit - 10, false},
      {"grown one byte past it", kLimit - 9, true},
      {"grown far past it", 4 * kLimit, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const TemporaryFile file(std::string(10, 'a'));
    CheckedFile opened(file.Path(), kLimit);
    file.Append(std::string(row.grownBy, 'b'));
    std::optional<CheckedFileError::Kind> kind;
    std::string text;
    try {
      text = opened.Read();
    } catch (const CheckedFileError& error) {
      kind = error.kind();
    }
    if (row.tooLarge) {
      EXPECT_EQ(kind, std::optional<CheckedFileError::Kind>(CheckedFileError::Kind::TooLarge));
    } else {
      EXPECT_EQ(kind, std::nullopt);
      EXPECT_EQ(text, std::string(10, 'a') + std::string(row.grownBy, 'b'));
    }
  }
}

}  // namespace
}  // namespace Biometrics::testing
