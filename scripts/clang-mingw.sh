#!/usr/bin/env bash
# The second Windows compiler: builds the library with its Windows backend, and the Windows build's
# table of the framework's C++ types, with clang targeting mingw-w64, warnings as errors. Nothing
# it builds is run. Called by scripts/wine-test.sh, after the gcc build has installed the packages.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh clang g++-mingw-w64-x86-64-posix
cmake --preset clang-mingw
cmake --build --preset clang-mingw --parallel "${JOBS:-$(nproc)}" --target biometrics \
  tests/windows/CMakeFiles/biometrics_windows_tests.dir/PlatformTypesTest.cpp.obj
echo "clang-mingw: built"
