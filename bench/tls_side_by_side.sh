#!/usr/bin/env bash
# wss:// side by side: the service with native TLS ([tls]), nginx ending TLS
# in front of the plain service (deploy/nginx-tls.conf, its per-client limits
# off), Debian's websockify with --cert, and the plain service as the
# reference, under the same load tool (wss:// viewers that verify the
# server's certificate and check every byte). Rounds are interleaved: each
# scenario runs against every mode in turn, round after round. Prints one
# markdown table (median [min–max] per mode, native ÷ front against the
# targets) and leaves it, the raw lines, a chart and the logs in OUT.
#
#   bash bench/tls_side_by_side.sh                 # 5 rounds, about 15 minutes here
#   ROUNDS=1 QUICK=1 bash bench/tls_side_by_side.sh  # short windows, few idle relays: a check of the script
#
# Environment: OUT (default build/bench-tls), ROUNDS (5), QUICK=1, TARN_NO_BUILD=1
# (use the binaries already built), IDLE_RELAYS (idle relays per memory reading, 2000).
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
B=$ROOT/build/release
OUT=${OUT:-$ROOT/build/bench-tls}
ROUNDS=${ROUNDS:-5}
LOAD=$B/bench/tarn-load
SERVICE_BIN=$B/src/tarnbox-wsvnc
KEY=bench-key

say() { echo "  $(date +%T) $*" >&2; }

