#!/usr/bin/env bash
# Builds the scenario-loader fuzz target with clang's libFuzzer and runs it for a while, seeded with
# the shared scenario files. JOBS sets the build's parallel jobs (default: the machine's cores).
# Usage: scripts/fuzz.sh [seconds, default 60]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-60}"

scripts/install-deps.sh all
cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all" \
  -DBIOMETRICS_BUILD_FUZZERS=ON -DBIOMETRICS_BUILD_TESTS=OFF -DBIOMETRICS_BUILD_TOOLS=OFF
cmake --build build/fuzz --target scenario_fuzzer --parallel "${JOBS:-$(nproc)}"

corpus=build/fuzz/corpus
mkdir -p "$corpus"
cp tests/scenarios/*.json "$corpus"/
# libFuzzer reports every new input; keep that in a log and show its end, or more of it on a find.
log=build/fuzz/fuzz.log
if ! build/fuzz/fuzz/scenario_fuzzer -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
  -print_final_stats=1 -artifact_prefix=build/fuzz/ "$corpus" 2>"$log"; then
  tail -n 200 "$log"
  echo "fuzz: the scenario loader failed; the input is under build/fuzz/" >&2
  exit 1
fi
tail -n 20 "$log"
