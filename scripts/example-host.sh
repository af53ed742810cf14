#!/usr/bin/env bash
# Installs a build tree to a temporary prefix, then builds the example host against the installed
# package (through CMake and through pkg-config) and runs it on a machine with a quick touch; then
# a host that uses every declaration of the simulated machine's control surface, and one whose
# own Win32-like names and macros come first.
# Usage: scripts/example-host.sh [build-dir]   (default: build/default, already built)
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build/default}"
scenario="$PWD/examples/host/quick-touch.json"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
prefix="$work/prefix"

cmake --install "$build" --prefix "$prefix"

echo "== example host through find_package(Biometrics)"
cmake -S examples/host -B "$work/host" -G Ninja -DCMAKE_PREFIX_PATH="$prefix"
cmake --build "$work/host" --parallel "${JOBS:-$(nproc)}"
BIOMETRICS_SCENARIO="$scenario" "$work/host/host"

echo "== example host through pkg-config"
pcfile="$(find "$prefix" -name biometrics.pc -print -quit)"
libdir="$(PKG_CONFIG_PATH="$(dirname "$pcfile")" pkg-config --variable=libdir biometrics)"
# shellcheck disable=SC2046 # pkg-config's output is a list of flags
c++ -std=c++17 examples/host/main.cpp -o "$work/host-pc" \
  $(PKG_CONFIG_PATH="$(dirname "$pcfile")" pkg-config --cflags --libs biometrics) \
  -Wl,-rpath,"$libdir"
BIOMETRICS_SCENARIO="$scenario" "$work/host-pc"

echo "== a host of the simulated machine's whole control surface"
cmake -S tests/package -B "$work/package" -G Ninja -DCMAKE_PREFIX_PATH="$prefix"
cmake --build "$work/package"
BIOMETRICS_DEMO=1 "$work/package/control-surface-host" "$scenario"

echo "== a host with its own BOOL, DWORD and TRUE/FALSE macros before the installed headers"
"$work/package/clash-host"

echo "== service client through the installed command-line host's service"
cmake -S examples/service-client -B "$work/service-client" -G Ninja -DCMAKE_PREFIX_PATH="$prefix"
cmake --build "$work/service-client" --parallel "${JOBS:-$(nproc)}"
"$prefix/bin/biometrics" --scenario "$scenario" serve --socket "$work/s.sock" &
server=$!
for _ in $(seq 100); do [ -S "$work/s.sock" ] && break; sleep 0.05; done
status=0
"$work/service-client/service-client" "$work/s.sock" || status=$?
kill -TERM "$server"
wait "$server"
[ "$status" -eq 0 ]

echo "== installed command-line host"
"$prefix/bin/biometrics" --scenario "$scenario" identify
