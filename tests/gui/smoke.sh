#!/usr/bin/env bash
# GUI smoke test: the real executable on an X display (a private Xvfb with a compositor and a
# private session bus unless a session is already arranged): both windows exist with their
# titles, the overlay shows and the settings window is hidden, both pages load and answer a
# command through the bridge, and SIGTERM ends the process cleanly with its web processes.
#     smoke.sh <path to vantrel>
set -euo pipefail
exe=$(realpath "$1")
here=$(cd "$(dirname "$0")" && pwd)
if [[ -z "${VANTREL_IN_SESSION:-}" ]]; then
  unset DISPLAY
  exec "$here/../../scripts/with-session" "$0" "$@"
fi

work=$(mktemp -d)
log="$work/vantrel.log"
pid=
cleanup() {
  [[ -n "$pid" ]] && kill -KILL "$pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*"
  echo "---- log ----"
  cat "$log" || true
  exit 1
}

# Polls `check` every 50 ms until it succeeds or `seconds` pass.
wait_until() {
  local seconds=$1
  shift
  local deadline=$((SECONDS + seconds))
  until "$@"; do
    ((SECONDS < deadline)) || return 1
    sleep 0.05
  done
}

logged() { grep -q -- "$1" "$log"; }
window_named() { xdotool search --name "^$1\$" >/dev/null 2>&1; }
visible_window_named() { xdotool search --onlyvisible --name "^$1\$" >/dev/null 2>&1; }
gone() { ! kill -0 "$pid" 2>/dev/null; }

export HOME="$work/home" NO_COLOR=1 NO_AT_BRIDGE=1
# Under AddressSanitizer: leaks of system libraries' own caches are not ours to report.
export LSAN_OPTIONS="suppressions=$here/lsan.supp:print_suppressions=0${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
export VANTREL_LOG="info,nevlo_rivivud_lib=debug,nevlo_rivivud_lib::shell=trace"
# The start-up update check goes to a closed loopback port, never to the hosted server.
export VANTREL_UPDATE_ENDPOINT="https://127.0.0.1:9/updates/latest.json"
mkdir -p "$HOME"
"$exe" >"$log" 2>&1 &
pid=$!

checks=(
  "page loaded label=rivivud"
  "page loaded label=settings"
  "command answered label=rivivud command=get_config ok=true"
  "command answered label=settings command=list_languages ok=true"
)
for line in "${checks[@]}"; do
  wait_until 20 logged "$line" || fail "not logged: $line"
done
wait_until 5 window_named "Vantrel" || fail "no window titled Vantrel"
wait_until 5 visible_window_named "Vantrel" || fail "the overlay is not shown"
window_named "Vantrel Settings" || fail "no window titled Vantrel Settings"
if visible_window_named "Vantrel Settings"; then fail "the settings window is shown at start"; fi
if grep -E ' ERROR ' "$log"; then fail "errors were logged"; fi

children=$(pgrep -P "$pid" || true)
kill -TERM "$pid"
wait_until 10 gone || fail "still running 10 s after SIGTERM"
status=0
wait "$pid" || status=$?
pid=
((status == 0)) || fail "exit status $status after SIGTERM"
for child in $children; do
  wait_until 5 eval "! kill -0 $child 2>/dev/null" || fail "web process $child outlived the app"
done
if grep -q "exit: ending the meeting timed out" "$log"; then fail "exit work timed out"; fi

echo "gui smoke: 1 passed, 0 failed"
