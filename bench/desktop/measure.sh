#!/usr/bin/env bash
# Desktop benchmark: Vantrel (both windows) side by side with a one-window GTK + WebKitGTK page
# (bench/reference_page), in one virtual session (scripts/with-session).
#   - start: launch until every page has loaded, the two programs in turn, RUNS times each;
#   - memory: proportional set size and private dirty memory of the whole process tree
#     (smaps_rollup), after SETTLE_S;
#   - idle: wakeups (times scheduled in) and CPU time of every thread of the app's tree over
#     WINDOW_S while no meeting runs;
#   - tooltip: the same over TOOLTIP_S with the pointer resting on ⚙ (its tooltip up) against
#     resting off the windows, signed out and with no meeting, TOOLTIP_ROUNDS times; with
#     COMPARE_BIN=another vantrel (say, a build of the main branch) that program is measured in
#     the same rounds, side by side;
#   - silence: the same while a meeting runs on silence (the sidecar stand-in sending zeros, the
#     speech-to-text stand-in answering empty results), signed in to the service stand-in;
#   - streaming: the same over three answers streamed into the overlay during that meeting;
#   - long meeting: the sample meeting of `make run` (both recordings, looped, the relay
#     answering its questions) until the answer stack has filled: the CPU of the app's tree
#     without the sidecar over its first minute, until the stack has filled, over LONG_WINDOW_S
#     (60) after that, and over LONG_BURST_S (15) from one ⚡; beside it a meeting of statements
#     only (no answer) over the same spans; the web process's private dirty memory at each.
# Figures only; nothing fails on a figure.
#   usage: bench/desktop/measure.sh [BUILD_DIR]        (default build/release)
#          bench/desktop/measure.sh start-once app|reference [BUILD_DIR]
#            starts one program, exits once it has loaded (for whole-process timers)
#          bench/desktop/measure.sh tooltip [BUILD_DIR]      the tooltip part alone
#          bench/desktop/measure.sh long [BUILD_DIR]         the long meeting alone
# Environment: RUNS (5; 0 skips start and memory), SETTLE_S (5: after loading, before memory is
# read), QUIET_S (20: after loading, before activity is counted; the start-up's own work, such as
# the update check, is over by then), WINDOW_S (30), SKIP_MEETING=1 skips the silence and
# streaming parts, STREAM_S (6: from one streamed answer to the next), TOOLTIP_ROUNDS (3; 0 skips
# it), TOOLTIP_S (15), COMPARE_BIN (none), THREADS=1 lists every
# thread apart rather than by name, PERF_OUT=FILE records a profile of the app's process over the
# silence window (PERF_ARGS: the recording's options, "-e cpu-clock -F 2000 -g" unless set).
# Floor: after the silence and streaming windows, the app (its tree without the sidecar) and bench/silence_floor
# (one epoll loop carrying the same audio from its own sidecar stand-in to the same speech-to-text
# stand-in) are measured in turn, FLOOR_ROUNDS times (3; 0 skips it) over FLOOR_WINDOW_S (10)
# each, the app's meeting running throughout; the ratios app/floor are what to watch. With
# SYSCALLS_S=N (0: off) each is also traced with strace for N seconds: system calls per 20 ms.
# Long meeting: SKIP_LONG=1 skips it; LONG_RUN_MIN=N keeps the sample meeting going N minutes
# more after the ⚡, a line a minute (CPU, the web process's memory), and skips the statements;
# LONG_STATEMENTS=0 skips the statements; LONG_THREADS=1 adds each thread's wakeups and CPU over
# 10 s after the first minute and after the stack has filled; LONG_SHOTS=DIR saves the overlay
# at each point and the app's log; LONG_PERF_OUT=FILE records a profile of the web process over
# the window after the stack has filled (PERF_ARGS as above).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)

if [[ -z "${VANTREL_IN_SESSION:-}" ]]; then
  unset DISPLAY
  exec "$root/scripts/with-session" "$0" "$@"
fi

mode=all
program=
if [[ "${1:-}" == start-once ]]; then
  mode=start-once
  program=$2
  shift 2
elif [[ "${1:-}" == tooltip || "${1:-}" == long ]]; then
  mode=$1
  shift
