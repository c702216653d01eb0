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
#   - streaming: the same over three answers streamed into the overlay during that meeting.
# Figures only; nothing fails on a figure.
#   usage: bench/desktop/measure.sh [BUILD_DIR]        (default build/release)
#          bench/desktop/measure.sh start-once app|reference [BUILD_DIR]
#            starts one program, exits once it has loaded (for whole-process timers)
#          bench/desktop/measure.sh tooltip [BUILD_DIR]      the tooltip part alone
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
elif [[ "${1:-}" == tooltip ]]; then
  mode=tooltip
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
wait_log() { # pattern seconds
  local deadline=$((SECONDS + $2))
  until grep -Eq "$1" "$work/meeting.log"; do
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
start_standin devservice "$bin/tools/devservice" --port 0 --demo-account "$email:$password" \
  --stt-token bench-token --token-pacing-ms 40
printf '{\n  "serviceUrl": "%s",\n  "userName": "Sam"\n}\n' "$url" \
  >"$XDG_CONFIG_HOME/NevloRivivud/config.json"
# No script: every second of audio gets an empty final.
start_standin stt-standin "$bin/tools/stt-standin" --port 0 --token bench-token --idle-close-s 0
export VANTREL_STT_URL=$url
sox -n -r 16000 -b 16 -c 1 "$work/silence.wav" trim 0 30
export VANTREL_SIDECAR_THEM_WAV="$work/silence.wav" VANTREL_SIDECAR_ME_WAV="$work/silence.wav"

start app "$work/meeting.log"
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
wait_log 'signed in to the control plane' 20
click_at "$settings" 160 367 # I understand and acknowledge
sleep 1
click_at "$overlay" 414 17 # ▶
wait_log 'meeting started' 20
wait_log 'deepgram: connected' 20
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

# The app against the floor, the sidecar left out of both.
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
