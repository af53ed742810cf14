#!/usr/bin/env bash
# Installs the Debian packages that are missing: `cli` only what building the command-line host
# needs, `all` (the default) also what the tests, benchmarks, lint, fuzzing and the man page need;
# with any further packages named as arguments (the Wine job adds its cross-compiler and Wine).
# Usage: scripts/install-deps.sh [cli|all] [PACKAGE...]
set -euo pipefail
set_name=all
case "${1:-}" in
  cli | all)
    set_name="$1"
    shift
    ;;
esac

cli_packages=(
  build-essential cmake ninja-build
  liblog4cxx-dev nlohmann-json3-dev libcli11-dev
  pkg-config libsdbus-c++-dev libsystemd-dev
)
test_packages=(
  systemd
  libgtest-dev libgmock-dev libbenchmark-dev
  clang clang-format clang-tidy libclang-rt-dev
  help2man doxygen
  fprintd dbus-daemon python3-dbusmock libglib2.0-bin libsystemd-dev
)

packages=("${cli_packages[@]}")
[ "$set_name" = all ] && packages+=("${test_packages[@]}")
packages+=("$@")

missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
echo "Installing: ${missing[*]}"
"${sudo[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