fi
bin=$(realpath "${1:-$root/build/release}")
runs=${RUNS:-5}
settle=${SETTLE_S:-5}
quiet=${QUIET_S:-20}
window=${WINDOW_S:-30}
app="$bin/vantrel"
reference="$bin/bench/reference_page"
floor="$bin/bench/silence_floor"
for exe in "$app" "$reference"; do
  [[ -x "$exe" ]] || { echo "measure: $exe is missing; build the release preset" >&2; exit 2; }
done

work=$(mktemp -d)
pids=()
cleanup() {
  local pid
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    pid=${pids[i]}
    kill -TERM "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT

export NO_COLOR=1 NO_AT_BRIDGE=1
export VANTREL_UPDATE_ENDPOINT="https://127.0.0.1:9/updates/latest.json"
export HOME="$work/home" XDG_CONFIG_HOME="$work/config" XDG_DATA_HOME="$work/data"
export XDG_CACHE_HOME="$work/cache"
mkdir -p "$HOME" "$XDG_CONFIG_HOME/NevloRivivud" "$XDG_DATA_HOME" "$XDG_CACHE_HOME"

now_ns() { date +%s%N; }

# The process and all its descendants.
tree() {
  local list=("$1") i=0 child
  while ((i < ${#list[@]})); do
    for child in $(cat /proc/"${list[i]}"/task/*/children 2>/dev/null); do list+=("$child"); done
    i=$((i + 1))
  done
  echo "${list[@]}"
}

# Memory of the tree in kB: the smaps_rollup fields matching $2 ("Pss:", or "Private_Dirty:" for
# the pages no other process maps that the tree wrote: PSS also moves with whatever else on the
# machine maps the same libraries, and Private_Clean, the file pages only the tree maps, by about
# 70 MB with whether another WebKit process runs on the machine).
memory_kb() {
  local total=0 pid kb
  for pid in $(tree "$1"); do
    kb=$(awk -v field="$2" 'index($1, field) == 1 { sum += $2 } END { print sum + 0 }' \
      /proc/"$pid"/smaps_rollup 2>/dev/null || echo 0)
    total=$((total + ${kb:-0}))
  done
  echo "$total"
}

# "comm ns_on_cpu times_scheduled" per thread of the tree.
thread_stats() {
  local pid task comm
  for pid in $(tree "$1"); do
    comm=$(cat /proc/"$pid"/comm 2>/dev/null) || continue
    for task in /proc/"$pid"/task/*; do
      { read -r cpu _ slices <"$task/schedstat"; } 2>/dev/null || continue
      echo "$pid/${task##*/} ${comm// /_}/$(tr ' ' _ <"$task/comm" 2>/dev/null) $cpu $slices"
    done
  done
}

# Each thread of the tree present over $2 seconds: "thread comm cpu slices comm cpu slices", before
# and after.
thread_deltas() {
  local before="$work/before" after="$work/after"
  thread_stats "$1" | sort >"$before"
  sleep "$2"
  thread_stats "$1" | sort >"$after"
  join "$before" "$after"
}

# Wakeups and CPU of the tree over $2 seconds: a total line, then the threads that woke.
activity() {
  thread_deltas "$1" "$2" | awk -v seconds="$2" -v threads="${THREADS:-}" '
    { cpu = $6 - $3; wakes = $7 - $4; total_cpu += cpu; total_wakes += wakes
      name = threads ? $1 " " $2 : $2
      if (wakes > 0) busy[name] += wakes; busy_cpu[name] += cpu }
    END {
      printf "%d wakeups, %.1f ms CPU = %.3f %% of one core over %d s\n",
        total_wakes, total_cpu / 1e6, total_cpu / 1e7 / seconds, seconds
      for (name in busy) printf "    %-40s %6d wakeups %8.1f ms\n", name, busy[name], busy_cpu[name] / 1e6
    }'
}

ready() { # log, markers...
  local log=$1 marker
  shift
  for marker in "$@"; do grep -qF -- "$marker" "$log" 2>/dev/null || return 1; done
}

# Starts a program; sets `started_pid`, `start_ms` (launch until loaded).
start() { # name log
  local name=$1 log=$2 begin deadline markers
  begin=$(now_ns)
  case $name in
    app)
      "$app" >"$log" 2>&1 &
      markers=("page loaded label=rivivud" "page loaded label=settings")
      ;;
    reference)
      "$reference" >"$log" 2>&1 &
      markers=("reference page loaded")
      ;;
  esac
  started_pid=$!
  pids+=("$started_pid")
  deadline=$((SECONDS + 60))
  until ready "$log" "${markers[@]}"; do
    if ((SECONDS > deadline)) || ! kill -0 "$started_pid" 2>/dev/null; then
      echo "measure: $name did not load; its log:" >&2
      cat "$log" >&2
      exit 1
    fi
    sleep 0.01
  done
  start_ms=$((($(now_ns) - begin) / 1000000))
}

stop() {
  kill -TERM "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
  unset 'pids[-1]'
}

median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

if [[ "$mode" == start-once ]]; then
  start "$program" "$work/$program.log"
  stop "$started_pid"
  exit 0
fi

# A spot off both windows: the overlay sits at the top left, the settings window beside it.
away=(1500 950)

# The width of the tooltip shown now; 0 when none is up.
tooltip_width() {
  local id
  for id in $(xdotool search --onlyvisible --class Vantrel 2>/dev/null); do
    if xprop -id "$id" _NET_WM_WINDOW_TYPE 2>/dev/null | grep -q _NET_WM_WINDOW_TYPE_TOOLTIP; then
      xdotool getwindowgeometry --shell "$id" | sed -n 's/^WIDTH=//p'
      return
    fi
  done
  echo 0
}

# Moves the pointer onto ⚙ of overlay $1 in small steps, as a hand does, and waits for its
# tooltip.
rest_on_settings() {
  local x
  for x in 528 530 532 534 536; do
    xdotool mousemove --window "$1" "$x" 17
    sleep 0.05
  done
  for _ in $(seq 100); do
    (($(tooltip_width) > 0)) && return 0
    sleep 0.05
  done
  echo "measure: no tooltip over ⚙" >&2
  exit 1
}

# "wakeups cpu_ns" of the tree over $2 seconds.
activity_totals() {
  thread_deltas "$1" "$2" |
    awk '{ cpu += $6 - $3; wakes += $7 - $4 } END { printf "%d %d\n", wakes, cpu }'
}

# The pointer resting on ⚙ against resting off the windows, signed out with no meeting: this
# build's app and COMPARE_BIN's in turn, TOOLTIP_ROUNDS times, TOOLTIP_S seconds each way.
tooltip_part() {
  local rounds=${TOOLTIP_ROUNDS:-3} seconds=${TOOLTIP_S:-15} round name off on column
  local -A programs=([this]="$app")
  [[ -n "${COMPARE_BIN:-}" ]] && programs[compare]=$(realpath "$COMPARE_BIN")
  ((rounds > 0)) || return 0
  : >"$work/tooltip"
  for ((round = 1; round <= rounds; round++)); do
    for name in "${!programs[@]}"; do
      local app=${programs[$name]} # what `start` launches
      start app "$work/tooltip-$name-$round.log"
      local overlay
      overlay=$(xdotool search --sync --onlyvisible --name '^Vantrel$' | head -n1)
      xdotool mousemove "${away[@]}"
      sleep "$quiet"
      off=$(activity_totals "$started_pid" "$seconds")
      rest_on_settings "$overlay"
      sleep 1
      on=$(activity_totals "$started_pid" "$seconds")
      (($(tooltip_width) > 0)) || echo "  (the tooltip went away while resting)"
      xdotool mousemove "${away[@]}"
      stop "$started_pid"
      echo "$name $off $on" >>"$work/tooltip"
      awk -v n="$name" -v r="$round" -v s="$seconds" -v off="$off" -v on="$on" 'BEGIN {
        split(off, a, " "); split(on, b, " ")
        printf "  tooltip round %d, %s: off the windows %d wakeups %.1f ms CPU, on ⚙ %d wakeups" \
          " %.1f ms CPU over %d s each\n", r, n, a[1], a[2] / 1e6, b[1], b[2] / 1e6, s }'
    done
  done
  for name in "${!programs[@]}"; do
    local figures=()
    for column in 2 3 4 5; do
      figures+=("$(awk -v n="$name" -v c="$column" '$1 == n { print $c }' "$work/tooltip" | median)")
    done
    awk -v n="$name" -v exe="${programs[$name]}" -v s="$seconds" -v k="$rounds" \
      -v ow="${figures[0]}" -v oc="${figures[1]}" -v nw="${figures[2]}" -v nc="${figures[3]}" \
      'BEGIN {
        printf "tooltip, %s (%s), median of %d: off the windows %.1f wakeups/s %.3f %% CPU;" \
          " resting on ⚙ %.1f wakeups/s %.3f %% CPU; the resting pointer adds %.1f wakeups/s\n",
          n, exe, k, ow / s, oc / 1e7 / s, nw / s, nc / 1e7 / s, (nw - ow) / s }'
  done
}

# Starts a stand-in whose first line of output is its URL; sets `url`.
start_standin() {
  local name=$1
  shift
  "$@" >"$work/$name.out" 2>"$work/$name.log" &
  pids+=($!)
  url=
  for _ in $(seq 100); do
    url=$(head -n1 "$work/$name.out" 2>/dev/null || true)
    [[ -n "$url" ]] && return 0
    sleep 0.1
  done
  echo "measure: $name did not start" >&2
  exit 1
}
wait_log() { # pattern seconds [log]
  local deadline=$((SECONDS + $2))
  until grep -Eq "$1" "${3:-$work/meeting.log}"; do
    ((SECONDS > deadline)) && { echo "measure: no log line '$1'" >&2; exit 1; }
    sleep 0.2
  done
}
# Clicks at X,Y in window $1, then takes the pointer off the windows: a pointer resting on a
# button keeps its tooltip up, which is not what these figures are about.
click_at() {
  xdotool mousemove --window "$1" "$2" "$3" click 1
  xdotool mousemove "${away[@]}"
}

email=bench@vantrel.test
password=bench-password
# Starts the app logging to $1, signs in to the service stand-in at `url`'s configuration and
# presses ▶, with real input only; returns once speech-to-text is connected. Sets `overlay`.
start_meeting() {
  local log=$1 settings
  start app "$log"
  overlay=$(xdotool search --sync --onlyvisible --name '^Vantrel$' | head -n1)
  click_at "$overlay" 536 17 # ⚙
  settings=$(xdotool search --sync --onlyvisible --name '^Vantrel Settings$' | head -n1)
  xdotool windowmove --sync "$settings" 600 0
  sleep 1.5
  click_at "$settings" 303 515 # Email
  xdotool type --delay 20 "$email"
  xdotool key Tab
  xdotool type --delay 20 "$password"
  xdotool key Return
  wait_log 'signed in to the control plane' 20 "$log"
  click_at "$settings" 160 367 # I understand and acknowledge
  sleep 1
  click_at "$overlay" 414 17 # ▶
  wait_log 'meeting started' 20 "$log"
  wait_log 'deepgram: connected' 20 "$log"
}

# The tree of $1 without the sidecar stand-in.
own_pids() {
  local pid
  for pid in $(tree "$1"); do
    [[ "$(cat /proc/"$pid"/comm 2>/dev/null)" == nevlo-sidecar ]] || echo "$pid"
  done
}
# "pid/tid ns_on_cpu times_scheduled" for every thread of the processes named.
own_threads() {
  local pid task cpu slices
  for pid in "$@"; do
    for task in /proc/"$pid"/task/*; do
      { read -r cpu _ slices <"$task/schedstat"; } 2>/dev/null || continue
      echo "$pid/${task##*/} $cpu $slices"
    done
  done | sort
}
# "cpu_ns wakeups" of those processes' threads over $1 seconds (threads present throughout).
own_activity() {
  local seconds=$1
  shift
  own_threads "$@" >"$work/own.before"
  sleep "$seconds"
  own_threads "$@" >"$work/own.after"
  join "$work/own.before" "$work/own.after" |
    awk '{ cpu += $4 - $2; wakes += $5 - $3 } END { printf "%.0f %.0f\n", cpu, wakes }'
}
# The long meeting: the sample meeting of `make run` (both recordings, the sidecar stand-in
# looping them, the relay answering its questions) run until the answer stack has filled, against
# the same meeting's first minute and against a meeting of statements only (no answer at all).
# CPU of the app's tree without the sidecar; the web process's private dirty memory.
stack_answers=6 # the overlay's answer stack holds this many (ui/src/overlay.ts)

