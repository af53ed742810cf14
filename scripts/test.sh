#!/usr/bin/env bash
# Installs what is missing, configures, builds and runs every test. JOBS sets the build's
# parallel jobs (default: the machine's cores).
# Usage: scripts/test.sh [default|asan|tsan]
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${1:-default}"

scripts/install-deps.sh all
cmake --preset "$preset"
cmake --build --preset "$preset" --parallel "${JOBS:-$(nproc)}"
ctest --preset "$preset"
