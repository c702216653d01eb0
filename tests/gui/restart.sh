#!/usr/bin/env bash
# GUI restart test: a test build of the program (SIGUSR1 sends `restart_app` through the command
# dispatcher) beside the sidecar stand-in. After the restart the same process runs the program
# again with its arguments, exactly one sidecar runs (a new one: the old one was stopped and
# reaped), no child of the program is left a zombie, the command never answered, and SIGTERM
# still ends the program cleanly.
#     restart.sh TEST_PROGRAM SIDECAR
set -euo pipefail
source "$(dirname "$0")/lib.sh" "$@"
test_program=$(realpath "$1") sidecar=$(realpath "$2")
log="$work/vantrel.log"


# "PID STATE COMM" for each child of the program (ps reads them from /proc/PID/stat).
children() { ps -o pid=,stat=,comm= --ppid "$pid" || true; }
# The pids of the program's sidecars that are not zombies.
running_sidecars() { children | awk '$3 == "nevlo-sidecar" && $2 !~ /^Z/ { print $1 }'; }
zombies() { children | awk '$2 ~ /^Z/'; }
one_sidecar() { [[ "$(running_sidecars | wc -l)" == 1 ]]; }
new_sidecar() { one_sidecar && [[ "$(running_sidecars)" != "$first_sidecar" ]]; }
no_zombie() { [[ -z "$(zombies)" ]]; }
# Every process started from the bundle's sidecar, wherever it hangs: none may be orphaned.
bundle_sidecars() {
  local exe
  for exe in /proc/[0-9]*/exe; do
    [[ "$(readlink "$exe" 2>/dev/null)" == "$work/app/nevlo-sidecar" ]] && echo "${exe//[^0-9]/}"
  done
  return 0
}

export HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" NO_COLOR=1 NO_AT_BRIDGE=1
export VANTREL_LOG="info,nevlo_rivivud_lib=debug"
# The start-up update check goes to a closed loopback port, never to the hosted server.
export VANTREL_UPDATE_ENDPOINT="https://127.0.0.1:9/updates/latest.json"
mkdir -p "$HOME" "$work/app"
cp "$test_program" "$work/app/vantrel"
cp "$sidecar" "$work/app/nevlo-sidecar"
"$work/app/vantrel" --first-argument "second argument" >"$log" 2>&1 &
pid=$!

wait_until 30 logged "restart trigger armed" || fail "the program did not finish its setup"
arguments=$(tr '\0' '\n' <"/proc/$pid/cmdline")
wait_until 30 logged "page loaded label=settings" || fail "the settings page did not load"
wait_until 30 one_sidecar || fail "no sidecar runs before the restart"
first_sidecar=$(running_sidecars)

kill -USR1 "$pid"
wait_until 30 eval '(( $(count "restart trigger armed") == 2 ))' || fail "the program did not start again"
wait_until 30 eval '(( $(count "page loaded label=settings") == 2 ))' ||
  fail "the settings page did not load again"
wait_until 30 new_sidecar || fail "no new sidecar runs after the restart"
wait_until 30 no_zombie || fail "zombies left: $(zombies)"

kill -0 "$pid" 2>/dev/null || fail "the program is not running"
[[ "$(readlink "/proc/$pid/exe")" == "$work/app/vantrel" ]] ||
  fail "the process runs $(readlink "/proc/$pid/exe")"
[[ "$(tr '\0' '\n' <"/proc/$pid/cmdline")" == "$arguments" ]] || fail "the arguments changed"
[[ ! -e "/proc/$first_sidecar" ]] || fail "the first sidecar $first_sidecar is still there"
[[ "$(bundle_sidecars)" == "$(running_sidecars)" ]] ||
  fail "sidecars of the bundle: $(bundle_sidecars | tr '\n' ' ')"
(($(count "restarting to pick up a permission change") == 1)) || fail "the restart was not logged once"
if logged "restart_app answered"; then fail "restart_app answered"; fi
if logged "relaunch failed"; then fail "the relaunch failed"; fi
if grep -E ' ERROR ' "$log"; then fail "errors were logged"; fi

stop_cleanly
wait_until 10 eval '[[ -z "$(bundle_sidecars)" ]]' || fail "a sidecar outlived the program"

echo "gui restart: 1 passed, 0 failed"