# The web process of the app $1.
web_pid() {
  local pid
  for pid in $(tree "$1"); do
    [[ "$(cat /proc/"$pid"/comm 2>/dev/null)" == WebKitWebProces* ]] && { echo "$pid"; return; }
  done
}
# Private dirty memory of the app $1's web process, in MB.
web_dirty_mb() {
  awk '$1 == "Private_Dirty:" { printf "%.1f\n", $2 / 1024 }' /proc/"$(web_pid "$1")"/smaps_rollup
}
# CPU nanoseconds of the app's tree without the sidecar over $1 seconds.
tree_cpu_ns() {
  # shellcheck disable=SC2046 # a list of process ids, split on purpose
  own_activity "$1" $(own_pids "$started_pid") | cut -d' ' -f1
}
percent() { awk -v ns="$1" -v s="$2" 'BEGIN { printf "%.1f", ns / 1e7 / s }'; }
answers_done() { grep -Ec 'answer: (complete|cancelled|stream failed)' "$1" || true; }
# With LONG_SHOTS=DIR, the overlay at each point of the long meeting and the app's log so far.
shot() { # name log
  [[ -n "${LONG_SHOTS:-}" ]] || return 0
  import -window "$overlay" "$LONG_SHOTS/$1.png"
  cp "$2" "$LONG_SHOTS/${1%%-*}.log"
}

