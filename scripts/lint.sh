#!/usr/bin/env bash
# Checks formatting of every source, and clang-tidy on the library and the command-line host.
# JOBS sets clang-tidy's parallel jobs (default: the machine's cores).
# Usage: scripts/lint.sh [build dir with compile_commands.json, default build/default]
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build/default}"

git ls-files '*.cpp' '*.h' | xargs clang-format --dry-run -Werror

[ -f "$build/compile_commands.json" ] || { echo "lint: no $build/compile_commands.json; configure first" >&2; exit 1; }
report=$(run-clang-tidy -p "$build" -j "${JOBS:-$(nproc)}" -quiet "$PWD/(src|tools)/" 2>/dev/null | grep -E "(warning|error):" | sort -u || true)
if [ -n "$report" ]; then
  echo "$report"
  exit 1
fi
echo "lint: clean"
