#!/usr/bin/env bash
# GUI tooltip test: a page of the real shell holds one titled button and counts the pointer
# motions it receives. With the pointer resting on the button and its tooltip up, the page gets
# no motion at all: the shell leaves a resting pointer alone. When the page then changes the
# title, the tooltip follows it (a far longer title, a far wider tooltip) without the pointer
# moving, after one refresh.
#     tooltip.sh <path to vantrel_tooltip_e2e>
set -euo pipefail
exe=$(realpath "$1")
source "$(dirname "$0")/lib.sh" "$@"

export HOME="$work/home" NO_COLOR=1 NO_AT_BRIDGE=1
export VANTREL_LOG="info,nevlo_rivivud_lib=debug"
mkdir -p "$HOME"
mkfifo "$work/commands"
"$exe" <"$work/commands" >"$work/tooltip.log" 2>&1 &
pid=$!
log="$work/tooltip.log"
exec 3>"$work/commands"

# The width of the tooltip shown now; 0 when none is up.
tooltip_width() {
  local id
  for id in $(xdotool search --onlyvisible --class . 2>/dev/null); do
    if xprop -id "$id" _NET_WM_WINDOW_TYPE 2>/dev/null | grep -q _NET_WM_WINDOW_TYPE_TOOLTIP; then
      xdotool getwindowgeometry --shell "$id" | sed -n 's/^WIDTH=//p'
      return
    fi
  done
  echo 0
}
tooltip_wider_than() { (($(tooltip_width) > $1)); }
# Asks the page how many motions it has received; waits for the answer.
motions() {
  local before
  before=$(count " motions$")
  echo count >&3
  wait_until 10 eval '(($(count " motions$") > before))' || fail "the page did not answer"
  grep " motions$" "$log" | tail -n1 | awk '{ print $3 }'
}

wait_until 60 logged "tooltip test: ready" || fail "the page was not set up"
window=$(xdotool search --sync --onlyvisible --name '^tooltip test$' | head -n1)
# Onto the button in small steps, as a hand moves, then rest.
for x in 192 194 196 198 200; do
  xdotool mousemove --window "$window" "$x" 100
  sleep 0.05
done
wait_until 10 tooltip_wider_than 0 || fail "no tooltip over the button"
short=$(tooltip_width)

refreshes=$(count "tooltip refreshed")
first=$(motions)
sleep 3
resting=$(($(motions) - first))
((resting <= 1)) || fail "the page got $resting motions while the pointer rested"
(($(count "tooltip refreshed") == refreshes)) || fail "the tooltip was refreshed with no change"

echo retitle >&3
wait_until 10 logged "tooltip test: retitled" || fail "the page did not change the title"
wait_until 10 tooltip_wider_than $((short * 2)) ||
  fail "the tooltip did not follow the new title ($(tooltip_width) px wide, was $short)"
(($(count "tooltip refreshed") > refreshes)) || fail "no refresh logged for the new title"

stop_cleanly
echo "gui tooltip: PASS ($resting motions at rest, tooltip $short -> $(tooltip_width) px)"
