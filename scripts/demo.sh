#!/usr/bin/env bash
# The main job: installs only what the command-line host needs, builds it (in build/demo, without
# the tests and benchmarks, which must then not be needed), then lists the units of the demo
# machine and identifies a finger on it (about 2 s). The demo machine is asked for (--demo): it
# needs nothing of the machine's own, fprintd included. JOBS sets the build's parallel jobs (default:
# the machine's cores).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh cli
# The two find_package switches are there to prove that nothing looks for GTest or benchmark in
# this build; as nothing does, CMake would warn that they are unused.
cmake -S . -B build/demo -G Ninja --no-warn-unused-cli -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DBIOMETRICS_BUILD_TESTS=OFF -DBIOMETRICS_BUILD_BENCHMARKS=OFF \
  -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON
cmake --build build/demo --target biometrics_cli --parallel "${JOBS:-$(nproc)}"

echo
echo "$ biometrics --demo units"
build/demo/tools/biometrics --demo units
echo
echo "$ biometrics --demo identify"
build/demo/tools/biometrics --demo identify
