#!/usr/bin/env bash
# One service process holding 100 000 relays: opened, held while the keepalive
# sweep pings every viewer (every 8 s), a further batch opened while they are
# held, a probe down and back through every relay, then all closed from the
# viewers' side. Prints memory per relay, the sweep as the viewers saw it
# (gaps between a viewer's pings, each pass's span), admissions per second
# while held, and how long the service took to let go. Not part of CI: it
# takes a few minutes and most of the machine.
#
#   sudo bash bench/scale_100k.sh
#
# Environment: OUT (default build/bench-run/scale-100k), TARN_NO_BUILD=1,
# TARN_SERVICE_BIN, SCALE_RELAYS (100000), SCALE_EXTRA (2000, opened while
# held), SCALE_HOLD (30 s: three sweep periods and more), SCALE_SOURCES (5
# viewer source addresses, 127.0.0.2 ..), SCALE_VNC_HOSTS (8 VNC addresses,
# 127.0.1.1 ..), SCALE_OPENERS (100), SCALE_CONF_EXTRA (lines added to the
# service's conf.ini, such as a [sessions] section with limits).
#
# Root is needed for the descriptor limits (each relay holds two descriptors
# in the service and two in the load tool) and for the few kernel settings
# raised for the run, which are put back when it ends.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
B=$ROOT/build/release
OUT=${OUT:-$ROOT/build/bench-run/scale-100k}
LOAD=$B/bench/tarn-load
SERVICE_BIN=${TARN_SERVICE_BIN:-$B/src/tarnbox-wsvnc}
N=${SCALE_RELAYS:-100000}
EXTRA=${SCALE_EXTRA:-2000}
HOLD=${SCALE_HOLD:-30}
SOURCES=${SCALE_SOURCES:-5}
VNC_HOSTS=${SCALE_VNC_HOSTS:-8}
OPENERS=${SCALE_OPENERS:-100}
KEY=bench-key

say() { echo "  $(date +%T) $*" >&2; }

if ((EUID != 0)); then
  echo "scale_100k: run as root (descriptor limits and kernel settings for the run)" >&2
  exit 2
fi
# Each relay holds two descriptors in the service and two in the load tool:
# both need a limit of 2 x (relays) and some. Raising the hard limit takes
# CAP_SYS_RESOURCE; where it is withheld (a container), the run holds as many
# relays as the hard limit allows and says so.
NR_OPEN=$(cat /proc/sys/fs/nr_open)
WANT=$((2 * (N + EXTRA) + 1000))
((WANT > NR_OPEN)) && WANT=$NR_OPEN
if ! ulimit -Hn "$WANT" 2>/dev/null && (($(ulimit -Hn) < WANT)); then
  HARD=$(ulimit -Hn)
  FIT=$(((HARD - 100) / 2))
  WHY="setrlimit refused"
  (((0x$(awk '/^CapEff/ {print $2}' /proc/self/status) >> 24) & 1)) || WHY="no CAP_SYS_RESOURCE"
  CAP_NOTE="the open-file hard limit is $HARD and cannot be raised here ($WHY): one process holds at most $FIT relays"
  echo "scale_100k: $CAP_NOTE; holding $((FIT - EXTRA)) + $EXTRA instead of $N + $EXTRA" >&2
  N=$((FIT - EXTRA))
fi
ulimit -n "$(ulimit -Hn)"
# about 28 000 ports per source address towards one destination
read -r PLO PHI </proc/sys/net/ipv4/ip_local_port_range
PORTS=$((PHI - PLO + 1))
if (((N + EXTRA) > SOURCES * PORTS * 9 / 10 || (N + EXTRA) > VNC_HOSTS * PORTS * 9 / 10)); then
  echo "scale_100k: $((N + EXTRA)) relays over $SOURCES source and $VNC_HOSTS VNC addresses of $PORTS ports each: raise SCALE_SOURCES / SCALE_VNC_HOSTS" >&2
  exit 2
fi

if [[ ${TARN_NO_BUILD:-0} != 1 ]]; then
  (cd "$ROOT" && cmake --preset release >/dev/null && cmake --build --preset release --target tarnbox-wsvnc tarn-load >/dev/null)
fi

rm -rf "$OUT" && mkdir -p "$OUT"

# shellcheck source=../scripts/lib/proc.sh
source "$ROOT/scripts/lib/proc.sh"

