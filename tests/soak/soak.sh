#!/usr/bin/env bash
# Soak test: many relays through the release service binary for a while, with
# traffic both ways, every byte of every stream checked, and the service's
# RSS at the end of the run held against its RSS at the start. Not part of
# ctest; run it by hand or from a scheduled job:
#
#   bash tests/soak/soak.sh                    # 1000 relays for 60 s after a 15 s warm-up (under 2 minutes)
#   SOAK_RELAYS=200 SOAK_SECONDS=10 bash tests/soak/soak.sh
#
# Environment: SOAK_RELAYS (1000), SOAK_SECONDS (60), SOAK_WARMUP (15: seconds of
# traffic before the start figure, so buffers have grown to their working
# size), SOAK_TICK_MS (100: each
# end of each relay sends 1..4096 bytes up or 1..8192 down about this often),
# SOAK_RSS_MARGIN_KIB (4096, or 5% of the start if larger), TARN_NO_BUILD=1
# (use the binaries already in build/release). Exit status 0 on a pass; logs
# are left in build/soak/.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
B=$ROOT/build/release
OUT=$ROOT/build/soak
RELAYS=${SOAK_RELAYS:-1000}
SECONDS_=${SOAK_SECONDS:-60}

if [[ ${TARN_NO_BUILD:-0} != 1 ]]; then
  (cd "$ROOT" && cmake --preset release >/dev/null &&
    cmake --build --preset release --target tarnbox-wsvnc soak_driver >/dev/null)
fi

# shellcheck source=../../scripts/lib/proc.sh
source "$ROOT/scripts/lib/proc.sh"
trap stop_tracked EXIT

rm -rf "$OUT" && mkdir -p "$OUT"
read -r SVC_PORT BACKEND_PORT VNC_PORT <<<"$(free_ports 3)"
write_conf "$OUT/conf.ini" "$SVC_PORT" "$BACKEND_PORT" soak-key
(cd "$OUT" && exec "$B/src/tarnbox-wsvnc" >"$OUT/service.stdout" 2>"$OUT/service.stderr") &
SVC_PID=$!
track_pid "$SVC_PID"
wait_for_port "$SVC_PORT"

status=0
"$B/tests/soak/soak_driver" --service "$SVC_PORT" --backend-port "$BACKEND_PORT" --vnc-port "$VNC_PORT" \
  --pid "$SVC_PID" --relays "$RELAYS" --seconds "$SECONDS_" --warmup "${SOAK_WARMUP:-15}" --tick-ms "${SOAK_TICK_MS:-100}" \
  --rss-margin-kib "${SOAK_RSS_MARGIN_KIB:-4096}" | tee "$OUT/driver.log" || status=$?
if ! kill -0 "$SVC_PID" 2>/dev/null; then
  echo "soak: FAIL the service exited; see $OUT/service.stderr"
  status=1
fi
admitted=$(grep -c 'Success Message' "$OUT/service.stdout" || true)
echo "soak: the service printed $admitted admissions; logs in $OUT"
exit "$status"
