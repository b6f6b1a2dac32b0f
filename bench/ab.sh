#!/usr/bin/env bash
# Interleaved A/B of two service builds beside the C floor: each round runs
# every scenario against the floor, BASE and NEW in turn, so that whatever
# else the machine does falls on all three alike; then one table of medians.
#
#   bash bench/ab.sh BASE_BIN NEW_BIN [ROUNDS] [SECONDS]
#
# BASE_BIN and NEW_BIN are service binaries (e.g. one built in a scratch
# worktree of the older commit). SCENARIOS (default "rtt:1 down:1 down:8
# up:1 admit:50") lists scenario:count pairs for the load tool (count is
# relays, or openers for admit). Uses the load tool and floor of
# build/release; OUT (default build/bench-ab) keeps the lines and logs.
# BASE_CONF and NEW_CONF (default empty) are appended to that side's conf.ini,
# so one binary can run against itself with a section set on one side only.
# VIEWER_ARGS (default empty) are load-tool options for the two service sides
# alone, e.g. "--tls-ca DIR/ca.pem --tls-name localhost" with [tls] in both confs.
set -euo pipefail
(($# >= 2)) || { echo "usage: bench/ab.sh BASE_BIN NEW_BIN [ROUNDS] [SECONDS]" >&2; exit 2; }
BASE=$(realpath "$1") NEW=$(realpath "$2") ROUNDS=${3:-5} SECONDS_=${4:-2.5}
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
LOAD=$ROOT/build/release/bench/tarn-load
FLOOR=$ROOT/build/release/bench/floor-relay
OUT=${OUT:-$ROOT/build/bench-ab}
rm -rf "$OUT" && mkdir -p "$OUT/base" "$OUT/new"

# shellcheck source=../scripts/lib/proc.sh
source "$ROOT/scripts/lib/proc.sh"
trap stop_tracked EXIT

read -r VNC BACKEND PBASE PNEW PFLOOR <<<"$(free_ports 5)"
"$LOAD" backend --connect "$BACKEND" --answer "127.0.0.1:$VNC" --limit 3600 >"$OUT/backend.log" 2>&1 &
track_pid $!
for side in base:"$BASE":"$PBASE" new:"$NEW":"$PNEW"; do
  IFS=: read -r name bin port <<<"$side"
  write_conf "$OUT/$name/conf.ini" "$port" "$BACKEND" ab-key
  extra=BASE_CONF
  [[ $name == new ]] && extra=NEW_CONF
  printf '%b' "${!extra:-}" >>"$OUT/$name/conf.ini"
  (cd "$OUT/$name" && exec "$bin" >stdout.log 2>stderr.log) &
  track_pid $!
done
"$FLOOR" "$PFLOOR" "$VNC" &
track_pid $!
for port in "$BACKEND" "$PBASE" "$PNEW" "$PFLOOR"; do wait_for_port "$port"; done

for ((round = 1; round <= ROUNDS; round++)); do
  for sc in ${SCENARIOS:-rtt:1 down:1 down:8 up:1 admit:50}; do
    IFS=: read -r scenario count <<<"$sc"
    how=--relays
    [[ $scenario == admit ]] && how=--openers
    for relay in floor:"$PFLOOR":tcp base:"$PBASE":ws new:"$PNEW":ws; do
      IFS=: read -r label port mode <<<"$relay"
      echo "round $round: $scenario $count $label" >&2
      viewer=()
      # shellcheck disable=SC2206 # options, split on purpose
      [[ $mode == ws ]] && viewer=(${VIEWER_ARGS:-})
      "$LOAD" "$scenario" --label "$label" --connect "$port" --mode "$mode" --vnc-port "$VNC" "${viewer[@]}" \
        "$how" "$count" --warmup 0.5 --seconds "$SECONDS_" >>"$OUT/results.jsonl"
    done
  done
done

python3 - "$OUT/results.jsonl" <<'PY'
import json, statistics, sys
rows = [json.loads(l) for l in open(sys.argv[1]) if l.startswith("{")]
groups = {}
for r in rows:
    groups.setdefault((r["scenario"], r["relays"]), []).append(r)
print("| row | C floor | base | new | new/base (median of rounds) |\n|---|---|---|---|---|")
for (scenario, count), rs in groups.items():
    for m in [k for k in ("mbps", "per_s", "p50_us", "p99_us") if k in rs[0]]:
        by = {l: [r[m] for r in rs if r["relay"] == l] for l in ("floor", "base", "new")}
        med = {l: statistics.median(v) for l, v in by.items()}
        ratio = statistics.median(n / b for n, b in zip(by["new"], by["base"]) if b)
        print(f"| {scenario} {m}, {count} | {med['floor']:.1f} | {med['base']:.1f} | {med['new']:.1f} | {ratio:.2f} |")
PY
