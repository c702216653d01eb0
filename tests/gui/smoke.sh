#!/usr/bin/env bash
# GUI smoke test: the real executable on an X display (a private Xvfb with a compositor and a
# private session bus unless a session is already arranged): both windows exist with their
# titles, the overlay shows and the settings window is hidden, both pages load and answer a
# command through the bridge, and SIGTERM ends the process cleanly with its web processes.
#     smoke.sh <path to vantrel>
set -euo pipefail
exe=$(realpath "$1")
source "$(dirname "$0")/lib.sh" "$@"

window_named() { xdotool search --name "^$1\$" >/dev/null 2>&1; }
visible_window_named() { xdotool search --onlyvisible --name "^$1\$" >/dev/null 2>&1; }

export HOME="$work/home" NO_COLOR=1 NO_AT_BRIDGE=1
export VANTREL_LOG="info,nevlo_rivivud_lib=debug,nevlo_rivivud_lib::shell=trace"
# The start-up update check goes to a closed loopback port, never to the hosted server.
export VANTREL_UPDATE_ENDPOINT="https://127.0.0.1:9/updates/latest.json"
mkdir -p "$HOME"
launch "$exe" "$work/vantrel.log"

checks=(
  "page loaded label=rivivud"
  "page loaded label=settings"
  "command answered label=rivivud command=get_config ok=true"
  "command answered label=settings command=list_languages ok=true"
)
for line in "${checks[@]}"; do
  wait_until 60 logged "$line" || fail "not logged: $line"
done
wait_until 5 window_named "Vantrel" || fail "no window titled Vantrel"
wait_until 5 visible_window_named "Vantrel" || fail "the overlay is not shown"
window_named "Vantrel Settings" || fail "no window titled Vantrel Settings"
if visible_window_named "Vantrel Settings"; then fail "the settings window is shown at start"; fi
if grep -E ' ERROR ' "$log"; then fail "errors were logged"; fi

children=$(pgrep -P "$pid" || true)
stop_cleanly
for child in $children; do
  wait_until 5 eval "! kill -0 $child 2>/dev/null" || fail "web process $child outlived the app"
done
if grep -q "exit: ending the meeting timed out" "$log"; then fail "exit work timed out"; fi

echo "gui smoke: 1 passed, 0 failed"
