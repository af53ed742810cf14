#!/usr/bin/env bash
# Builds the fuzz targets with clang's libFuzzer and runs each for its share of the time: the
# scenario loader, seeded with the shared scenario files, then the unit record built from raw
# schema bytes, seeded with fuzz/seeds/unit-schema. JOBS sets the build's parallel jobs (default:
# the machine's cores). Usage: scripts/fuzz.sh [seconds in all, default 60]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-60}"
share=$(( (seconds + 1) / 2 ))

scripts/install-deps.sh all
cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all" \
  -DBIOMETRICS_BUILD_FUZZERS=ON -DBIOMETRICS_BUILD_TESTS=OFF -DBIOMETRICS_BUILD_TOOLS=OFF
cmake --build build/fuzz --target scenario_fuzzer unit_schema_fuzzer --parallel "${JOBS:-$(nproc)}"

# Usage: fuzz TARGET WHAT SEEDS...; the corpus grows in build/fuzz/TARGET-corpus.
fuzz() {
  local target="$1" what="$2"
  shift 2
  local corpus="build/fuzz/$target-corpus" log="build/fuzz/$target.log"
  mkdir -p "$corpus"
  cp "$@" "$corpus"/
  # libFuzzer reports every new input; keep that in a log and show its end, or more of it on a find.
  if ! "build/fuzz/fuzz/$target" -max_total_time="$share" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="build/fuzz/$target-" "$corpus" 2>"$log"; then
    tail -n 200 "$log"
    echo "fuzz: $what failed; the input is under build/fuzz/ ($target-crash-...)" >&2
    exit 1
  fi
  echo "== $target"
  tail -n 20 "$log"
}

fuzz scenario_fuzzer "the scenario loader" tests/scenarios/*.json
fuzz unit_schema_fuzzer "the unit record" fuzz/seeds/unit-schema/*
