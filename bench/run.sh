#!/usr/bin/env bash
# Side-by-side runs: the service, the C floor relay, socat -b2048, Debian's
# websockify and no relay at all, under the same load tool; prints one table
# (bench/report.py) and leaves the results, chart data and logs in OUT.
#
#   bash bench/run.sh quick    # under a minute
#   bash bench/run.sh full     # a few minutes; the figures in docs/performance.md
#
# Environment: OUT (results directory, default build/bench-run/MODE),
# TARN_NO_BUILD=1 (use the binaries already built), TARN_SERVICE_BIN (another
# service binary to measure, e.g. one built from a scratch worktree).
set -euo pipefail

MODE=${1:-quick}
case "$MODE" in quick | full) ;; *) echo "usage: bench/run.sh quick|full" >&2; exit 2 ;; esac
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

# ---- processes we start, and stop on every exit
PIDS=()
GROUPS_=()
cleanup() {
  local p
  for p in "${GROUPS_[@]}"; do kill -- "-$p" 2>/dev/null || true; done
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() { # port: up to 10 s for something to listen there
  local i
  for ((i = 0; i < 200; i++)); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.05
  done
  echo "nothing listens on port $1" >&2
  return 1
}
stop_pid() { kill "$1" 2>/dev/null || true; wait "$1" 2>/dev/null || true; }

VNC=$(free_port)       # the load tool's own VNC server, behind every relay
FASTB=$(free_port)     # the load tool's static backend
REFB=$(free_port)      # the reference backend

"$LOAD" backend --connect "$FASTB" --answer "127.0.0.1:$VNC" --limit 3600 >"$OUT/fast-backend.log" 2>&1 &
PIDS+=($!)
echo "bench-token 127.0.0.1:$VNC" >"$OUT/tokens.txt"
python3 "$ROOT/examples/reference_backend.py" --listen "127.0.0.1:$REFB" --key "$KEY" --tokens "$OUT/tokens.txt" \
  >"$OUT/ref-backend.log" 2>&1 &
PIDS+=($!)

# start_service NAME BACKEND_PORT: a service instance in its own directory; sets SVC_PORT and SVC_PID
start_service() {
  local dir=$OUT/$1
  SVC_PORT=$(free_port)
  mkdir -p "$dir"
  printf '[websocket]\nport = %s\nserver = http://127.0.0.1:%s\nkey = %s\n' "$SVC_PORT" "$2" "$KEY" >"$dir/conf.ini"
  (cd "$dir" && exec "$SERVICE_BIN" >"$dir/stdout.log" 2>"$dir/stderr.log") &
  SVC_PID=$!
  PIDS+=($SVC_PID)
  wait_port "$SVC_PORT"
}

start_service service "$FASTB"
SVC=$SVC_PORT
start_service service-ref "$REFB"
SVCREF=$SVC_PORT
FLOOR=$(free_port)
"$B/bench/floor-relay" "$FLOOR" "$VNC" &
PIDS+=($!)
SOCAT=$(free_port)
setsid socat -b2048 "TCP-LISTEN:$SOCAT,bind=127.0.0.1,reuseaddr,fork,backlog=4096" "TCP:127.0.0.1:$VNC" \
  2>"$OUT/socat.log" &
GROUPS_+=($!)
WSFY=$(free_port)
setsid websockify "127.0.0.1:$WSFY" "127.0.0.1:$VNC" >"$OUT/websockify.log" 2>&1 &
GROUPS_+=($!)
wait_port "$FASTB"; wait_port "$REFB"; wait_port "$FLOOR"; wait_port "$SOCAT"; wait_port "$WSFY"

# the relays side by side: label, port, mode
RELAYS=("service $SVC ws" "floor $FLOOR tcp" "socat $SOCAT tcp" "websockify $WSFY ws" "direct $VNC tcp")

if [[ $MODE == quick ]]; then
  W=(--warmup 0.2 --seconds 0.6)
  DOWN_N=(1 8) UP_N=(1) RTT_N=(1 500) ADMIT_S=1
  IDLE_SVC=2000 IDLE_FLOOR=500 IDLE_FORK=10 SCALE_N=0 SCALE_HOLD=0
else
  W=(--warmup 1 --seconds 5)
  DOWN_N=(1 8 64) UP_N=(1 8) RTT_N=(1 50 500) ADMIT_S=5
  IDLE_SVC=9900 IDLE_FLOOR=2000 IDLE_FORK=100 SCALE_N=9900 SCALE_HOLD=60
fi

# Each relay holds two descriptors per viewer, and so does the load tool: the
# hard limit bounds how many relays one process can hold on this machine.
HARD=$(ulimit -Hn)
FIT=$(((HARD - 100) / 2))
((IDLE_SVC > FIT)) && IDLE_SVC=$FIT
((SCALE_N > FIT)) && SCALE_N=$FIT
echo "{\"note\":\"nofile_hard\",\"value\":$HARD}" >>"$RES"

load() { # scenario label port mode args...: one run of the load tool, its line kept
  local sc=$1 label=$2 port=$3 mode=$4
  shift 4
  echo "  $(date +%T) $sc $label $*" >&2
  "$LOAD" "$sc" --label "$label" --connect "$port" --mode "$mode" --vnc-port "$VNC" "$@" | tee -a "$RES" >/dev/null ||
    echo "{\"relay\":\"$label\",\"scenario\":\"$sc\",\"error\":\"load tool exited with $?\"}" >>"$RES"
}

echo "bulk and round trips" >&2
for r in "${RELAYS[@]}"; do
  read -r label port mode <<<"$r"
  for n in "${DOWN_N[@]}"; do load down "$label" "$port" "$mode" --relays "$n" "${W[@]}"; done
  for n in "${UP_N[@]}"; do load up "$label" "$port" "$mode" --relays "$n" "${W[@]}"; done
  for n in "${RTT_N[@]}"; do
    # websockify forks a process per viewer: 500 of them take half a minute to open
    [[ $label == websockify && $n -gt 50 && $MODE == quick ]] && continue
    load rtt "$label" "$port" "$mode" --relays "$n" "${W[@]}"
  done
done

echo "admissions" >&2
load admit service "$SVCREF" ws --openers 50 --warmup 0.5 --seconds "$ADMIT_S"
load admit service-fast "$SVC" ws --openers 50 --warmup 0.5 --seconds "$ADMIT_S"
for r in "${RELAYS[@]:1}"; do
  read -r label port mode <<<"$r"
  # the forking relays take over a second per opening under 50 openers: give them a longer window
  s=$ADMIT_S
  [[ $label == socat || $label == websockify ]] && ((s < 4)) && s=4
  load admit "$label" "$port" "$mode" --openers 50 --warmup 0.5 --seconds "$s"
done
post() { # label port args...: the backend alone
  local label=$1 port=$2
  shift 2
  "$LOAD" post --label "$label" --connect "$port" "$@" >>"$RES" ||
    echo "{\"relay\":\"$label\",\"scenario\":\"post\",\"error\":\"load tool exited with $?\"}" >>"$RES"
}
post ref-backend "$REFB" --openers 50 --warmup 0.5 --seconds "$ADMIT_S"
post fast-backend "$FASTB" --openers 50 --warmup 0.5 --seconds "$ADMIT_S"
# one admission at a time: the service's own share is its time less the backend's and the dial's
load admit service-fast-1 "$SVC" ws --openers 1 --warmup 0.3 --seconds "$ADMIT_S"
post fast-backend-1 "$FASTB" --openers 1 --warmup 0.3 --seconds "$ADMIT_S"
load admit direct-1 "$VNC" tcp --openers 1 --warmup 0.3 --seconds "$ADMIT_S"

echo "memory per idle relay (fresh instances)" >&2
start_service service-idle "$FASTB"
load idle service "$SVC_PORT" ws --relays "$IDLE_SVC" --pid "$SVC_PID"
stop_pid "$SVC_PID"
P=$(free_port)
"$B/bench/floor-relay" "$P" "$VNC" &
FP=$!
PIDS+=($FP)
wait_port "$P"
load idle floor "$P" tcp --relays "$IDLE_FLOOR" --pid "$FP"
stop_pid "$FP"
P=$(free_port)
setsid socat -b2048 "TCP-LISTEN:$P,bind=127.0.0.1,reuseaddr,fork,backlog=4096" "TCP:127.0.0.1:$VNC" \
  2>"$OUT/socat-idle.log" &
SP=$!
GROUPS_+=($SP)
wait_port "$P"
load idle socat "$P" tcp --relays "$IDLE_FORK" --pid "$SP"
P=$(free_port)
setsid websockify "127.0.0.1:$P" "127.0.0.1:$VNC" >"$OUT/websockify-idle.log" 2>&1 &
WP=$!
GROUPS_+=($WP)
wait_port "$P"
load idle websockify "$P" ws --relays "$IDLE_FORK" --pid "$WP"

if ((SCALE_N > 0)); then
  echo "scale: $SCALE_N relays held ${SCALE_HOLD}s" >&2
  start_service service-scale "$FASTB"
  load scale service "$SVC_PORT" ws --relays "$SCALE_N" --hold "$SCALE_HOLD" --pid "$SVC_PID"
  stop_pid "$SVC_PID"
fi

# a failed scenario shows in the table's footer and the exit status, and the chart is drawn all the same
status=0
python3 "$ROOT/bench/report.py" "$RES" --mode "$MODE" --chart-dir "$OUT" || status=$?
if [[ $MODE == full ]]; then
  gnuplot -e "dir='$OUT'" "$ROOT/bench/plot.gp" && echo "chart: $OUT/performance.png" >&2
fi
exit $status