# Runs meeting $2 (a meeting script as tools/sample-meeting reads) as $1; with "answers" as $3,
# until the stack has filled, then the steady window and one ⚡.
long_meeting() {
  local name=$1 script=$2 kind=$3 dir="$work/long-$1" log="$work/long-$1.log"
  local window_s=${LONG_WINDOW_S:-60} burst_s=${LONG_BURST_S:-15} first_s=60 begin ns
  "$root/tools/sample-meeting/make-meeting" "$script" "$dir" >/dev/null
  start_standin "long-$name-service" "$bin/tools/devservice" --port 0 \
    --demo-account "$email:$password" --stt-token bench-token --token-pacing-ms 40 \
    --meeting-script "$script"
  # A first start for each meeting: a configuration and data of its own, signed out (the keyring
  # keeps an earlier meeting's device token).
  export XDG_CONFIG_HOME="$dir/config" XDG_DATA_HOME="$dir/data"
  mkdir -p "$XDG_CONFIG_HOME/NevloRivivud" "$XDG_DATA_HOME"
  secret-tool clear service vod.ivazodevaviz.ivi account device-token 2>/dev/null || true
  printf '{\n  "serviceUrl": "%s",\n  "userName": "%s"\n}\n' "$url" "$(cat "$dir/user-name")" \
    >"$XDG_CONFIG_HOME/NevloRivivud/config.json"
  start_standin "long-$name-stt" "$bin/tools/stt-standin" --port 0 --token bench-token \
    --speech-gate --idle-close-s 0 --script "$dir/stt-script.txt" \
    --recording "$dir/them.wav" --recording "$dir/me.wav"
  export VANTREL_STT_URL=$url VANTREL_SIDECAR_THEM_WAV="$dir/them.wav"
  export VANTREL_SIDECAR_ME_WAV="$dir/me.wav"
  start_meeting "$log"
  begin=$SECONDS
  ns=$(tree_cpu_ns "$first_s")
  [[ -n "${LONG_THREADS:-}" ]] && echo "  threads over 10 s: $(activity "$started_pid" 10)"
  echo "long meeting, $name: first minute $(percent "$ns" "$first_s") % CPU," \
    "$(answers_done "$log") answers, web process private dirty $(web_dirty_mb "$started_pid") MB"
  shot "$name-1-first-minute" "$log"
  if [[ "$kind" == answers ]]; then
    # From the end of the first minute until the stack has filled and its last answer is whole.
    local filling_from=$SECONDS filling_ns processes
    processes=$(own_pids "$started_pid")
    # shellcheck disable=SC2086 # a list of process ids, split on purpose
    own_threads $processes >"$work/filling.before"
    wait_count_log 'answer: (complete|cancelled|stream failed)' "$stack_answers" 300 "$log"
    sleep 5
    # shellcheck disable=SC2086 # as above
    own_threads $processes >"$work/filling.after"
    filling_ns=$(join "$work/filling.before" "$work/filling.after" |
      awk '{ cpu += $4 - $2 } END { printf "%.0f\n", cpu }')
    echo "  until the stack filled ($((SECONDS - filling_from)) s, to $((SECONDS - begin)) s):" \
      "$(percent "$filling_ns" $((SECONDS - filling_from))) % CPU"
    shot "$name-2-filled" "$log"
  else
    # Measured from where the sample meeting's stack has filled.
    local filled_at=110
    sleep $((filled_at - (SECONDS - begin) > 0 ? filled_at - (SECONDS - begin) : 0))
  fi
  if [[ -n "${LONG_PERF_OUT:-}" && "$kind" == answers ]]; then
    # shellcheck disable=SC2086 # options, split on purpose
    perf record -q ${PERF_ARGS:--e cpu-clock -F 2000 -g} -p "$(web_pid "$started_pid")" \
      -o "$LONG_PERF_OUT" -- sleep "$window_s" 2>/dev/null &
  fi
  local steady_ns
  steady_ns=$(tree_cpu_ns "$window_s")
  [[ -n "${LONG_PERF_OUT:-}" && "$kind" == answers ]] && wait %%
  echo "  $window_s s from $((SECONDS - begin - window_s)) s: $(percent "$steady_ns" "$window_s") % CPU" \
    "($(awk -v a="$steady_ns" -v b="$ns" -v s="$window_s" -v f="$first_s" \
      'BEGIN { printf "%.2f", (a / s) / (b / f) }')x the first minute)," \
    "$(answers_done "$log") answers, web process private dirty $(web_dirty_mb "$started_pid") MB"
  [[ -n "${LONG_THREADS:-}" ]] && echo "  threads over 10 s: $(activity "$started_pid" 10)"
  [[ "$kind" == answers ]] || return 0
  # One ⚡, then the next automatic answer, each over the same span from its start.
  local burst_ns automatic_ns fired
  click_at "$overlay" 474 17 # ⚡
  burst_ns=$(tree_cpu_ns "$burst_s")
  fired=$(grep -Ec 'trigger: firing answer trigger=(name|question)' "$log" || true)
  wait_count_log 'trigger: firing answer trigger=(name|question)' $((fired + 1)) 60 "$log"
  automatic_ns=$(tree_cpu_ns "$burst_s")
  awk -v b="$burst_ns" -v a="$automatic_ns" -v r="$steady_ns" -v w="$window_s" -v s="$burst_s" \
    'BEGIN {
      printf "  over the %d s from its start: one ⚡ %.2f CPU-s, an automatic answer %.2f CPU-s," \
        " the steady window %.2f CPU-s; the ⚡ adds %.2f CPU-s to that, the automatic answer %.2f\n",
        s, b / 1e9, a / 1e9, r / w * s / 1e9, (b - r / w * s) / 1e9, (a - r / w * s) / 1e9 }'
  shot "$name-3-after-answer" "$log"
  local minutes=${LONG_RUN_MIN:-0} minute
  for ((minute = 1; minute <= minutes; minute++)); do
    ns=$(tree_cpu_ns 60)
    echo "  minute $(((SECONDS - begin) / 60)): $(percent "$ns" 60) % CPU," \
      "web process private dirty $(web_dirty_mb "$started_pid") MB"
  done
}
wait_count_log() { # pattern count seconds log
  local deadline=$((SECONDS + $3))
  until (($(grep -Ec "$1" "$4" || true) >= $2)); do
    ((SECONDS > deadline)) && { echo "measure: fewer than $2 log lines '$1' in $3 s" >&2; exit 1; }
    sleep 0.2
  done
}

