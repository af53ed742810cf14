#!/usr/bin/env bash
# Builds the benchmarks in Release and prints what each public call costs beside its floor, as the
# table in docs/performance.md: medians over the repetitions, with their spread.
# Usage: scripts/bench.sh [repetitions, default 5] [further Google Benchmark flags]
set -euo pipefail
cd "$(dirname "$0")/.."
repetitions="${1:-5}"
shift || true

scripts/install-deps.sh python3
build=build/bench
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBIOMETRICS_BUILD_BENCHMARKS=ON \
  -DBIOMETRICS_BUILD_TESTS=OFF -DBIOMETRICS_BUILD_TOOLS=OFF >/dev/null
cmake --build "$build" --target biometrics_bench --parallel "$(nproc)" >/dev/null

results="$build/results.json"
"$build/bench/biometrics_bench" --benchmark_filter='^(GetFingerPrintUnits|Identify|LevelsUnset)' \
  --benchmark_repetitions="$repetitions" --benchmark_report_aggregates_only=true \
  --benchmark_out="$results" --benchmark_out_format=json "$@" >/dev/null 2>"$build/stderr.txt"

python3 - "$results" <<'EOF'
import json
import sys

with open(sys.argv[1]) as file:
    report = json.load(file)

runs = {}
for run in report["benchmarks"]:
    if run.get("error_occurred"):
        sys.exit("bench: %s: %s" % (run["name"], run["error_message"]))
    if run.get("run_type") == "aggregate":
        runs.setdefault(run["run_name"], {})[run["aggregate_name"]] = run
    else:  # a single repetition is its own median
        runs.setdefault(run["run_name"], {"median": run})


def cell(run_name, counter, digits=2):
    aggregates = runs[run_name]
    median = aggregates["median"][counter]
    spread = aggregates["cv"][counter] * 100 if "cv" in aggregates else 0.0
    return "%.*f ±%.1f%%" % (digits, median, spread)


def discovery(versus):
    return ["GetFingerPrintUnits/%s/units:%d/manual_time" % (versus, n) for n in (1, 16, 256)]


def identify(versus):
    return "Identify/%s/manual_time" % versus


def row(title, cells):
    print("| %s | %s |" % (title, " | ".join(cells + [""] * (3 - len(cells)))))


print("| | 1 unit | 16 units | 256 units |")
print("|---|---|---|---|")
row("discovery / bare calls", [cell(r, "library/bare") for r in discovery("bare")])
row("discovery / floor: bare calls + obliged messages",
    [cell(r, "library/floor") for r in discovery("floor")])
row("discovery: library µs per unit (median)", [cell(r, "library us/unit", 1) for r in discovery("floor")])
row("identification / bare calls", [cell(identify("bare"), "library/bare")])
row("identification / floor: bare calls + obliged logger lookup and messages",
    [cell(identify("floor"), "library/floor")])
row("identification: library µs (median)", [cell(identify("floor"), "library us", 1)])
row("levels unset / set to INFO: discovery of 16 units, identification",
    [cell("LevelsUnset/GetFingerPrintUnits_16_units/manual_time", "unset/set"),
     cell("LevelsUnset/Identify/manual_time", "unset/set")])
context = report["context"]
print()
print("Medians of %s repetitions (± their coefficient of variation); %d CPUs; load average %s."
      % (runs[identify("floor")]["median"].get("repetitions", 1), context["num_cpus"],
         " ".join("%.2f" % load for load in context.get("load_avg", []))))
EOF
