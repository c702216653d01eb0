# The steps the GUI tests share; sourced by them, never run. Sourcing it re-runs the calling test
# under scripts/with-session unless a session is already arranged, then gives the test a work
# folder removed on exit (with the processes in `pid` and `server` killed), and these helpers.
#     source "$(dirname "$0")/lib.sh" "$@"

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
if [[ -z "${VANTREL_IN_SESSION:-}" ]]; then
  unset DISPLAY
  exec "$here/../../scripts/with-session" "$0" "$@"
fi

work=$(mktemp -d)
log= pid= server=
cleanup() {
  [[ -n "$pid" ]] && kill -KILL "$pid" 2>/dev/null || true
  [[ -n "$server" ]] && kill "$server" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*"
  if [[ -n "$log" ]]; then
    echo "---- log ----"
    cat "$log" || true
  fi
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
gone() { ! kill -0 "$pid" 2>/dev/null; }
count() { grep -c -- "$1" "$log" || true; }

# Under AddressSanitizer: leaks of system libraries' own caches are not ours to report.
export LSAN_OPTIONS="suppressions=$here/lsan.supp:print_suppressions=0${LSAN_OPTIONS:+:$LSAN_OPTIONS}"

# Starts PROGRAM in the background with its output in LOG; its process id in `pid`.
launch() {
  log=$2
  "$1" >"$log" 2>&1 &
  pid=$!
}

# SIGTERM, then the process must be gone within 10 s with exit status 0.
stop_cleanly() {
  kill -TERM "$pid"
  wait_until 10 gone || fail "still running 10 s after SIGTERM"
  local status=0
  wait "$pid" || status=$?
  pid=
  ((status == 0)) || fail "exit status $status after SIGTERM"
}
