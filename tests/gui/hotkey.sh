#!/usr/bin/env bash
# GUI hotkey test: the real executable registers the configured global hotkey through keybinder,
# a synthetic Ctrl+Shift+Space fires one answer, and signed out that answer ends with "not
# signed in" (logged as an ERROR line, which is why this is not part of the smoke test).
#     hotkey.sh <path to vantrel>
set -euo pipefail
exe=$(realpath "$1")
source "$(dirname "$0")/lib.sh" "$@"


export HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" NO_COLOR=1 NO_AT_BRIDGE=1
export VANTREL_LOG="info,nevlo_rivivud_lib=debug"
mkdir -p "$HOME"
launch "$exe" "$work/vantrel.log"

wait_until 60 logged "hotkey: registered accelerator=CmdOrCtrl+Shift+Space" ||
  fail "the hotkey was not registered"
wait_until 60 logged "page loaded label=rivivud" || true
xdotool key ctrl+shift+space
wait_until 10 logged "trigger: firing answer trigger=hotkey" || fail "the hotkey fired no answer"
wait_until 10 logged "answer: stream failed error=not signed in tokens=0" ||
  fail "the signed-out answer did not end with \"not signed in\""
# One press, one answer: a second press gives the second line, not a third.
xdotool key ctrl+shift+space
wait_until 10 eval '(( $(count "trigger: firing answer trigger=hotkey") == 2 ))' ||
  fail "the second press fired no answer"
((  $(count "trigger: firing answer trigger=hotkey") == 2 )) || fail "a press fired twice"

stop_cleanly
