#!/usr/bin/env bash
# Three instances of one binary under [fleet], sharing Debian's redis-server on
# loopback (nothing written to disk), with a fake backend and a fake VNC server
# (bench/fleet_bench.py peers). Measures, each on a fresh store and fresh
# instances:
#   - end by name: ROUNDS rounds of 9 relays of one name, 3 on each instance,
#     ended by DELETE /sessions?name= sent to each instance in turn, timed
#     until the last viewer has its close frame;
#   - racing admissions: 10 000 upgrades at once spread over the instances,
#     under [clients] max_relays_per_client = 5, then (without it) under
#     [sessions] max_sessions_per_name = 3 for one name.
# One JSON line per measurement on standard output (also in OUT/results.jsonl),
# then a summary; exit status 1 when a round's "closed" was not 9, a viewer
# missed its close frame, or any admission went over its cap. With gnuplot
# installed, the latencies are drawn in SVG (default docs/fleet-end-latency.svg).
#
#   bash bench/fleet_bench.sh BIN [ROUNDS]
#
# An admission whose store check takes longer than [fleet] store_timeout (50 ms
# by default) counts the store as down and, under when_store_down = open, is
# held to the instance's own limits alone: on a busy machine that shows here
# as admissions over the cap, with the store timeouts beside them in the JSON line.
# FLEET_EXTRA="store_timeout = 2s" measures the store's own checks.
#
# PHASES (default "end client name") picks measurements and their order; OUT
# (default build/fleet-bench) keeps the confs and the logs; COUNT (10000)
# and CONCURRENCY (600) shape the racing admissions; FLEET_EXTRA is appended
# to every instance's [fleet] section (such as "store_timeout = 200ms").
set -euo pipefail
(($# >= 1)) || { echo "usage: bench/fleet_bench.sh BIN [ROUNDS]" >&2; exit 2; }
BIN=$(realpath "$1") ROUNDS=${2:-100}
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
OUT=${OUT:-$ROOT/build/fleet-bench}
SVG=${SVG:-$ROOT/docs/fleet-end-latency.svg}
TOOL=$ROOT/bench/fleet_bench.py
[[ -x $BIN ]] || { echo "$BIN is not an executable" >&2; exit 2; }
command -v redis-server >/dev/null || { echo "needs Debian's redis-server (apt-get install redis-server)" >&2; exit 2; }
rm -rf "$OUT" && mkdir -p "$OUT"

# shellcheck source=../scripts/lib/proc.sh
source "$ROOT/scripts/lib/proc.sh"
FLEET_PIDS=()
# stops the store and the instances of one measurement (TERM, 5 s, then KILL)
# and leaves the rest tracked
stop_fleet() {
  local others=() p
  for p in "${TRACKED_PIDS[@]}"; do [[ " ${FLEET_PIDS[*]} " == *" $p "* ]] || others+=("$p"); done
  TRACKED_PIDS=("${FLEET_PIDS[@]}")
  stop_tracked
  TRACKED_PIDS=("${others[@]}")
  FLEET_PIDS=()
}
trap 'stop_fleet; stop_tracked' EXIT
# a signal ends the run through the EXIT trap too, so nothing is left behind
trap 'exit 143' TERM
trap 'exit 130' INT

# the sessions API's token, for the instances' conf.ini and, through the
# environment, for the tool; never on a command line
FLEET_BENCH_TOKEN=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
export FLEET_BENCH_TOKEN

read -r BACKEND VNC <<<"$(free_ports 2)"
python3 "$TOOL" peers --backend-port "$BACKEND" --vnc-port "$VNC" >"$OUT/peers.log" 2>&1 &
track_pid $!
wait_for_port "$BACKEND"
wait_for_port "$VNC"

# start_fleet LABEL SESSIONS_LINES OTHER_SECTIONS: a fresh store and three
# instances a, b, c in OUT/LABEL; sets INSTANCES for the tool. Each wait
# allows 30 s: three debug builds starting at once on a busy 2-core machine
# have taken more than the usual 10.
start_fleet() {
  local dir=$OUT/$1 ports store name port ops i=0
  read -r -a ports <<<"$(free_ports 7)"
  store=${ports[0]}
  mkdir -p "$dir"
  redis-server --port "$store" --bind 127.0.0.1 --save "" --appendonly no >"$dir/redis.log" 2>&1 &
  FLEET_PIDS+=($!)
  track_pid $!
  wait_for_port "$store" 30
  INSTANCES=
  for name in a b c; do
    port=${ports[$((1 + 2 * i))]} ops=${ports[$((2 + 2 * i))]} i=$((i + 1))
    mkdir -p "$dir/$name"
    write_conf "$dir/$name/conf.ini" "$port" "$BACKEND" bench-key
    printf '[operations]\nmetrics = 127.0.0.1:%s\naddress = 127.0.0.1\n[sessions]\nadmin_token = %s\n%b[fleet]\nstore = redis://127.0.0.1:%s\ninstance = %s\nlease = 30s\n%b%b' \
      "$ops" "$FLEET_BENCH_TOKEN" "$2" "$store" "$name" "${FLEET_EXTRA:+$FLEET_EXTRA\n}" "$3" >>"$dir/$name/conf.ini"
    (cd "$dir/$name" && exec "$BIN" >stdout.log 2>stderr.log) &
    FLEET_PIDS+=($!)
    track_pid $!
    INSTANCES+=${INSTANCES:+,}$name:$port:$ops
  done
  for name in a b c; do
    IFS=: read -r _ port ops <<<"$(tr , '\n' <<<"$INSTANCES" | grep "^$name:")"
    wait_for_port "$port" 30
    wait_for_port "$ops" 30
  done
  python3 "$TOOL" ready --instances "$INSTANCES" --wait 30
}

RESULTS=$OUT/results.jsonl
: >"$RESULTS"
failed=0
# the tool runs in the background so that a signal is taken at once (bash
# defers its traps while a foreground command runs), and stops with the fleet
measure() {
  python3 "$TOOL" "$@" --instances "$INSTANCES" --binary "$BIN" >"$OUT/line.json" &
  FLEET_PIDS+=($!)
  track_pid $!
  wait $! || failed=1
  tee -a "$RESULTS" <"$OUT/line.json"
}

for phase in ${PHASES:-end client name}; do
  case $phase in
    end)
      echo "end by name: $ROUNDS rounds" >&2
      start_fleet end "" ""
      measure end --rounds "$ROUNDS"
      ;;
    client)
      echo "racing admissions under max_relays_per_client = 5" >&2
      start_fleet client "" $'[clients]\nmax_relays_per_client = 5\n'
      measure admit --cap client --cap-limit 5 --count "${COUNT:-10000}" --concurrency "${CONCURRENCY:-600}"
      ;;
    name)
      echo "racing admissions under max_sessions_per_name = 3" >&2
      start_fleet name 'max_sessions_per_name = 3\n' ""
      measure admit --cap name --cap-limit 3 --count "${COUNT:-10000}" --concurrency "${CONCURRENCY:-600}"
      ;;
    *) echo "unknown phase $phase (end, client, name)" >&2; exit 2 ;;
  esac
  stop_fleet
done

echo
python3 "$TOOL" summary --expect "${PHASES:-end client name}" "$RESULTS" || failed=1
if [[ " ${PHASES:-end} " != *" end "* ]]; then
  :
elif ! command -v gnuplot >/dev/null; then
  echo "no chart: gnuplot is not installed (apt-get install gnuplot-nox)"
elif python3 "$TOOL" dat "$RESULTS" >"$OUT/end.dat" &&
  gnuplot -e "dat='$OUT/end.dat'; out='$SVG'; what='$(awk -F/ '{print $(NF-3) "/" $(NF-2) "/" $(NF-1) "/" $NF}' <<<"$BIN")'" \
    "$ROOT/bench/fleet_plot.gp"; then
  echo "chart: $SVG"
else
  echo "no chart: gnuplot failed" >&2
  failed=1
fi
exit "$failed"
