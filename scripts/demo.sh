#!/usr/bin/env bash
# The main job: installs what is missing, builds the command-line host with the default preset,
# then lists the units of the demo machine and identifies a finger on it (about 2 s).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
cmake --preset default
cmake --build --preset default --target biometrics_cli --parallel "$(nproc)"

echo
echo "$ biometrics units"
build/default/tools/biometrics units
echo
echo "$ biometrics identify"
build/default/tools/biometrics identify
