#include "platform/Operation.h"

namespace Biometrics {

namespace {
// NOLINTNEXTLINE(cppcoreguidelines-avoid-non-const-global-variables): one mark per thread
thread_local OperationKind tOperation = OperationKind::None;
}  // namespace

OperationKind CurrentOperation() noexcept { return tOperation; }

OperationScope::OperationScope(OperationKind kind) noexcept : mPrevious(tOperation) {
  if (mPrevious == OperationKind::None) {
    tOperation = kind;
  }
}

OperationScope::~OperationScope() { tOperation = mPrevious; }

}  // namespace Biometrics
