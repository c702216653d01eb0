#!/usr/bin/env bash
# GUI bridge test: a page of the real shell posts malformed messages to the script bridge; each is
# answered with its error and logged at WARN, nothing crashes, and a command sent afterwards is
# still answered (the test program checks the answers and exits 0 when all hold).
#     bridge.sh <path to vantrel_bridge_e2e>
set -euo pipefail
exe=$(realpath "$1")
source "$(dirname "$0")/lib.sh" "$@"

export HOME="$work/home" NO_COLOR=1 NO_AT_BRIDGE=1
export VANTREL_LOG="info,nevlo_rivivud_lib=debug"
mkdir -p "$HOME"
log="$work/bridge.log"
status=0
timeout 90 "$exe" >"$log" 2>&1 || status=$?
((status == 0)) || fail "exit status $status"
logged "cases answered as expected" || fail "no answers reported"
refusals=$(count "WARN nevlo_rivivud_lib::shell::gtk: shell: bridge message refused label=settings")
((refusals == 14)) || fail "$refusals refusals logged, 14 expected"
! logged "bridge message failed" || fail "a message failed"
echo "PASS"
