#!/usr/bin/env bash
# Part of the Wine job (scripts/wine-test.sh, whose prefix, server and build it uses): the service
# in Wine's service manager, on the real backend over the stand-in framework. Installs it, starts
# it, lists units and identifies through the named pipe (the same output and exit code as the
# Linux build in-process on the same scenario), stops it during a pending identification, which
# the stop cancels, and uninstalls it.
set -euo pipefail
cli_dir=$1 system32=$2 linux_cli=$3 scenarios=$4
cli="$cli_dir/biometrics.exe"
log="$cli_dir/biometrics-service.log"
pipe='\\.\pipe\biometrics'

# The service manager starts the service with none of this job's environment: neither WINEPATH
# for the toolchain's runtime DLLs, which therefore go beside the program, nor the stand-in's
# scenario variable, which therefore goes beside the stand-in.
IFS=';' read -r -a runtime_dirs <<<"$WINEPATH"
for dll in libstdc++-6.dll libgcc_s_seh-1.dll libwinpthread-1.dll; do
  for dir in "${runtime_dirs[@]}"; do
    if [ -f "$dir/$dll" ]; then cp "$dir/$dll" "$cli_dir/"; break; fi
  done
done
cleanup() {
  wine "$cli" service uninstall >/dev/null 2>&1 || true
  rm -f "$system32/winbio-scenario.json"
}
trap cleanup EXIT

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
  if ! wine "$cli" service "$@" >/dev/null 2>"$errors"; then
    if ! grep -q '^Inconsistency detected by ld.so' "$errors"; then
      cat "$errors" >&2
      rm -f "$errors"
      return 1
    fi
    echo "service: ($* ended in Wine's loader assertion at exit; going by the state)" >&2
  fi
  rm -f "$errors"
}

state() { wine "$cli" service status 2>/dev/null | tr -d '\r' || true; }

# The same command in-process on Linux and through the Windows service: stdout and exit code.
same_as_linux() {
  local scenario=$1
  shift
  local wine_status=0 linux_status=0 on_wine on_linux
  on_wine=$(wine "$cli" --connect "$pipe" "$@" | tr -d '\r') || wine_status=$?
  on_linux=$("$linux_cli" --scenario "$scenarios/$scenario" "$@") || linux_status=$?
  if [ "$on_wine" != "$on_linux" ] || [ "$wine_status" -ne "$linux_status" ]; then
    fail "biometrics --connect $* printed (exit $wine_status):
$on_wine
in-process on Linux (exit $linux_status):
$on_linux"
  fi
}

serve() {
  cp "$scenarios/$1" "$system32/winbio-scenario.json"
  rm -f "$log"*
  control install || fail "install failed"
  control start || fail "start failed"
  state | grep -q '^running (pid [0-9]*)$' || fail "status is not running: $(state)"
}

# Only the service manager runs the service itself.
dispatch_status=0
said=$(wine "$cli" service 2>&1 >/dev/null | tr -d '\r') || dispatch_status=$?
expected="biometrics: service: only the service manager runs the service; 'biometrics service \
install' and 'biometrics service start' do that"
if [ "$dispatch_status" -ne 2 ] || [ "$said" != "$expected" ]; then
  fail "biometrics service outside the service manager exited $dispatch_status: $said"
fi

serve touch-finger.json
# As registered: automatic start, LocalSystem, a description, the program by its full name.
config=$(wine reg query 'HKLM\System\CurrentControlSet\Services\Biometrics' 2>/dev/null | tr -d '\r')
for expected in 'Start    REG_DWORD    0x2' 'ObjectName    REG_SZ    LocalSystem' \
  'Description    REG_SZ    Lists the fingerprint units' '\tools\biometrics.exe" service'; do
  grep -qF "$expected" <<<"$config" || fail "the service's registration lacks '$expected':
$config"
done
same_as_linux touch-finger.json units --json
same_as_linux touch-finger.json identify
control stop || fail "stop failed"
[ "$(state)" = stopped ] || fail "status after stop: $(state)"
grep -q 'IdentifyFinger: Biometrics::IdentifyFinger::Identify EXIT Return Value 0$' "$log" ||
  fail "the service's log lacks the library's identification"
control uninstall || fail "uninstall failed"

# A stop while a client's identification waits for a touch that never comes.
serve never-touched.json
client_status=0
wine "$cli" --connect "$pipe" identify >/dev/null 2>&1 &
client=$!
for _ in $(seq 100); do
  grep -q 'WinBioIdentify: Session Handle' "$log" 2>/dev/null && break
  sleep 0.1
done
control stop || fail "stop during an identification failed"
[ "$(state)" = stopped ] || fail "status after a stop during an identification: $(state)"
wait "$client" || client_status=$?
grep -q 'Match Canceled: WINBIO_E_CANCELED' "$log" ||
  fail "the stop did not cancel the pending identification"
grep -q 'BiometricsService: service stopped' "$log" || fail "the service did not stop cleanly"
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
control uninstall || fail "uninstall failed"
[ -z "$(state)" ] || fail "status after uninstall: $(state)"
told "the biometrics service is not installed (install it from an elevated prompt: biometrics service install)"
echo "service: all passed"
