#!/usr/bin/env bash
# GUI quit test: Ctrl+Q in either window ends the real executable the way a terminal's SIGTERM
# does. Signed in to the service stand-in, a meeting is started with ▶; Ctrl+Q pressed in the
# overlay (run 1) or in the settings window (run 2) must end the process with status 0 within
# the exit work's 3 s and a margin, the service must have been asked to end the meeting, and
# the log must hold no ERROR line.
#     quit.sh <vantrel> <devservice> <stt-standin>
set -euo pipefail
exe=$(realpath "$1") devservice=$(realpath "$2") stt_standin=$(realpath "$3")
source "$(dirname "$0")/lib.sh" "$@"

# The exit work's own 3 s, plus as long again to take the windows and the web process down.
quit_limit_s=6
email=quit@vantrel.test
password=quit-password
token=quit-stt-token

export HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" NO_COLOR=1 NO_AT_BRIDGE=1
export VANTREL_LOG="info,nevlo_rivivud_lib=debug"
export VANTREL_UPDATE_ENDPOINT="https://127.0.0.1:9/updates/latest.json"
mkdir -p "$XDG_CONFIG_HOME/NevloRivivud"

# Starts a stand-in whose first line of output is its URL; sets `url`. lib.sh's cleanup stops
# the one in `server`; the other is stopped by the trap below.
start_standin() {
  local out=$1
  shift
  "$@" >"$out" 2>"$out.err" &
  standins+=($!)
  wait_until 10 test -s "$out" || fail "$1 did not start"
  url=$(head -n1 "$out")
}
standins=()
trap 'for p in "${standins[@]}"; do kill "$p" 2>/dev/null || true; done; cleanup' EXIT
start_standin "$work/devservice.out" "$devservice" --port 0 --demo-account "$email:$password" \
  --stt-token "$token" --request-log "$work/requests.log"
service_url=$url
start_standin "$work/stt.out" "$stt_standin" --port 0 --token "$token" --idle-close-s 0
export VANTREL_STT_URL=$url
printf '{\n  "serviceUrl": "%s",\n  "userName": "Sam"\n}\n' "$service_url" \
  >"$XDG_CONFIG_HOME/NevloRivivud/config.json"

# Signed in as a sign-in in the settings view leaves it: the service's token in the keyring.
login=$(curl -sf -H 'Content-Type: application/json' \
  -d "{\"email\":\"$email\",\"password\":\"$password\"}" "$service_url/api/v1/auth/login")
device_token=$(sed -E 's/.*"token":"([^"]+)".*/\1/' <<<"$login")
[[ -n "$device_token" && "$device_token" != "$login" ]] || fail "no token from the stand-in"
printf '%s' "$device_token" | secret-tool store --label="Vantrel device token" \
  xdg:schema vod.ivazodevaviz.ivi.Credential service vod.ivazodevaviz.ivi account device-token

ends() { grep -Ec '^POST /api/v1/sessions/[^/]+/end$' "$work/requests.log" || true; }
accounts() { grep -Ec '^GET /api/v1/me$' "$work/requests.log" || true; }
more_accounts_than() { (($(accounts) > $1)); }
window() { timeout 20 xdotool search --sync --onlyvisible --name "$1" | head -n1; }
# The overlay's header buttons sit at fixed distances from its right edge.
click_header() {
  local overlay=$1 width
  width=$(xdotool getwindowgeometry --shell "$overlay" | sed -n 's/^WIDTH=//p')
  xdotool mousemove --window "$overlay" $((width - $2)) 17 click 1
  xdotool mousemove 1500 950
}

# Run: press Ctrl+Q in the window titled $2 (label $3) while a meeting runs.
quit_during_meeting() {
  local run=$1 title=$2 label=$3 overlay target before started status=0 seen
  seen=$(accounts)
  launch "$exe" "$work/run$run.log"
  wait_until 60 logged "page loaded label=rivivud" || fail "the overlay did not load"
  wait_until 60 logged "page loaded label=settings" || fail "the settings page did not load"
  # Signed in once the stored token has been read from the keyring: the account is asked for
  # with it. A ▶ before that meets "not signed in", as a person would who pressed it at once.
  wait_until 20 more_accounts_than "$seen" || fail "run $run: the account was never asked for"
  overlay=$(window '^Vantrel$')
  [[ -n "$overlay" ]] || fail "the overlay is not shown"
  click_header "$overlay" 146   # ▶
  wait_until 20 logged "meeting started" || fail "run $run: no meeting started"
  target=$overlay
  if [[ "$title" != Vantrel ]]; then
    click_header "$overlay" 24   # ⚙
    target=$(window "^$title\$")
    [[ -n "$target" ]] || fail "run $run: the window '$title' is not shown"
  fi
  before=$(ends)
  xdotool windowfocus --sync "$target"
  started=$(date +%s%N)
  xdotool key ctrl+q
  wait_until "$quit_limit_s" gone || fail "run $run: still running $quit_limit_s s after Ctrl+Q"
  echo "run $run: ended $((($(date +%s%N) - started) / 1000000)) ms after Ctrl+Q in $label"
  wait "$pid" || status=$?
  pid=
  ((status == 0)) || fail "run $run: exit status $status after Ctrl+Q"
  logged "shell: quit by Ctrl+Q label=$label" || fail "run $run: Ctrl+Q not taken by $label"
  (($(ends) == before + 1)) || fail "run $run: the service was not asked to end the meeting"
  if grep -E ' ERROR ' "$log"; then fail "run $run: errors were logged"; fi
  if logged "exit: ending the meeting timed out"; then fail "run $run: the exit work timed out"; fi
}

quit_during_meeting 1 "Vantrel" rivivud
quit_during_meeting 2 "Vantrel Settings" settings
echo "gui quit: 2 passed, 0 failed"
