#!/usr/bin/env bash
# Builds the libFuzzer targets (preset fuzz, into build/fuzz), replays the kept
# regression inputs, then fuzzes each target for a bounded time on a scratch
# copy of its seed corpus; the committed corpus never grows by itself.
# Usage: fuzz/run.sh [seconds-per-target] [target...]   (default: 30, all)
# Exits non-zero when any input crashes, leaks, hangs or breaks a check, and
# prints where that input was written.
set -euo pipefail
cd "$(dirname "$0")/.."

secs=${1:-30}
[ $# -gt 0 ] && shift
all=(ini_settings ws_frames http_head proxy_header query backend_reply rfb_input viewer_filter rfb_server vnc_login)
targets=("${@:-${all[@]}}")

# Each reader at the sizes its limits allow: a WebSocket message at the relay's
# 65535-byte limit with its header; a backend reply at the 1 MiB body cap
# (nesting that deep); HTTP heads past the 64 KiB of one field, the growing
# inputs of http_head reaching the 1 MiB head limit; INI lines of many KiB
# (substitution grows values to the 1 MiB cap from small inputs); queries whose
# rules repeat per pair, so length adds nothing past a few KiB; PROXY headers
# past the largest accepted version 2 header (16 + 1024 bytes) with its request;
# a viewer's RFB stream (read alone or through the filter stage) and a VNC
# server's, in pieces up to the 65535-byte message limit; the gateway's login,
# whose longest step is a 255-byte list or reason.
declare -A max_len=([ini_settings]=16384 [ws_frames]=70000 [http_head]=131072 [proxy_header]=4096 [query]=4096
  [backend_reply]=1048576 [rfb_input]=140000 [viewer_filter]=140000 [rfb_server]=140000 [vnc_login]=4096)

bash scripts/deps.sh build
missing=()
for p in clang-14 libclang-rt-14-dev; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  echo "installing: ${missing[*]}"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1}
out=build/fuzz/runs
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failed=0

# Prints the input a failed run left behind and the report around it.
report() {
  local log=$1
  grep -E "^(==[0-9]+==ERROR|SUMMARY|    #[0-9])" "$log" | head -40 || true
  local unit
  unit=$(grep -o "Test unit written to .*" "$log" | sed 's/Test unit written to //' || true)
  # a replayed input is the last one named before the report
  [ -n "$unit" ] || unit=$(grep -o "^Running: .*" "$log" | tail -1 | sed 's/Running: //' || true)
  [ -n "$unit" ] && echo "crashing input: $unit"
  echo "log: $log"
}

# One target: the inputs that once crashed it, each run once, then a bounded
# run. Prints its lines; fails when either run does.
fuzz_one() {
  local t=$1
  local bin=build/fuzz/fuzz_$t kept
  local opts=(-rss_limit_mb=2048 -timeout=10 -max_len="${max_len[$t]}")

  mapfile -t kept < <(find "fuzz/regressions/$t" -type f 2>/dev/null | sort)
  if [ ${#kept[@]} -gt 0 ]; then
    if ! "$bin" "${opts[@]}" "${kept[@]}" >"$out/$t/regressions.log" 2>&1; then
      echo "FAIL $t: a regression input fails again"
      report "$out/$t/regressions.log"
      return 1
    fi
    echo "ok   $t: ${#kept[@]} regression input(s)"
  fi

  cp -r "fuzz/corpus/$t" "$scratch/$t"
  if "$bin" "${opts[@]}" -max_total_time="$secs" -print_final_stats=1 \
      -artifact_prefix="$out/$t/" "$scratch/$t" >"$out/$t/fuzz.log" 2>&1; then
    runs=$(grep -o "stat::number_of_executed_units: *[0-9]*" "$out/$t/fuzz.log" | grep -o "[0-9]*$" || echo "?")
    cov=$(grep -oE "cov: [0-9]+" "$out/$t/fuzz.log" | tail -1 || true)
    echo "ok   $t: $runs inputs in ${secs}s, $cov"
  else
    echo "FAIL $t"
    report "$out/$t/fuzz.log"
    return 1
  fi
}

for t in "${targets[@]}"; do
  [ -n "${max_len[$t]:-}" ] || { echo "unknown target: $t" >&2; exit 2; }
done

# A fuzzer is one process on one core: the targets run side by side, as many
# at a time as there are cores, so each still has a core to itself for its
# time. Their lines are printed in the targets' order once all are done.
for t in "${targets[@]}"; do
  mkdir -p "$out/$t"
  rm -f "$out/$t/status"
  while [ "$(jobs -rp | wc -l)" -ge "$(nproc)" ]; do wait -n || true; done
  ( (fuzz_one "$t") >"$out/$t/summary" 2>&1; echo $? >"$out/$t/status" ) &
done
wait
for t in "${targets[@]}"; do
  cat "$out/$t/summary"
  [ "$(cat "$out/$t/status" 2>/dev/null)" = 0 ] || failed=1
done
exit $failed