need=()
command -v nginx >/dev/null || need+=(nginx)
command -v websockify >/dev/null || need+=(websockify)
command -v gnuplot >/dev/null || need+=(gnuplot-nox)
command -v openssl >/dev/null || need+=(openssl)
if ((${#need[@]})); then
  apt-get update -qq && apt-get install -y -qq "${need[@]}" >/dev/null
fi
if [[ ${TARN_NO_BUILD:-0} != 1 ]]; then
  (cd "$ROOT" && cmake --preset release >/dev/null &&
    cmake --build --preset release --target tarnbox-wsvnc tarn-load >/dev/null)
fi

if [[ ${QUICK:-0} == 1 ]]; then
  WB=(--warmup 0.2 --seconds 0.6) WR=(--warmup 0.2 --seconds 1) WA=(--warmup 0.3 --seconds 1)
  IDLE=${IDLE_RELAYS:-200} IDLE_WSFY=5 SETTLE=2
else
  WB=(--warmup 0.5 --seconds 2) WR=(--warmup 0.5 --seconds 3) WA=(--warmup 0.5 --seconds 3)
  # a sweep (every 8 s) pings each relay before the reading: what TLS holds after it is what stays
  IDLE=${IDLE_RELAYS:-2000} IDLE_WSFY=20 SETTLE=9
fi

rm -rf "$OUT" && mkdir -p "$OUT"
RES=$OUT/results.jsonl
: >"$RES"

# shellcheck source=../scripts/lib/proc.sh
source "$ROOT/scripts/lib/proc.sh"
# shellcheck source=../scripts/lib/nginx.sh
source "$ROOT/scripts/lib/nginx.sh"
# shellcheck source=../scripts/lib/fixtures.sh
source "$ROOT/scripts/lib/fixtures.sh"
trap stop_tracked EXIT
trap 'exit 130' INT TERM

# --- a throw-away CA and the served certificate (for localhost and 127.0.0.1) ---------
pki=$OUT/pki
make_test_pki "$pki" DNS:localhost,IP:127.0.0.1
TLS=(--tls-ca "$pki/ca.pem" --tls-name localhost)

read -r VNC BE <<<"$(free_ports 2)"
# the load tool's static backend: every viewer is sent to the load tool's own VNC server
"$LOAD" backend --connect "$BE" --answer "127.0.0.1:$VNC" --limit 36000 >"$OUT/backend.log" 2>&1 &
track_pid $!
wait_for_port "$BE"

# start_service NAME PORT [tls]: a service instance in its own directory; sets PID
start_service() {
  local dir=$OUT/$1
  mkdir -p "$dir"
  write_conf "$dir/conf.ini" "$2" "$BE" "$KEY"
  if [[ ${3:-} == tls ]]; then
    printf '[tls]\ncertificate = %s\nprivate_key = %s\n' "$pki/fullchain.pem" "$pki/key.pem" >>"$dir/conf.ini"
  fi
  (cd "$dir" && exec "$SERVICE_BIN" >"$dir/stdout.log" 2>"$dir/stderr.log") &
  PID=$!
  track_pid "$PID"
}

# start_nginx NAME PORT UPSTREAM_PORT: nginx from deploy/nginx-tls.conf in front of one plain
# instance; each replaced text must be found exactly once, as the browser suite checks it
start_nginx() {
  local ngx=$OUT/$1 site i
  mkdir -p "$ngx/tmp" "$ngx/logs"
  site=$(<"$ROOT/deploy/nginx-tls.conf")
  local -a subs=(
    'listen 443 ssl;' "listen 127.0.0.1:$2 ssl;"
    'server 127.0.0.1:8080;' "server 127.0.0.1:$3;"
    'server 127.0.0.1:8081;' '# one instance behind the front in this run'
    'limit_req zone=tarnbox_wsvnc_req burst=20 nodelay;' '# limit_req off: one client address makes every viewer here'
    'limit_conn tarnbox_wsvnc_conn 20;' '# limit_conn off: one client address holds every relay here'
    /etc/ssl/certs/vnc.example.org.pem "$pki/fullchain.pem"
    /etc/ssl/private/vnc.example.org.key "$pki/key.pem"
    /var/log/nginx/tarnbox-wsvnc.access.log "$ngx/logs/access.log"
    /var/log/nginx/tarnbox-wsvnc.error.log "$ngx/logs/tls-error.log"
  )
  for ((i = 0; i < ${#subs[@]}; i += 2)); do
    replace_once site deploy/nginx-tls.conf "${subs[i]}" "${subs[i + 1]}"
  done
  printf '%s\n' "$site" >"$ngx/tarnbox-wsvnc.conf"
  # Around it, what Debian's nginx.conf gives (a worker per core), with room for the idle relays
  nginx_main_conf "$ngx" auto 8192 "worker_rlimit_nofile 16384;" "sendfile on; tcp_nopush on;"
  nginx -p "$ngx" -c "$ngx/nginx.conf" -e "$ngx/logs/error.log" -g 'daemon off; user root;' &
  PID=$!
  track_pid "$PID"
}

# start_websockify NAME PORT: Debian's websockify ending TLS itself, relaying straight to the VNC server
start_websockify() {
  setsid websockify --cert "$pki/fullchain.pem" --key "$pki/key.pem" --ssl-only "127.0.0.1:$2" \
    "127.0.0.1:$VNC" >"$OUT/$1.log" 2>&1 &
  PID=$!
  track_group "$PID"
}

# The modes under bulk, round trip and admissions, started once
read -r P_PLAIN P_NATIVE P_BEHIND P_FRONT P_WSFY <<<"$(free_ports 5)"
declare -A PIDS
start_service plain "$P_PLAIN"
PIDS[plain]=$PID
start_service native "$P_NATIVE" tls
PIDS[native]=$PID
start_service behind "$P_BEHIND"
PIDS[behind]=$PID
start_nginx front "$P_FRONT" "$P_BEHIND"
PIDS[front]=$PID
start_websockify websockify "$P_WSFY"
PIDS[websockify]=$PID
for p in "$P_PLAIN" "$P_NATIVE" "$P_BEHIND" "$P_FRONT" "$P_WSFY"; do wait_for_port "$p"; done
MODES=("plain $P_PLAIN" "native $P_NATIVE" "front $P_FRONT" "websockify $P_WSFY")
# the processes that make each mode's relay, for the CPU an admission costs them
declare -A TREES=([plain]="${PIDS[plain]}" [native]="${PIDS[native]}" [front]="${PIDS[front]} ${PIDS[behind]}"
  [websockify]="${PIDS[websockify]}")

# cpu_ticks PID...: CPU time of the processes and all below them, the reaped ones included (clock ticks)
cpu_ticks() {
  local t=0 p c
  for p in "$@"; do
    for c in $p $(pgrep -P "$p"); do
      # utime stime cutime cstime; a process gone meanwhile counts nothing
      t=$((t + $(awk '{print $14 + $15 + $16 + $17}' "/proc/$c/stat" 2>/dev/null || echo 0)))
    done
  done
  echo "$t"
}

load() { # scenario mode port round args...: one run of the load tool, its line kept with its round
  local sc=$1 mode=$2 port=$3 round=$4 line rc=0
  shift 4
  local -a tls=()
  [[ $mode != plain ]] && tls=("${TLS[@]}")
  say "round $round: $sc $mode $*"
  line=$("$LOAD" "$sc" --label "$mode" --connect "$port" --vnc-port "$VNC" "${tls[@]}" "$@") || rc=$?
  [[ -n $line ]] || line="{\"relay\":\"$mode\",\"scenario\":\"$sc\",\"error\":\"load tool exited with $rc\"}"
  printf '%s\n' "${line%\}},\"round\":$round}" >>"$RES"
}

uptime >"$OUT/uptime-before.txt"
# cpu_per_unit MODE ROUND TICKS SCENARIO FIELD NAME WARMUP SECONDS: the relay's CPU over the whole
# run of the load tool's last line (warm-up and the tail included) per unit of FIELD at the window's
# rate, as one more result line: the same slight overcount for every mode
cpu_per_unit() {
  python3 -S - "$RES" "$@" "$(getconf CLK_TCK)" <<'PY'
import json, sys
res, mode, rnd, ticks, sc, field, name, warm, secs, hz = sys.argv[1:]
last = json.loads(open(res).read().splitlines()[-1])
if last.get(field, 0) > 0:
    ms = int(ticks) * 1000 / int(hz) / (last[field] * (float(warm) + float(secs)))
    print(json.dumps({"relay": mode, "scenario": sc, "relays": last.get("relays"), name: round(ms, 4),
                      "round": int(rnd)}, separators=(",", ":")), file=open(res, "a"))
PY
}

for ((round = 1; round <= ROUNDS; round++)); do
  for sc in "down 1" "down 8" "up 1" "up 8"; do
    read -r s n <<<"$sc"
    for m in "${MODES[@]}"; do
      read -r mode port <<<"$m"
      # shellcheck disable=SC2086 # a list of pids
      c0=$(cpu_ticks ${TREES[$mode]})
      load "$s" "$mode" "$port" "$round" --relays "$n" "${WB[@]}"
      # shellcheck disable=SC2086
      c1=$(cpu_ticks ${TREES[$mode]})
      # where the cores are the limit (the viewers elsewhere), what a MB costs the relay decides
      cpu_per_unit "$mode" "$round" "$((c1 - c0))" "${s}_cpu" mbps ms_per_mb "${WB[1]}" "${WB[3]}"
    done
  done
  for m in "${MODES[@]}"; do
    read -r mode port <<<"$m"
    load rtt "$mode" "$port" "$round" --relays 1 "${WR[@]}"
  done
  for m in "${MODES[@]}"; do
    read -r mode port <<<"$m"
    # shellcheck disable=SC2086 # a list of pids
    c0=$(cpu_ticks ${TREES[$mode]})
    load admit "$mode" "$port" "$round" --openers 50 "${WA[@]}"
    # shellcheck disable=SC2086
    c1=$(cpu_ticks ${TREES[$mode]})
    cpu_per_unit "$mode" "$round" "$((c1 - c0))" admit_cpu per_s ms_per_admission "${WA[1]}" "${WA[3]}"
  done

  # memory per idle relay, each mode on fresh processes
  read -r I_PLAIN I_NATIVE I_BEHIND I_FRONT I_WSFY <<<"$(free_ports 5)"
  start_service "plain-idle-$round" "$I_PLAIN"
  wait_for_port "$I_PLAIN"
  load idle plain "$I_PLAIN" "$round" --relays "$IDLE" --settle "$SETTLE" --pid "$PID"
  stop_pid "$PID"
  start_service "native-idle-$round" "$I_NATIVE" tls
  wait_for_port "$I_NATIVE"
  load idle native "$I_NATIVE" "$round" --relays "$IDLE" --settle "$SETTLE" --pid "$PID"
  stop_pid "$PID"
  start_service "behind-idle-$round" "$I_BEHIND"
  svc=$PID
  start_nginx "front-idle-$round" "$I_FRONT" "$I_BEHIND"
  wait_for_port "$I_BEHIND"
  wait_for_port "$I_FRONT"
  load idle front "$I_FRONT" "$round" --relays "$IDLE" --settle "$SETTLE" --pid "$PID" --pid-also "$svc"
  stop_pid "$PID"
  stop_pid "$svc"
  start_websockify "websockify-idle-$round" "$I_WSFY"
  wait_for_port "$I_WSFY"
  load idle websockify "$I_WSFY" "$round" --relays "$IDLE_WSFY" --settle "$SETTLE" --pid "$PID"
  kill -TERM -- "-$PID" 2>/dev/null || true
done
uptime >"$OUT/uptime-after.txt"

status=0
python3 "$ROOT/bench/tls_report.py" "$RES" --chart-dir "$OUT" | tee "$OUT/table.md" || status=$?
gnuplot -e "dir='$OUT'" "$ROOT/bench/tls_plot.gp" && echo "chart: $OUT/tls.png" >&2
echo "load before: $(<"$OUT/uptime-before.txt")" >&2
echo "load after:  $(<"$OUT/uptime-after.txt")" >&2
exit $status