long_part() {
  # The sample meeting's timing with statements only: no question, no name.
  cat >"$work/statements.txt" <<'MEETING'
name: Alex
them 1.0 5.0 Good morning everyone, thanks for joining the weekly sync.
them 6.0 10.0 The release notes went out to the whole team on Monday.
me 11.5 16.5 The build is green and we plan to ship on Thursday.
them 18.0 22.5 The launch next week depends on the data migration.
me 29.0 34.0 The main risk is the data migration, and we have a rollback plan.
them 35.5 38.5 Great, thank you. Let us wrap up here.
MEETING
  long_meeting sample "$root/tools/sample-meeting/meeting.txt" answers
  stop_long_meeting
  ((${LONG_RUN_MIN:-0} > 0)) && return 0
  [[ "${LONG_STATEMENTS:-1}" == 0 ]] && return 0
  long_meeting statements "$work/statements.txt" statements
  stop_long_meeting
}
# The app, then the meeting's two stand-ins, the last processes started.
stop_long_meeting() {
  stop "$started_pid"
  stop "${pids[-1]}"
  stop "${pids[-1]}"
}
if [[ "$mode" == long ]]; then
  long_part
  exit 0
fi

if [[ "$mode" == tooltip ]]; then
  tooltip_part
  exit 0
fi