# kernel settings for the run only: every closed relay leaves a TIME_WAIT on
# each side and the viewers' closes leave as many orphans for a moment
SYSCTLS=(net.ipv4.tcp_max_tw_buckets net.ipv4.tcp_max_orphans)
declare -A SAVED=()
for k in "${SYSCTLS[@]}"; do SAVED[$k]=$(sysctl -n "$k"); done
restore() {
  stop_tracked
  for k in "${SYSCTLS[@]}"; do sysctl -qw "$k=${SAVED[$k]}" || true; done
}
trap restore EXIT
want=$((4 * (N + EXTRA)))
for k in "${SYSCTLS[@]}"; do ((SAVED[$k] >= want)) || sysctl -qw "$k=$want"; done

read -r VNC BE SVC <<<"$(free_ports 3)"
ANSWER=""
for ((i = 1; i <= VNC_HOSTS; i++)); do ANSWER+="${ANSWER:+,}127.0.1.$i:$VNC"; done

"$LOAD" backend --connect "$BE" --answer "$ANSWER" --limit 7200 >"$OUT/backend.log" 2>&1 &
track_pid $!
mkdir -p "$OUT/service"
write_conf "$OUT/service/conf.ini" "$SVC" "$BE" "$KEY"
printf '%s\n' "${SCALE_CONF_EXTRA:-}" >>"$OUT/service/conf.ini"
(cd "$OUT/service" && exec "$SERVICE_BIN" >stdout.log 2>stderr.log) &
SVC_PID=$!
track_pid "$SVC_PID"
wait_for_port "$BE"
wait_for_port "$SVC"
echo "service nofile $(awk '/Max open files/ {print $4, $5}' "/proc/$SVC_PID/limits")${CAP_NOTE:+; $CAP_NOTE}" |
  tee "$OUT/limits.txt" >&2

say "uptime before: $(uptime)"
uptime >"$OUT/uptime-before.txt"
CMD=("$LOAD" scale --label service --connect "$SVC" --mode ws --vnc-port "$VNC" --vnc-hosts "$VNC_HOSTS"
  --sources "$SOURCES" --relays "$N" --extra "$EXTRA" --openers "$OPENERS" --hold "$HOLD" --pid "$SVC_PID"
  --limit $((HOLD + 1800)))
say "${CMD[*]}"
rc=0
"${CMD[@]}" >"$OUT/scale.jsonl" 2>"$OUT/scale.err" || rc=$?
uptime >"$OUT/uptime-after.txt"
say "uptime after: $(uptime)"
if ((rc != 0)); then
  echo "scale_100k: the load tool exited with $rc" >&2
  cat "$OUT/scale.jsonl" "$OUT/scale.err" >&2
  exit 1
fi

python3 - "$OUT/scale.jsonl" <<'PY'
import json, sys
r = json.loads(open(sys.argv[1]).read().splitlines()[-1])
if "error" in r:
    sys.exit(f"scale_100k: {r['error']}")
held = r["held"]
print(f"relays held at once: {held:.0f} ({r['relays']:.0f} opened in {r['open_s']:.1f} s, "
      f"{r['relays'] / r['open_s']:.0f}/s; {r['extra']:.0f} more while held in {r['extra_s']:.2f} s, "
      f"{r['extra_per_s']:.0f}/s); lost {r['lost']:.0f}; probed end to end {r['probed_ok']:.0f}")
print(f"memory: RSS {r['rss_before_kib'] / 1024:.1f} -> {r['rss_held_kib'] / 1024:.1f} -> "
      f"{r['rss_after_kib'] / 1024:.1f} MiB; "
      f"{(r['rss_held_kib'] - r['rss_before_kib']) / held:.2f} KiB per relay")
passes = json.loads(json.dumps(r["ping_passes"]))
print(f"sweep, from the viewers: gap between a viewer's pings p50 {r['ping_gap_p50_s']:.3f} s, "
      f"p99 {r['ping_gap_p99_s']:.3f} s, max {r['ping_gap_max_s']:.3f} s; each pinged at least "
      f"{r['min_pings']:.0f} times; passes (pings, span s): "
      + ", ".join(f"{p['pings']} {p['span_s']:.2f}" for p in passes))
print(f"descriptors: {r['fd_before']:.0f} -> {r['fd_held_all']:.0f} -> {r['fd_after']:.0f}; "
      f"relay sockets {r['relay_fds_held']:.0f} -> {r['relay_fds_after']:.0f}; "
      f"all released {r['released_s']:.2f} s after the viewers' closes")
PY
