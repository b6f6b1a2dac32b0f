#!/usr/bin/env bash
# One service binary against itself, [fleet] on the new side only: the cost of
# a shared store on the relay and on admissions. Starts Debian's redis-server
# on a free loopback port (nothing written to disk) and runs bench/ab.sh.
# LIMITS (default: client and name limits far above the load) is appended to
# both sides; LIMITS= (empty) measures [fleet] alone.
#
#   bash bench/fleet_ab.sh BIN [ROUNDS] [SECONDS]
set -euo pipefail
(($# >= 1)) || { echo "usage: bench/fleet_ab.sh BIN [ROUNDS] [SECONDS]" >&2; exit 2; }
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# shellcheck source=../scripts/lib/proc.sh
source "$ROOT/scripts/lib/proc.sh"
trap stop_tracked EXIT

read -r STORE <<<"$(free_ports 1)"
redis-server --port "$STORE" --bind 127.0.0.1 --save "" --appendonly no >/dev/null 2>&1 &
track_pid $!
wait_for_port "$STORE"
# both sides count the same limits, so that the difference is the store's: each
# admission then runs the clients' script and the name's in the store
LIMITS=${LIMITS-$'\n[clients]\nmax_relays_per_client = 1000000\nadmissions_per_client = 1000000/s, 1000000\n[sessions]\nmax_sessions_per_name = 1000000\n'}
BASE_CONF=$LIMITS NEW_CONF=$(printf '%s\n[fleet]\nstore = redis://127.0.0.1:%s\ninstance = bench\n' "$LIMITS" "$STORE") \
  SCENARIOS=${SCENARIOS:-admit:1 admit:50 rtt:1 down:1 down:8 up:1} \
  bash "$ROOT/bench/ab.sh" "$1" "$1" "${2:-5}" "${3:-2.5}"
