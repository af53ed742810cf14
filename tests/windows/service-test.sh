#!/usr/bin/env bash
# Part of the Wine job (scripts/wine-test.sh, whose prefix, server and build it uses): the service
# in Wine's service manager, on the real backend over the stand-in framework. Installs it, starts
# it, lists units and identifies through the named pipe (the same output and exit code as the
# Linux build in-process on the same scenario), stops it during a pending identification, which
# the stop cancels, stops it within its bound when the framework's cancel fails, serves a
# scenario only when installed with one, and uninstalls it. It leaves no service behind in the
# prefix, whatever fails.
set -euo pipefail
cli_dir=$1 system32=$2 linux_cli=$3 scenarios=$4
shared_scenarios="$(cd "$scenarios/../../scenarios" && pwd)"
cli="$cli_dir/biometrics.exe"
log="$WINEPREFIX/drive_c/ProgramData/Biometrics/biometrics-service.log"
pipe='\\.\pipe\biometrics'
service_key='HKLM\System\CurrentControlSet\Services\Biometrics'
system_environment='HKLM\System\CurrentControlSet\Control\Session Manager\Environment'
# The stop's documented bound is 5 s; the service manager's answer comes at the next poll, a
# second apart, and CI runs on two loaded cores.
stop_limit=12

# The service manager starts the service with none of this job's environment: neither WINEPATH
# for the toolchain's runtime DLLs, which therefore go beside the program, nor the stand-in's
# scenario variable, which therefore goes beside the stand-in.
IFS=';' read -r -a runtime_dirs <<<"$WINEPATH"
for dll in libstdc++-6.dll libgcc_s_seh-1.dll libwinpthread-1.dll; do
  for dir in "${runtime_dirs[@]}"; do
    if [ -f "$dir/$dll" ]; then cp "$dir/$dll" "$cli_dir/"; break; fi
  done
done

state() { wine "$cli" service status 2>/dev/null | tr -d '\r' || true; }
installed() { wine reg query "$service_key" >/dev/null 2>&1; }

# Ends every process of the prefix, its service manager included, and starts its persistent
# server and its first program again, as the job did.
restart_prefix() {
  wineserver -k >/dev/null 2>&1 || true
  wineserver -w >/dev/null 2>&1 || true
  wineserver -p </dev/null >/dev/null 2>&1
  wine cmd /c exit </dev/null >/dev/null 2>&1
}

# However the test ends, and before it begins in a prefix that a failed run left: uninstall; if
# that fails, end the prefix's service processes and delete the registration directly.
remove_service() {
  wine "$cli" service uninstall >/dev/null 2>&1 || true
  if installed; then
    echo "service: uninstall left the service; ending its process and deleting it" >&2
    wine taskkill /f /im biometrics.exe >/dev/null 2>&1 || true
    wine sc delete Biometrics >/dev/null 2>&1 || true
  fi
  if installed; then
    # The service manager itself goes, with every process of the prefix.
    restart_prefix
    wine reg delete "$service_key" /f >/dev/null 2>&1 || true
    wine sc delete Biometrics >/dev/null 2>&1 || true
  fi
  if installed; then
    echo "service: the service Biometrics could not be removed from $WINEPREFIX" >&2
  fi
}
forget_environment() {
  for variable in BIOMETRICS_SCENARIO BIOMETRICS_DEMO; do
    wine reg delete "$system_environment" /v "$variable" /f >/dev/null 2>&1 || true
  done
}
cleanup() {
  forget_environment
  remove_service
  rm -f "$system32/winbio-scenario.json"
}
trap cleanup EXIT
remove_service

fail() {
  echo "service: $*" >&2
  [ -f "$log" ] && sed 's/^/  service log: /' "$log" >&2
  exit 1
}

# A control command. Wine 8's loader on glibc 2.36 now and then fails an assertion in ld.so as a
# process exits, after the program has done its work: that exit status is not the program's, and
# the checks that follow each command look at the service's state instead.
control() {
  local errors
  errors=$(mktemp)
  if ! wine "$cli" "$@" >/dev/null 2>"$errors"; then
    if ! grep -q '^Inconsistency detected by ld.so' "$errors"; then
      cat "$errors" >&2
      rm -f "$errors"
      return 1
    fi
    echo "service: ($* ended in Wine's loader assertion at exit; going by the state)" >&2
  fi
  rm -f "$errors"
}