echo "measure: $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg), $runs runs each"
: >"$work/app.start" >"$work/app.pss" >"$work/app.dirty"
: >"$work/reference.start" >"$work/reference.pss" >"$work/reference.dirty"
for ((run = 1; run <= runs; run++)); do
  for name in reference app; do
    start "$name" "$work/$name-$run.log"
    echo "$start_ms" >>"$work/$name.start"
    sleep "$settle"
    memory_kb "$started_pid" Pss: >>"$work/$name.pss"
    memory_kb "$started_pid" Private_Dirty: >>"$work/$name.dirty"
    echo "  run $run $name: start $start_ms ms, PSS $(tail -n1 "$work/$name.pss") kB," \
      "private dirty $(tail -n1 "$work/$name.dirty") kB," \
      "$(tree "$started_pid" | wc -w) processes"
    stop "$started_pid"
  done
done
for figure in start pss dirty; do
  ((runs > 0)) || break
  a=$(median <"$work/app.$figure")
  r=$(median <"$work/reference.$figure")
  awk -v a="$a" -v r="$r" -v f="$figure" \
    'BEGIN { printf "%-5s median: app %s, reference %s, ratio %.2f\n", f, a, r, a / r }'
done

start app "$work/idle.log"
sleep "$quiet"
echo "idle, no meeting: $(activity "$started_pid" "$window")"
stop "$started_pid"

