#!/usr/bin/env bash
# Side-by-side runs: the service, the C floor relay, socat -b2048, Debian's
# websockify and no relay at all, under the same load tool; prints one table
# (bench/report.py) and leaves the results, chart data and logs in OUT.
#
#   bash bench/run.sh quick    # under a minute: every scenario, short windows, small counts
#   bash bench/run.sh full     # a few minutes; the figures in docs/performance.md
#
# Environment: OUT (results directory, default build/bench-run/MODE),
# TARN_NO_BUILD=1 (use the binaries already built), TARN_SERVICE_BIN (another
# service binary to measure, e.g. one built from a scratch worktree),
# TARN_ONLY=scale (the scale run alone), TARN_SCALE_RELAYS and TARN_SCALE_HOLD
# (relays held at once and for how many seconds; full: 20 000 for 60 s, quick:
# none unless set), TARN_SCALE_INSTANCES (service instances they are spread
# over; by default as few as keep each well below the descriptor limit, e.g.
# TARN_SCALE_RELAYS=9900 TARN_SCALE_INSTANCES=1 for one process at its limit).
set -euo pipefail

T0=${EPOCHREALTIME/./}
since() { # seconds since the run began, to a tenth
  local us=$((${EPOCHREALTIME/./} - T0))
  printf '%d.%d' $((us / 1000000)) $((us / 100000 % 10))
}
say() { echo "  $(date +%T) +$(since)s $*" >&2; }

MODE=${1:-quick}
case "$MODE" in quick | full) ;; *) echo "usage: bench/run.sh quick|full" >&2; exit 2 ;; esac
ONLY=${TARN_ONLY:-}
case "$ONLY" in "" | scale) ;; *) echo "TARN_ONLY: scale or nothing" >&2; exit 2 ;; esac
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
B=$ROOT/build/release
OUT=${OUT:-$ROOT/build/bench-run/$MODE}
LOAD=$B/bench/tarn-load
SERVICE_BIN=${TARN_SERVICE_BIN:-$B/src/tarnbox-wsvnc}
KEY=bench-key