# Waits for a line in the service's log, for at most 10 s.
await_log() {
  local deadline=$((SECONDS + 10))
  until grep -q "$1" "$log" 2>/dev/null; do
    [ "$SECONDS" -lt "$deadline" ] || fail "the service's log has no line '$1' after 10 s"
    sleep 0.1
  done
}

# The same command in-process on Linux and through the Windows service: stdout and exit code.
same_as_linux() {
  local scenario=$1
  shift
  local wine_status=0 linux_status=0 on_wine on_linux
  on_wine=$(wine "$cli" --connect "$pipe" "$@" | tr -d '\r') || wine_status=$?
  on_linux=$("$linux_cli" --scenario "$scenario" "$@") || linux_status=$?
  if [ "$on_wine" != "$on_linux" ] || [ "$wine_status" -ne "$linux_status" ]; then
    fail "biometrics --connect $* printed (exit $wine_status):
$on_wine
in-process on Linux on $scenario (exit $linux_status):
$on_linux"
  fi
}

# Installs the service (with the options given) over the stand-in's scenario $1, and starts it.
# Wine gives its one user every right on every file, so the install's check of who may write the
# program is a warning here.
serve() {
  local scenario=$1
  shift
  cp "$scenario" "$system32/winbio-scenario.json"
  rm -f "$log"*
  control service install --allow-writable-files "$@" || fail "install failed"
  control service start || fail "start failed"
  state | grep -q '^running (pid [0-9]*)' || fail "status is not running: $(state)"
}

# Only the service manager runs the service itself.
dispatch_status=0
said=$(wine "$cli" service 2>&1 >/dev/null | tr -d '\r') || dispatch_status=$?
expected="biometrics: service: only the service manager runs the service; 'biometrics service \
install' and 'biometrics service start' do that"
if [ "$dispatch_status" -ne 2 ] || [ "$said" != "$expected" ]; then
  fail "biometrics service outside the service manager exited $dispatch_status: $said"
fi

# Under Wine every file is its one user's to write, and the install refuses it as it would a
# program folder that users may write on Windows.
refused_status=0
said=$(wine "$cli" service install 2>&1 >/dev/null | tr -d '\r') || refused_status=$?
if [ "$refused_status" -ne 1 ] || ! grep -q '^biometrics: service install: the program .*\\biometrics.exe may be written by S-1-5-21-[0-9-]*, not only by SYSTEM and Administrators: whoever may write it can run code as LocalSystem; keep it in a folder only SYSTEM and Administrators may write, such as one under Program Files (docs/windows.md)$' <<<"$said"; then
  fail "install into a folder its user may write exited $refused_status: $said"
fi
installed && fail "the refused install left a service registered"

serve "$scenarios/touch-finger.json"
# As registered: automatic start, LocalSystem, a description, the program by its full name.
config=$(wine reg query "$service_key" 2>/dev/null | tr -d '\r')
for expected in 'Start    REG_DWORD    0x2' 'ObjectName    REG_SZ    LocalSystem' \
  'Description    REG_SZ    Lists the fingerprint units' '\tools\biometrics.exe" service'; do
  grep -qF "$expected" <<<"$config" || fail "the service's registration lacks '$expected':
$config"
done
grep -q ' INFO  .*BiometricsService: service running on \\\\.\\pipe\\biometrics, on the Windows Biometric Framework$' "$log" ||
  fail "the service's log does not say it serves the framework"
same_as_linux "$scenarios/touch-finger.json" units --json
same_as_linux "$scenarios/touch-finger.json" identify
control service stop || fail "stop failed"
[ "$(state)" = stopped ] || fail "status after stop: $(state)"
grep -q 'BiometricsService: .* identified: F_SUCCESS$' "$log" ||
  fail "the service's log lacks the identification"
# The default log is at INFO: the library's debug lines stay out.
! grep -q ' DEBUG ' "$log" || fail "the default log holds DEBUG lines"
control service uninstall || fail "uninstall failed"

