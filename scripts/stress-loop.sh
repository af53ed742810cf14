#!/usr/bin/env bash
# Runs chosen tests again and again on two cores that busy loops keep loaded, as a loaded CI
# machine would, to find the tests that fail by chance. Each run is one ctest of the preset's
# build (build/PRESET, configured when missing, then brought up to date); at the end it says, per
# test, how many of the runs it failed, keeps each failing run's output, and exits 1 if any failed.
#
# Usage: scripts/stress-loop.sh [-n RUNS] [-p PRESETS] [-c CPUS] [-l LOOPS] REGEX
#   -n RUNS     runs of each preset (default 20)
#   -p PRESETS  comma-separated presets (default "default,asan,tsan")
#   -c CPUS     the cores the tests and the load share, as taskset takes them (default "0,1")
#   -l LOOPS    busy loops on those cores beside the tests (default 4)
#   REGEX       the tests, as ctest -R takes it, e.g. 'ServerTest|ServeCommand|ExitTest'
# Example: scripts/stress-loop.sh -n 20 'ServerTest|ServeCommand|ExitTest|Interrupt|CtrlC'
set -euo pipefail
cd "$(dirname "$0")/.."

runs=20
presets="default,asan,tsan"
cpus="0,1"
loops=4
while getopts "n:p:c:l:" option; do
  case "$option" in
    n) runs="$OPTARG" ;;
    p) presets="$OPTARG" ;;
    c) cpus="$OPTARG" ;;
    l) loops="$OPTARG" ;;
    *) sed -n '2,13p' "$0" >&2; exit 2 ;;
  esac
done
shift $((OPTIND - 1))
[ $# -eq 1 ] || { sed -n '2,13p' "$0" >&2; exit 2; }
regex="$1"

load=()
stop_load() {
  for pid in "${load[@]}"; do
    kill "$pid" 2>/dev/null || true
  done
  for pid in "${load[@]}"; do
    wait "$pid" 2>/dev/null || true
  done
  load=()
}
trap stop_load EXIT

results="$(mktemp -d /tmp/stress-loop-XXXXXX)"
failed=0
IFS=',' read -r -a preset_list <<<"$presets"
for preset in "${preset_list[@]}"; do
  if [ ! -f "build/$preset/CMakeCache.txt" ]; then
    cmake --preset "$preset" >/dev/null
  fi
  cmake --build --preset "$preset" --parallel "${JOBS:-4}" >/dev/null
  count="$(ctest --preset "$preset" -N -R "$regex" | sed -n 's/^Total Tests: //p')"
  echo "== $preset: $count tests matching '$regex', $runs runs on cores $cpus beside $loops busy loops"
  [ "${count:-0}" -gt 0 ] || { echo "stress-loop: no test matches '$regex'" >&2; exit 2; }
  for _ in $(seq "$loops"); do
    taskset -c "$cpus" sh -c 'while :; do :; done' &
    load+=("$!")
  done
  for run in $(seq "$runs"); do
    log="$results/$preset-$run.log"
    if taskset -c "$cpus" ctest --preset "$preset" -R "$regex" -j 2 >"$log" 2>&1; then
      rm -f "$log"
    else
      failed=1
      # ctest's closing list of failures, not its list of skipped tests before it.
      awk -v preset="$preset" '/^The following tests FAILED:/ { listed = 1; next }
        listed && $2 == "-" { print preset " " $3 }' "$log" >>"$results/failures"
      echo "   run $run failed: $log"
    fi
  done
  stop_load
done

echo "== failures (preset, test, runs failed of $runs):"
if [ -f "$results/failures" ]; then
  sort "$results/failures" | uniq -c | awk '{print "   " $2 " " $3 " " $1}'
else
  echo "   none"
  rm -rf "$results"
fi
exit "$failed"
