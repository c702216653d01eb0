#!/usr/bin/env bash
# The whole road on the local stand-ins, as `make run` walks it on a virtual display: sign in with
# the demo account, start the sample meeting, transcript, answers, ⚡ twice, end, recap, copy,
# save, import, restart, drag; the logs must show the meeting's milestones in order and no ERROR
# line (scripts/road checks).
#     road.sh <build folder holding vantrel and tools/>
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
VANTREL_RUN_BIN=$(realpath "$1")
export VANTREL_RUN_BIN
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export VANTREL_RUN_OUT="$work"
# The page states have their own test (ui_page).
export VANTREL_RUN_SKIP_PAGES=1
unset DISPLAY
cd "$here/../.."
if ! scripts/with-session scripts/run --inside yes; then
  # Keep what shows the fault.
  mkdir -p build/run/road-failed
  cp "$work"/*.png "$work"/*.log build/run/road-failed/ 2>/dev/null || true
  echo "road.sh: failed; screenshots and logs in build/run/road-failed" >&2
  exit 1
fi