# A stop while a client's identification waits for a touch that never comes.
serve "$scenarios/never-touched.json"
client_status=0
wine "$cli" --connect "$pipe" identify >/dev/null 2>&1 &
client=$!
await_log 'BiometricsService: .* identifies$'
control service stop || fail "stop during an identification failed"
[ "$(state)" = stopped ] || fail "status after a stop during an identification: $(state)"
wait "$client" || client_status=$?
grep -q 'BiometricsService: .* identified: F_CANCELED$' "$log" ||
  fail "the stop did not cancel the pending identification"
grep -q 'BiometricsService: service stopped$' "$log" || fail "the service did not stop cleanly"
[ "$client_status" -ne 0 ] || fail "the client's identify succeeded though the service stopped"

# A client of a service that does not serve is told what to do.
told() {
  local expected="biometrics: connect $pipe: $1" said
  said=$(wine "$cli" --connect "$pipe" units 2>&1 >/dev/null | grep -v '^Inconsistency detected by ld.so' |
    tr -d '\r') || true
  [ "$said" = "$expected" ] || fail "a client of the service said: $said
expected: $expected"
}
told "the biometrics service is not running (start it: biometrics service start)"
control service uninstall || fail "uninstall failed"
[ -z "$(state)" ] || fail "status after uninstall: $(state)"
told "the biometrics service is not installed (install it from an elevated prompt: biometrics service install)"

# The framework's cancel and close fail and its identify never returns; the service's
# environment names a scenario, which it must not serve. The stop still ends the process within
# its bound, reports a stop the administrator asked for (no exit code, so no restart), and the
# service starts again.
serve "$shared_scenarios/host-cancel-fails.json"
control service stop || fail "stop failed"
# The machine's environment, which Windows gives every service; Wine's service manager passes on
# its own, read from there when the prefix starts, so the prefix starts again.
for variable in "BIOMETRICS_SCENARIO=$(winepath -w "$scenarios/no-units.json")" BIOMETRICS_DEMO=1; do
  wine reg add "$system_environment" /v "${variable%%=*}" /d "${variable#*=}" /f >/dev/null 2>&1 ||
    fail "cannot give the machine's environment $variable"
done
# The service starts automatically with the prefix, as with Windows; start finds it running.
rm -f "$log"*
restart_prefix
control service start || fail "start with the simulator's switches in the environment failed"
# The service manager keeps them; nothing else of the job should get them.
forget_environment
# The stand-in's one unit, not the scenario's none: the framework is served, and says so.
units=$(wine "$cli" --connect "$pipe" units --json | tr -d '\r' | jq length) || true
[ "$units" = 1 ] || fail "with the simulator's switches in its environment the service listed $units units"
grep -q 'BiometricsService: service running on .*, on the Windows Biometric Framework$' "$log" ||
  fail "with the simulator's switches in its environment the service does not serve the framework"
wine "$cli" --connect "$pipe" identify >/dev/null 2>&1 &
client=$!
await_log 'BiometricsService: .* identifies$'
began=$SECONDS
control service stop || fail "stop of a stuck identification failed"
took=$((SECONDS - began))
[ "$(state)" = stopped ] || fail "status after the stop of a stuck identification: $(state)"
[ "$took" -le "$stop_limit" ] || fail "the stop of a stuck identification took $took s"
# The server's own stop is bounded: it leaves the stuck worker and says so; the service's watch
# (4 s) is the last resort behind it.
grep -q ' WARN  .*BiometricsService: the identification of client [0-9]* did not end within 1500 ms of the stop: left running$' "$log" &&
  grep -q 'BiometricsService: service stopped$' "$log" ||
  fail "the service's log does not say what its stop left"
wait "$client" || true
control service start || fail "start after a stop that left an identification failed"
control service stop || fail "stop failed"
control service uninstall || fail "uninstall failed"

# A scenario given at install: the service serves it, and says so in its log and its status.
serve "$scenarios/touch-finger.json" --scenario "$scenarios/three-units.json"
same_as_linux "$scenarios/three-units.json" units --json
state | grep -qF "; simulated machine: $(winepath -w "$scenarios/three-units.json")" ||
  fail "status does not name the scenario: $(state)"
grep -q ' WARN  .*BiometricsService: service running on .*, on the simulated machine of the scenario .*three-units.json given at install: it identifies no real finger$' "$log" ||
  fail "the service's log does not say it serves a scenario"
control service uninstall || fail "uninstall failed"
echo "service: all passed"