need=()
command -v socat >/dev/null || need+=(socat)
command -v websockify >/dev/null || need+=(websockify)
command -v gnuplot >/dev/null || need+=(gnuplot-nox)
if ((${#need[@]})); then
  apt-get update -qq && apt-get install -y -qq "${need[@]}" >/dev/null
fi
if [[ ${TARN_NO_BUILD:-0} != 1 ]]; then
  (cd "$ROOT" && cmake --preset release >/dev/null &&
    cmake --build --preset release --target tarnbox-wsvnc tarn-load floor-relay >/dev/null)
fi

rm -rf "$OUT" && mkdir -p "$OUT"
RES=$OUT/results.jsonl
: >"$RES"

# shellcheck source=../scripts/lib/proc.sh
source "$ROOT/scripts/lib/proc.sh"
trap stop_tracked EXIT

# start_service NAME BACKEND_PORT PORT: a service instance in its own directory; sets SVC_PID
start_service() {
  local dir=$OUT/$1
  mkdir -p "$dir"
  write_conf "$dir/conf.ini" "$3" "$2" "$KEY"
  (cd "$dir" && exec "$SERVICE_BIN" >"$dir/stdout.log" 2>"$dir/stderr.log") &
  SVC_PID=$!
  track_pid "$SVC_PID"
}

if [[ $MODE == quick ]]; then
  W=(--warmup 0.15 --seconds 0.5)
  WB=("${W[@]}") BULK_ROUNDS=1
  DOWN_N=(1 8) UP_N=(1) RTT_N=(1 500)
  ADMIT=(--warmup 0.3 --seconds 0.8)
  # the forking relays take over a second per opening under 50 openers: a longer window
  ADMIT_FORK=(--warmup 0.5 --seconds 2.5)
  ADMIT_ONE=(--warmup 0.2 --seconds 0.5)
  IDLE_SVC=2000 IDLE_FLOOR=500 IDLE_FORK=10 IDLE_SETTLE=1
  SCALE_N=${TARN_SCALE_RELAYS:-0} SCALE_HOLD=${TARN_SCALE_HOLD:-10}
else
  W=(--warmup 1 --seconds 5)
  # bulk figures drift with whatever else the machine does: three rounds, the
  # relays taken in turn within each, and the median of each relay's three
  WB=(--warmup 0.5 --seconds 2) BULK_ROUNDS=3
  DOWN_N=(1 8 64) UP_N=(1 8) RTT_N=(1 50 500)
  ADMIT=(--warmup 0.5 --seconds 5)
  ADMIT_FORK=(--warmup 0.5 --seconds 5)
  ADMIT_ONE=(--warmup 0.3 --seconds 5)
  IDLE_SVC=9900 IDLE_FLOOR=2000 IDLE_FORK=100 IDLE_SETTLE=2
  SCALE_N=${TARN_SCALE_RELAYS:-20000} SCALE_HOLD=${TARN_SCALE_HOLD:-60}
fi
if [[ $ONLY == scale ]] && ((SCALE_N == 0)); then
  echo "TARN_ONLY=scale: no relays to hold in $MODE mode (set TARN_SCALE_RELAYS)" >&2
  exit 2
fi

# Each relay holds two descriptors in the relay's process, and two in the
# load tool: the hard limit bounds how many relays one process can hold here.
HARD=$(ulimit -Hn)
FIT=$(((HARD - 100) / 2))
((IDLE_SVC > FIT)) && IDLE_SVC=$FIT
echo "{\"note\":\"nofile_hard\",\"value\":$HARD}" >>"$RES"

if [[ -z $ONLY ]]; then
  pp=$(free_ports 8)
  read -r VNC FASTB REFB SVC SVCREF FLOOR SOCAT WSFY <<<"$pp"
  # VNC: the load tool's own VNC server, behind every relay; FASTB: its static backend
  "$LOAD" backend --connect "$FASTB" --answer "127.0.0.1:$VNC" --limit 3600 >"$OUT/fast-backend.log" 2>&1 &
  track_pid $!
  echo "bench-token 127.0.0.1:$VNC" >"$OUT/tokens.txt"
  python3 "$ROOT/examples/reference_backend.py" --listen "127.0.0.1:$REFB" --key "$KEY" --tokens "$OUT/tokens.txt" \
    >"$OUT/ref-backend.log" 2>&1 &
  track_pid $!
  start_service service "$FASTB" "$SVC"
  start_service service-ref "$REFB" "$SVCREF"
  "$B/bench/floor-relay" "$FLOOR" "$VNC" &
  track_pid $!
  setsid socat -b2048 "TCP-LISTEN:$SOCAT,bind=127.0.0.1,reuseaddr,fork,backlog=4096" "TCP:127.0.0.1:$VNC" \
    2>"$OUT/socat.log" &
  track_group $!
  setsid websockify "127.0.0.1:$WSFY" "127.0.0.1:$VNC" >"$OUT/websockify.log" 2>&1 &
  track_group $!
  for p in "$FASTB" "$REFB" "$SVC" "$SVCREF" "$FLOOR" "$SOCAT" "$WSFY"; do wait_for_port "$p"; done
fi

# the relays side by side: label, port, mode
RELAYS=("service ${SVC:-} ws" "floor ${FLOOR:-} tcp" "socat ${SOCAT:-} tcp" "websockify ${WSFY:-} ws" "direct ${VNC:-} tcp")

load() { # scenario label port mode args...: one run of the load tool, its line kept
  local sc=$1 label=$2 port=$3 mode=$4
  shift 4
  say "$sc $label $*"
  nice -n "${LOAD_NICE:-0}" "$LOAD" "$sc" --label "$label" --connect "$port" --mode "$mode" --vnc-port "$VNC" "$@" |
    tee -a "$RES" >/dev/null ||
    echo "{\"relay\":\"$label\",\"scenario\":\"$sc\",\"error\":\"load tool exited with $?\"}" >>"$RES"
}
post() { # label port args...: the backend alone
  local label=$1 port=$2
  shift 2
  say "post $label $*"
  "$LOAD" post --label "$label" --connect "$port" "$@" >>"$RES" ||
    echo "{\"relay\":\"$label\",\"scenario\":\"post\",\"error\":\"load tool exited with $?\"}" >>"$RES"
}

if [[ -z $ONLY ]]; then
  echo "bulk, $BULK_ROUNDS round(s)" >&2
  for ((round = 1; round <= BULK_ROUNDS; round++)); do
    for run_ in "${DOWN_N[@]/#/down }" "${UP_N[@]/#/up }"; do
      read -r sc n <<<"$run_"
      for r in "${RELAYS[@]}"; do
        read -r label port mode <<<"$r"
        load "$sc" "$label" "$port" "$mode" --relays "$n" "${WB[@]}"
      done
    done
  done

  echo "round trips" >&2
  for r in "${RELAYS[@]}"; do
    read -r label port mode <<<"$r"
    for n in "${RTT_N[@]}"; do
      # websockify forks a process per viewer: 500 of them take half a minute to open
      [[ $label == websockify && $n -gt 50 && $MODE == quick ]] && continue
      load rtt "$label" "$port" "$mode" --relays "$n" "${W[@]}"
    done
  done

  if [[ $MODE == full ]]; then
    # The load tool is one thread on the same two cores. Against the service's
    # two threads the scheduler gives it a third of the machine, against the
    # floor's sixteen a ninth; with the spare time it drains the viewers'
    # sockets as fast as they fill, so every 2 KiB message goes out as a packet
    # of its own and every send wakes it. At low priority it takes only what
    # the relay leaves, whichever relay it is. Three rounds, taken in turn.
    echo "bulk, 8 relays, with the load tool at low priority" >&2
    for round in 1 2 3; do
      for r in "${RELAYS[@]:0:2}"; do
        read -r label port mode <<<"$r"
        LOAD_NICE=10 load down "$label-lowprio" "$port" "$mode" --relays 8 "${WB[@]}"
        LOAD_NICE=10 load up "$label-lowprio" "$port" "$mode" --relays 8 "${WB[@]}"
      done
    done
  fi

  echo "admissions" >&2
  load admit service "$SVCREF" ws --openers 50 "${ADMIT[@]}"
  load admit service-fast "$SVC" ws --openers 50 "${ADMIT[@]}"
  for r in "${RELAYS[@]:1}"; do
    read -r label port mode <<<"$r"
    if [[ $label == socat || $label == websockify ]]; then
      load admit "$label" "$port" "$mode" --openers 50 "${ADMIT_FORK[@]}"
    else
      load admit "$label" "$port" "$mode" --openers 50 "${ADMIT[@]}"
    fi
  done
  post ref-backend "$REFB" --openers 50 "${ADMIT[@]}"
  post fast-backend "$FASTB" --openers 50 "${ADMIT[@]}"
  # one admission at a time: the service's own share is its time less the backend's and the dial's
  load admit service-fast-1 "$SVC" ws --openers 1 "${ADMIT_ONE[@]}"
  post fast-backend-1 "$FASTB" --openers 1 "${ADMIT_ONE[@]}"
  load admit direct-1 "$VNC" tcp --openers 1 "${ADMIT_ONE[@]}"

  echo "memory per idle relay (fresh instances)" >&2
  pp=$(free_ports 4)
  read -r P_SVC P_FLOOR P_SOCAT P_WSFY <<<"$pp"
  start_service service-idle "$FASTB" "$P_SVC"
  wait_for_port "$P_SVC"
  load idle service "$P_SVC" ws --relays "$IDLE_SVC" --settle "$IDLE_SETTLE" --pid "$SVC_PID"
  stop_pid "$SVC_PID"
  "$B/bench/floor-relay" "$P_FLOOR" "$VNC" &
  FP=$!
  track_pid "$FP"
  wait_for_port "$P_FLOOR"
  load idle floor "$P_FLOOR" tcp --relays "$IDLE_FLOOR" --settle "$IDLE_SETTLE" --pid "$FP"
  stop_pid "$FP"
  setsid socat -b2048 "TCP-LISTEN:$P_SOCAT,bind=127.0.0.1,reuseaddr,fork,backlog=4096" "TCP:127.0.0.1:$VNC" \
    2>"$OUT/socat-idle.log" &
  SP=$!
  track_group "$SP"
  wait_for_port "$P_SOCAT"
  load idle socat "$P_SOCAT" tcp --relays "$IDLE_FORK" --settle "$IDLE_SETTLE" --pid "$SP"
  setsid websockify "127.0.0.1:$P_WSFY" "127.0.0.1:$VNC" >"$OUT/websockify-idle.log" 2>&1 &
  WP=$!
  track_group "$WP"
  wait_for_port "$P_WSFY"
  load idle websockify "$P_WSFY" ws --relays "$IDLE_FORK" --settle "$IDLE_SETTLE" --pid "$WP"
fi

# Scale: SCALE_N relays open at the same time, pinged by the sweep for
# SCALE_HOLD seconds, probed end to end, closed. One process can hold about
# FIT of them here, so they are spread over as many service instances as
# keep each well below that (3 for 20 000 under a 20 000-descriptor limit),
# each with its own load process (its own VNC server) and its own static
# backend naming that VNC server. The load processes open their share side
# by side and meet (--sync) before the hold, so the holds coincide.
if ((SCALE_N > 0)); then
  CAP=$((FIT * 7 / 10))
  INST=${TARN_SCALE_INSTANCES:-$(((SCALE_N + CAP - 1) / CAP))}
  if ((INST < 1 || (SCALE_N + INST - 1) / INST > FIT)); then
    echo "scale: $SCALE_N relays over $INST instance(s) exceed the $FIT a process can hold here" >&2
    exit 2
  fi
  echo "scale: $SCALE_N relays held at once over $INST service instance(s) for ${SCALE_HOLD}s" >&2
  pp=$(free_ports $((3 * INST)))
  read -ra SP_ <<<"$pp"
  SYNC=$OUT/scale-sync
  mkdir -p "$SYNC"
  S_PORT=() S_VNC=() S_PID=() S_BE=() S_N=()
  for ((i = 0; i < INST; i++)); do
    vnc=${SP_[3 * i]} be=${SP_[3 * i + 1]} port=${SP_[3 * i + 2]}
    "$LOAD" backend --connect "$be" --answer "127.0.0.1:$vnc" --limit $((SCALE_HOLD + 900)) \
      >"$OUT/scale-backend-$((i + 1)).log" 2>&1 &
    S_BE+=($!)
    track_pid $!
    start_service "service-scale-$((i + 1))" "$be" "$port"
    S_PORT+=("$port") S_VNC+=("$vnc") S_PID+=("$SVC_PID")
    S_N+=($((SCALE_N / INST + (i < SCALE_N % INST ? 1 : 0))))
  done
  for ((i = 0; i < INST; i++)); do wait_for_port "${S_PORT[i]}"; wait_for_port "${SP_[3 * i + 1]}"; done
  L_PID=()
  for ((i = 0; i < INST; i++)); do
    say "scale service-$((i + 1)) --relays ${S_N[i]} --hold $SCALE_HOLD --pid ${S_PID[i]}"
    "$LOAD" scale --label "service-$((i + 1))" --connect "${S_PORT[i]}" --mode ws --vnc-port "${S_VNC[i]}" \
      --relays "${S_N[i]}" --hold "$SCALE_HOLD" --pid "${S_PID[i]}" --sync "$SYNC" --parties "$INST" \
      >"$OUT/scale-$((i + 1)).jsonl" 2>"$OUT/scale-$((i + 1)).err" &
    L_PID+=($!)
    track_pid $!
  done
  # each load process ends by itself: it bounds its own run (hold, meeting, release and memory watch included)
  for ((i = 0; i < INST; i++)); do
    rc=0
    wait "${L_PID[i]}" || rc=$?
    cat "$OUT/scale-$((i + 1)).jsonl" >>"$RES"
    if ((rc != 0)) && ! grep -q '"error"' "$OUT/scale-$((i + 1)).jsonl"; then
      echo "{\"relay\":\"service-$((i + 1))\",\"scenario\":\"scale\",\"error\":\"load tool exited with $rc\"}" >>"$RES"
    fi
  done
  say "scale done"
  for ((i = 0; i < INST; i++)); do stop_pid "${S_PID[i]}"; stop_pid "${S_BE[i]}"; done
fi

# a failed scenario shows in the table's footer and the exit status, and the chart is drawn all the same
status=0
say "report"
python3 "$ROOT/bench/report.py" "$RES" --mode "$MODE" --chart-dir "$OUT" ${ONLY:+--only "$ONLY"} || status=$?
if [[ $MODE == full && -z $ONLY ]]; then
  gnuplot -e "dir='$OUT'" "$ROOT/bench/plot.gp" && echo "chart: $OUT/performance.png" >&2
fi
echo "bench/run.sh $MODE${ONLY:+ ($ONLY only)}: $(since) s" >&2
exit $status
