#!/usr/bin/env bash
# Installs a build tree one component at a time to temporary prefixes and checks what each holds:
# Runtime the shared library, the command-line host (which runs from there), its man page and bash
# completion, and the documents, every relative link of which must lead somewhere; Development the
# headers, the linker's name of the library, the CMake and pkg-config files. The documents' links
# are checked in the source tree too. Takes a few seconds.
# Usage: scripts/check-package.sh [build-dir]   (default: build/default, already built)
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build/default}"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
  echo "check-package: $*" >&2
  failures=$((failures + 1))
}

# Every relative Markdown link outside code blocks, in every .md file under the given folders,
# names a file or folder that exists.
check_links() {
  local file target
  while IFS= read -r -d '' file; do
    while IFS= read -r target; do
      target="${target%%#*}"
      case "$target" in "" | http://* | https://* | mailto:*) continue ;; esac
      [ -e "$(dirname "$file")/$target" ] || fail "$file: the link to $target leads nowhere"
    done < <(awk '/^```/ { code = !code; next } !code' "$file" |
      grep -oE '\]\([^) ]+\)' | sed -E 's/^\]\((.*)\)$/\1/')
  done < <(find "$@" -name '*.md' -print0)
}

# Each given path (a glob, relative to the prefix) matches something, or with "!" nothing.
expect() {
  local prefix="$1" pattern
  shift
  for pattern in "$@"; do
    if [ "${pattern:0:1}" = "!" ]; then
      compgen -G "$prefix/${pattern:1}" >/dev/null && fail "$prefix: unexpected ${pattern:1}"
    else
      compgen -G "$prefix/$pattern" >/dev/null || fail "$prefix: missing $pattern"
    fi
  done
  return 0
}

echo "== Runtime"
runtime="$work/runtime"
cmake --install "$build" --prefix "$runtime" --component Runtime >/dev/null
docs="$runtime/share/doc/Biometrics"
expect "$runtime" "bin/biometrics" "lib*/libbiometrics.so.*" "!lib*/libbiometrics.so" \
  "share/bash-completion/completions/biometrics" "!include" "!lib*/cmake" "!lib*/pkgconfig"
expect "$runtime" "lib/systemd/system/biometrics.service" "lib/systemd/system/biometrics.socket" \
  "lib/sysusers.d/biometrics.conf" "lib/tmpfiles.d/biometrics.conf"
expect "$docs" README.md LICENSE docs/architecture.md docs/cli.md docs/package.md \
  docs/performance.md docs/scenarios.md examples/host/main.cpp tests/scenarios/full-example.json \
  api/index.html
if command -v help2man >/dev/null; then
  expect "$runtime" "share/man/man1/biometrics.1"
  grep -q '^\.TH BIOMETRICS "1"' "$runtime/share/man/man1/biometrics.1" ||
    fail "the man page has no title line"
fi
"$runtime/bin/biometrics" --version | grep -qx "biometrics (Biometrics) [0-9.]*" ||
  fail "the installed host does not run"
# shellcheck disable=SC2016 # expanded by the inner shell
bash -c 'source "$1"; COMP_WORDS=(biometrics iden); COMP_CWORD=1; _biometrics;
  [ "${COMPREPLY[*]}" = identify ]' _ "$runtime/share/bash-completion/completions/biometrics" ||
  fail "the bash completion does not complete a command"
check_links "$docs"

echo "== Development"
development="$work/development"
cmake --install "$build" --prefix "$development" --component Development >/dev/null
expect "$development" "include/biometrics/Biometrics.h" "include/biometrics/Version.h" \
  "include/biometrics/Export.h" "include/biometrics/sim/Machine.h" "lib*/libbiometrics.so" \
  "lib*/cmake/Biometrics/BiometricsConfig.cmake" "lib*/pkgconfig/biometrics.pc" \
  "share/doc/Biometrics/LICENSE" "!bin" "!lib/systemd"

echo "== Links in the source tree"
check_links README.md CHANGELOG.md CONTRIBUTING.md SECURITY.md docs examples

if [ "$failures" -gt 0 ]; then
  echo "check-package: $failures problem(s)" >&2
  exit 1
fi
echo "check-package: clean"
