#include "platform/LinuxPlatform.h"
#include "platform/fprintd/FprintdPlatform.h"

namespace Biometrics {

Platform& LinuxSystemPlatform() {
  // Never destroyed: a worker still inside fprintd's calls at exit must not meet a dead object.
  // NOLINTNEXTLINE(cppcoreguidelines-owning-memory,cppcoreguidelines-avoid-non-const-global-variables)
  static Platform* const real = new fprintd::FprintdPlatform();
  return *real;
}

}  // namespace Biometrics
