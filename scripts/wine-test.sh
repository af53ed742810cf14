#!/usr/bin/env bash
# The Wine job: cross-builds the library, the command-line host and the tests for 64-bit Windows
# with mingw-w64, then runs them under Wine: first without any biometric framework (winbio.dll
# missing from System32), then with the stand-in framework that answers from scenario files. The
# library and its Windows backend are built by clang for mingw-w64 too (scripts/clang-mingw.sh),
# and every Windows source is compiled against the SDK's declarations (scripts/sdk-check.sh).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh g++-mingw-w64-x86-64-posix wine wine64 jq
cmake --preset mingw
cmake --build --preset mingw --parallel "${JOBS:-$(nproc)}"
# The same sources against what the Windows SDK gives MSVC: its <winbio.h>, its min/max macros.
scripts/sdk-check.sh build/mingw
# The same sources through a second compiler (built, not run).
scripts/clang-mingw.sh

build=build/mingw
export WINEPREFIX="$PWD/$build/wineprefix" WINEDEBUG=-all
export WINEPATH="/usr/lib/gcc/x86_64-w64-mingw32/12-posix;/usr/x86_64-w64-mingw32/lib"
# One server for the whole job (its output would otherwise hold ctest's pipes open), stopped at
# the end however the job ends.
mkdir -p "$WINEPREFIX"
wineserver -p </dev/null >/dev/null 2>&1
trap 'wineserver -k >/dev/null 2>&1 || true' EXIT
# The prefix's first program sets it up and starts its one service manager; `wineboot --init` here
# would start a second, and services created through one are then not found through the other.
wine cmd /c exit </dev/null >/dev/null 2>&1
system32="$WINEPREFIX/drive_c/windows/system32"
rm -f "$system32/winbio.dll"
# The first program of a new prefix pays for its set-up; keep that out of the tests' time limits.
wine "$build/tests/windows/biometrics_windows_tests.exe" --gtest_list_tests >/dev/null

echo "== without a biometric framework"
ctest --preset mingw -L wine-no-framework

echo "== with the stand-in framework"
cp "$build/tests/windows/winbio/winbio.dll" "$system32/"
ctest --preset mingw -LE wine-no-framework

echo "== the command-line host on the real backend, over the stand-in framework"
scenarios="$PWD/tests/windows/scenarios"
cli="$build/tools/biometrics.exe"
units=$(BIOMETRICS_WINBIO_SCENARIO="$scenarios/three-units.json" wine "$cli" units --json | tr -d '\r')
# The same machine on the simulator, through the Linux build of the same program.
[ -x build/default/tools/biometrics ] || { cmake --preset default && cmake --build --preset default --target biometrics_cli; }
expected=$(build/default/tools/biometrics --scenario "$scenarios/three-units.json" units --json)
if [ "$units" != "$expected" ]; then
  printf 'biometrics.exe units --json printed:\n%s\nexpected:\n%s\n' "$units" "$expected" >&2
  exit 1
fi
status=0
BIOMETRICS_WINBIO_SCENARIO="$scenarios/touch-finger.json" wine "$cli" identify || status=$?
if [ "$status" -ne 0 ]; then
  echo "biometrics.exe identify exited $status, expected 0 (F_SUCCESS)" >&2
  exit 1
fi

# An ordinary account is refused the sensor focus, and says so through the host's own log layout.
status=0
errors=$(BIOMETRICS_WINBIO_SCENARIO="$scenarios/ordinary-account.json" wine "$cli" identify 2>&1 \
  >/dev/null | tr -d '\r') || status=$?
line="ERROR IdentifyFinger: Biometrics::KestIdentifyThread WinBioAcquireFocus: Access Denied "
if [ "$status" -ne 7 ] || ! grep -qxF "$line" <<<"$errors"; then
  printf 'biometrics.exe identify as an ordinary account exited %s (expected 7, F_INTERNAL) with:\n%s\n' \
    "$status" "$errors" >&2
  exit 1
fi

echo "== the service in Wine's service manager, over the named pipe"
tests/windows/service-test.sh "$build/tools" "$system32" build/default/tools/biometrics "$scenarios"

echo "== a recording through the real backend, replayed on the simulator"
recorded="$build/recorded-three-units.json"
BIOMETRICS_WINBIO_SCENARIO="$scenarios/record-three-units.json" wine "$cli" record >"$recorded"
# The doctor's first check names the backend, which differs by design: the rest is compared.
without_backend() { if [ "$1" = "doctor --json" ]; then jq -c 'del(.checks[0])'; else cat; fi; }
for command in "units --json" "doctor --json"; do
  # The doctor exits 8 for the unit whose session fails: the same status is expected of both.
  wine_status=0
  linux_status=0
  # shellcheck disable=SC2086 # the command's words are meant to split
  on_wine=$(BIOMETRICS_WINBIO_SCENARIO="$scenarios/record-three-units.json" wine "$cli" $command \
    | tr -d '\r' | without_backend "$command") || wine_status=$?
  # shellcheck disable=SC2086
  on_linux=$(build/default/tools/biometrics --scenario "$recorded" $command \
    | without_backend "$command") || linux_status=$?
  if [ "$on_wine" != "$on_linux" ] || [ "$wine_status" -ne "$linux_status" ]; then
    printf 'biometrics %s on Wine (exit %s):\n%s\non the recording (exit %s):\n%s\n' \
      "$command" "$wine_status" "$on_wine" "$linux_status" "$on_linux" >&2
    exit 1
  fi
done
echo "== --trace around the real backend reads as the simulator's own journal"
# Only what the platform chooses may differ: handles, thread ids, and the SID of Wine's user.
platform_chosen='s/handle:[0-9]+/handle:N/g; s/threadid=[0-9]+/threadid=N/g; s/S-1-5-21(-[0-9]+)+/S-1-5-21-N/g'
for case in "touch-bad_capture.json identify" "enrollments-unknown_id.json units"; do
  read -r scenario command <<<"$case"
  # shellcheck disable=SC2086 # the command is one word
  on_wine=$(BIOMETRICS_WINBIO_SCENARIO="$scenarios/$scenario" wine "$cli" --trace $command \
    2>&1 >/dev/null | tr -d '\r' | sed -E "$platform_chosen") || true
  # shellcheck disable=SC2086
  # The simulator's one line that says so is no platform call.
  on_linux=$(build/default/tools/biometrics --scenario "$scenarios/$scenario" --trace $command \
    2>&1 >/dev/null | grep -v '^biometrics: simulated machine: ' | sed -E "$platform_chosen") || true
  if [ "$on_wine" != "$on_linux" ]; then
    printf -- '--trace %s with %s on Wine:\n%s\non the simulator:\n%s\n' "$command" "$scenario" \
      "$on_wine" "$on_linux" >&2
    exit 1
  fi
done
echo "wine: all passed"
