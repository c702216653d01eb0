#!/usr/bin/env bash
# GUI hotkey test: the real executable registers the configured global hotkey through keybinder,
# a synthetic Ctrl+Shift+Space fires one answer, and signed out that answer ends with "not
# signed in" (logged as an ERROR line, which is why this is not part of the smoke test).
#     hotkey.sh <path to vantrel>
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
count() { grep -c -- "$1" "$log" || true; }
gone() { ! kill -0 "$pid" 2>/dev/null; }

export HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" NO_COLOR=1 NO_AT_BRIDGE=1
export LSAN_OPTIONS="suppressions=$here/lsan.supp:print_suppressions=0${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
export VANTREL_LOG="info,nevlo_rivivud_lib=debug"
mkdir -p "$HOME"
"$exe" >"$log" 2>&1 &
pid=$!

wait_until 20 logged "hotkey: registered accelerator=CmdOrCtrl+Shift+Space" ||
  fail "the hotkey was not registered"
wait_until 20 logged "page loaded label=rivivud" || true
xdotool key ctrl+shift+space
wait_until 10 logged "trigger: firing answer trigger=hotkey" || fail "the hotkey fired no answer"
wait_until 10 logged "answer: stream failed error=not signed in tokens=0" ||
  fail "the signed-out answer did not end with \"not signed in\""
# One press, one answer: a second press gives the second line, not a third.
xdotool key ctrl+shift+space
wait_until 10 eval '(( $(count "trigger: firing answer trigger=hotkey") == 2 ))' ||
  fail "the second press fired no answer"
((  $(count "trigger: firing answer trigger=hotkey") == 2 )) || fail "a press fired twice"

kill -TERM "$pid"
wait_until 10 gone || fail "still running 10 s after SIGTERM"
status=0
wait "$pid" || status=$?
pid=
((status == 0)) || fail "exit status $status after SIGTERM"