start reference "$work/reference-idle.log"
sleep "$quiet"
echo "idle, reference page: $(activity "$started_pid" "$window")"
stop "$started_pid"

tooltip_part

[[ -n "${SKIP_MEETING:-}" ]] && exit 0

# A meeting on silence: sign in to the service stand-in and press ▶, with real input only.

start_standin devservice "$bin/tools/devservice" --port 0 --demo-account "$email:$password" \
  --stt-token bench-token --token-pacing-ms 40
printf '{\n  "serviceUrl": "%s",\n  "userName": "Sam"\n}\n' "$url" \
  >"$XDG_CONFIG_HOME/NevloRivivud/config.json"
# No script: every second of audio gets an empty final.
start_standin stt-standin "$bin/tools/stt-standin" --port 0 --token bench-token --idle-close-s 0
export VANTREL_STT_URL=$url
sox -n -r 16000 -b 16 -c 1 "$work/silence.wav" trim 0 30
export VANTREL_SIDECAR_THEM_WAV="$work/silence.wav" VANTREL_SIDECAR_ME_WAV="$work/silence.wav"

start_meeting "$work/meeting.log"
sleep "$settle"
if [[ -n "${PERF_OUT:-}" ]]; then
  # shellcheck disable=SC2086 # options, split on purpose
  perf record -q ${PERF_ARGS:--e cpu-clock -F 2000 -g} -p "$started_pid" -o "$PERF_OUT" \
    -- sleep "$window" &
fi
echo "meeting on silence: $(activity "$started_pid" "$window")"
[[ -n "${PERF_OUT:-}" ]] && wait %%
echo "  (stand-ins outside the tree; the sidecar stand-in is in it)"

# Streaming in the real window: ⚡ every STREAM_S seconds, three times; the relay stand-in sends
# each answer's words 40 ms apart (about 4 s), the overlay collapses the previous answer.
stream=${STREAM_S:-6}
(
  for _ in 1 2 3; do
    click_at "$overlay" 474 17 # ⚡
    sleep "$stream"
  done
) &
echo "three streamed answers: $(activity "$started_pid" $((3 * stream)))"
wait $!
echo "  ($(grep -c 'answer: complete' "$work/meeting.log") answers complete)"

