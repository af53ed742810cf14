#!/usr/bin/env bash
# Installs the ASan and the TSan build (build/asan, build/tsan: run scripts/test.sh asan and tsan
# first) to temporary prefixes, builds the example host and the control-surface host against each
# with that build's own sanitizer flags, and runs them as a host runs: the example host on the
# default machine, from BIOMETRICS_SCENARIO and as the demo machine. Any sanitizer report fails.
# Usage: scripts/sanitizer-hosts.sh
set -euo pipefail
cd "$(dirname "$0")/.."
scenario="$PWD/examples/host/quick-touch.json"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"

cached() { sed -n "s/^$2:STRING=//p" "$1/CMakeCache.txt"; }

for sanitizer in asan tsan; do
  build="build/$sanitizer"
  [ -f "$build/CMakeCache.txt" ] || { echo "sanitizer-hosts: no $build; run scripts/test.sh $sanitizer first" >&2; exit 1; }
  prefix="$work/$sanitizer/prefix"
  cmake --install "$build" --prefix "$prefix" >/dev/null
  for host in examples/host tests/package; do
    cmake -S "$host" -B "$work/$sanitizer/$host" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" \
      -DCMAKE_BUILD_TYPE=Debug \
      -DCMAKE_CXX_FLAGS="$(cached "$build" CMAKE_CXX_FLAGS)" \
      -DCMAKE_EXE_LINKER_FLAGS="$(cached "$build" CMAKE_EXE_LINKER_FLAGS)" >/dev/null
    cmake --build "$work/$sanitizer/$host" >/dev/null
  done

  echo "== $sanitizer: example host, default machine from BIOMETRICS_SCENARIO"
  BIOMETRICS_SCENARIO="$scenario" timeout 60 "$work/$sanitizer/examples/host/host"
  echo "== $sanitizer: example host, default machine as the demo machine"
  env -u BIOMETRICS_SCENARIO BIOMETRICS_DEMO=1 timeout 60 "$work/$sanitizer/examples/host/host"
  echo "== $sanitizer: control-surface host"
  BIOMETRICS_DEMO=1 timeout 60 "$work/$sanitizer/tests/package/control-surface-host" "$scenario"
done
