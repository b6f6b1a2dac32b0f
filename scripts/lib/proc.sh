# Shared by the scripts that start the service and its peers on loopback
# (e2e/run.sh, bench/run.sh, bench/ab.sh, tests/soak/soak.sh): free ports, a
# conf.ini, waiting for a listener, and stopping every process started.
# Source it; it sets no options of its own and starts nothing.
#
#   free_ports N                  N distinct free loopback ports, space-separated
#   write_conf FILE PORT BACKEND_PORT KEY
#                                 a [websocket] section for one service instance
#   wait_for_port PORT [SECONDS]  until 127.0.0.1:PORT accepts (default 10 s); 1 if not
#   track_pid PID                 a process to stop at the end
#   track_group PID               a process started with setsid: its whole group goes
#   stop_pid PID                  stops one process now and reaps it
#   stop_tracked                  stops everything tracked (TERM, 5 s, then KILL); for the EXIT trap

TRACKED_PIDS=()
TRACKED_GROUPS=()

# N ports free now, all held at once while chosen, so they are distinct. Taken
# below the ephemeral range where it leaves room, so that no outgoing
# connection can hold one before its listener binds it; one interpreter start
# for all (each costs half a second on a busy machine).
free_ports() {
  python3 -S - "$1" <<'PY'
import random, socket, sys
n = int(sys.argv[1])
lo, hi = 10000, int(open("/proc/sys/net/ipv4/ip_local_port_range").read().split()[0])
held = []
for _ in range(50 * n):
    if len(held) == n:
        break
    s = socket.socket()
    try:
        s.bind(("127.0.0.1", random.randrange(lo, hi) if hi - lo > 1000 else 0))
        held.append(s)
    except OSError:
        s.close()
if len(held) < n:
    sys.exit("no free ports")
print(" ".join(str(s.getsockname()[1]) for s in held))
PY
}

write_conf() {
  printf '[websocket]\nport = %s\nserver = http://127.0.0.1:%s\nkey = %s\n' "$2" "$3" "$4" >"$1"
}

wait_for_port() {
  local port=$1 tenths=$((${2:-10} * 10)) i
  for ((i = 0; i < tenths; i++)); do
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && return 0
    sleep 0.1
  done
  echo "nothing listens on 127.0.0.1:$port after ${2:-10} s" >&2
  return 1
}

track_pid() { TRACKED_PIDS+=("$1"); }
track_group() { TRACKED_GROUPS+=("$1"); }

stop_pid() {
  kill "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}

stop_tracked() {
  local p alive _
  for p in "${TRACKED_GROUPS[@]}"; do kill -TERM -- "-$p" 2>/dev/null || true; done
  for p in "${TRACKED_PIDS[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  # up to 5 s to go, then forced
  for _ in {1..50}; do
    alive=0
    for p in "${TRACKED_GROUPS[@]}"; do kill -0 -- "-$p" 2>/dev/null && alive=1; done
    for p in "${TRACKED_PIDS[@]}"; do kill -0 "$p" 2>/dev/null && alive=1; done
    ((alive)) || break
    sleep 0.1
  done
  for p in "${TRACKED_GROUPS[@]}"; do kill -KILL -- "-$p" 2>/dev/null || true; done
  for p in "${TRACKED_PIDS[@]}"; do kill -KILL "$p" 2>/dev/null || true; done
  # reaps our own children; a process that is not one (disowned, or a group's member) needs none
  for p in "${TRACKED_GROUPS[@]}" "${TRACKED_PIDS[@]}"; do wait "$p" 2>/dev/null || true; done
  TRACKED_PIDS=()
  TRACKED_GROUPS=()
}