# System calls of process $1 (all its threads) per 20 ms period over $2 seconds: the total,
# then the most frequent, epoll_wait with a zero timeout apart.
syscalls() {
  local trace="$work/strace.$1"
  timeout -s INT "$2" strace -f -qq -o "$trace" -p "$1" 2>/dev/null || true
  awk -v periods="$(($2 * 50))" '
    / resumed>/ {
      if ($0 ~ /epoll_wait resumed>.*, 0\) += /) zero++
      next
    }
    {
      name = $2; sub(/\(.*/, "", name)
      if (name !~ /^[a-z_0-9]+$/) next
      calls[name]++; total++
      if (name == "epoll_wait" && $0 ~ /, 0\) += /) zero++
    }
    END {
      printf "%.1f %.1f\n", total / periods, zero / periods
      for (name in calls) if (calls[name] / periods >= 0.1) printf "%.1f %s\n", calls[name] / periods, name
    }' "$trace" | {
    read -r total zero
    sort -nr | awk -v total="$total" -v zero="$zero" '{ list = list (NR > 1 ? ", " : "") $2 " " $1 }
      END { printf "%s system calls per period: %s (%s of them epoll_wait with a zero timeout)\n",
        total, list, zero }'
  }
}

# Starts the floor on the app's speech-to-text stand-in; sets `floor_pid`.
start_floor() {
  "$floor" "$bin/nevlo-sidecar" "$VANTREL_STT_URL" bench-token >"$work/floor.out" \
    2>"$work/floor.log" &
  floor_pid=$!
  pids+=("$floor_pid")
  for _ in $(seq 100); do
    grep -q 'floor: streaming' "$work/floor.out" 2>/dev/null && return 0
    kill -0 "$floor_pid" 2>/dev/null || break
    sleep 0.1
  done
  echo "measure: the floor did not start; its log:" >&2
  cat "$work/floor.log" >&2
  exit 1
}

floor_rounds=${FLOOR_ROUNDS:-3}
floor_window=${FLOOR_WINDOW_S:-10}
if ((floor_rounds > 0)); then
  [[ -x "$floor" ]] || { echo "measure: $floor is missing; build the release preset" >&2; exit 2; }
  : >"$work/ratios"
  for ((round = 1; round <= floor_rounds; round++)); do
    # shellcheck disable=SC2046 # a list of process ids, split on purpose
    read -r app_cpu app_wakes < <(own_activity "$floor_window" $(own_pids "$started_pid"))
    start_floor
    sleep "$settle"
    read -r floor_cpu floor_wakes < <(own_activity "$floor_window" "$floor_pid")
    stop "$floor_pid"
    awk -v r="$round" -v ac="$app_cpu" -v aw="$app_wakes" -v fc="$floor_cpu" -v fw="$floor_wakes" \
      -v s="$floor_window" -v out="$work/ratios" 'BEGIN {
        printf "  floor round %d: app %d wakeups %.1f ms CPU, floor %d wakeups %.1f ms CPU over %d s:" \
          " CPU %.2fx, wakeups %.2fx\n", r, aw, ac / 1e6, fw, fc / 1e6, s, ac / fc, aw / fw
        print ac / fc, aw / fw >>out
      }'
  done
  cpu_ratio=$(cut -d' ' -f1 "$work/ratios" | median)
  wake_ratio=$(cut -d' ' -f2 "$work/ratios" | median)
  awk -v c="$cpu_ratio" -v w="$wake_ratio" -v n="$floor_rounds" 'BEGIN {
    printf "app against the floor (sidecar excluded), median of %d rounds: CPU %.2fx, wakeups %.2fx\n",
      n, c, w }'
  if ((${SYSCALLS_S:-0} > 0)); then
    echo "  app: $(syscalls "$started_pid" "$SYSCALLS_S")"
    start_floor
    sleep "$settle"
    echo "  floor: $(syscalls "$floor_pid" "$SYSCALLS_S")"
    stop "$floor_pid"
  fi
fi
stop "$started_pid"
[[ -n "${SKIP_LONG:-}" ]] || long_part
