// Which of the library's public operations the calling thread is inside, so that the simulated
// machine can count a fault's calls within one operation. The operations mark themselves; the
// simulated machine hands the mark of the thread that creates a thread to the new thread, so an
// identification's worker counts as the identification. Nothing else reads it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Biometrics {

// In the order of sim::Operation, after None.
enum class OperationKind : std::uint8_t { None, Discovery, Identification, Doctor, Record };
inline constexpr std::size_t kOperationKindCount = 5;

[[nodiscard]] OperationKind CurrentOperation() noexcept;

// Marks the calling thread as inside `kind` for the scope's life, unless it is inside an
// operation already: the outermost operation is the one a call is made during.
class OperationScope {
 public:
  explicit OperationScope(OperationKind kind) noexcept;
  ~OperationScope();
  OperationScope(const OperationScope&) = delete;
  OperationScope& operator=(const OperationScope&) = delete;
  OperationScope(OperationScope&&) = delete;
  OperationScope& operator=(OperationScope&&) = delete;

 private:
  OperationKind mPrevious;
};

}  // namespace Biometrics
