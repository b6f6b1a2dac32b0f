#!/usr/bin/env bash
# For developers, not CI: runs the test command's sanitizer and debug suites
# (scripts/test_stages.sh) while stress-ng keeps every core busy, so that a
# test which only passes on an idle machine fails here first. Builds before
# the load starts; reports per run and stage the wall time and the tests
# that failed; exits non-zero when any did.
#   TARN_LOAD_RUNS=N      how many times to run the stages (1)
#   TARN_LOAD_STAGES="…"  which stages, in order (asan tsan debug)
#   TARN_LOAD_CPUS=N      stress-ng CPU workers (one per core)
#   TARN_LOAD_EXCLUDE=RE  debug-stage labels left out (e2e|prometheus; empty: none)
#   TARN_LOAD_NO_BUILD=1  test the builds as they are (e.g. after building only some targets)
# Extra arguments go to every ctest call (e.g. -R relay_tests).
set -euo pipefail
cd "$(dirname "$0")/.."

runs=${TARN_LOAD_RUNS:-1}
read -r -a stages <<<"${TARN_LOAD_STAGES:-asan tsan debug}"
cpus=${TARN_LOAD_CPUS:-$(nproc)}
exclude=${TARN_LOAD_EXCLUDE-e2e|prometheus}

bash scripts/deps.sh test
if ! command -v stress-ng >/dev/null; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  echo "installing: stress-ng"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends stress-ng >/dev/null
fi
source scripts/test_stages.sh

for s in "${stages[@]}"; do
  case "$s" in
    asan | tsan | debug) [ -n "${TARN_LOAD_NO_BUILD:-}" ] || "${s}_build" ;;
    *) echo "unknown stage: $s (asan, tsan or debug)" >&2; exit 2 ;;
  esac
done

logs=$(mktemp -d /tmp/tarn-load.XXXXXX)
stress_pid=""
stop_stress() {
  if [ -n "$stress_pid" ]; then
    kill "$stress_pid" 2>/dev/null || true
    wait "$stress_pid" 2>/dev/null || true
    stress_pid=""
  fi
}
trap stop_stress EXIT
trap 'exit 130' INT TERM

# the timeout only guards against this script being killed without its trap
stress-ng --cpu "$cpus" --timeout 4h --quiet &
stress_pid=$!
echo "stress-ng: $cpus CPU workers (pid $stress_pid); logs in $logs"

summary=()
failed_any=0
for ((run = 1; run <= runs; run++)); do
  for s in "${stages[@]}"; do
    args=("$@")
    [ "$s" != debug ] || [ -z "$exclude" ] || args=(-LE "$exclude" "${args[@]}")
    failed_log="build/$s/Testing/Temporary/LastTestsFailed.log"
    rm -f "$failed_log"
    log="$logs/run$run-$s.log"
    echo "== run $run/$runs: $s"
    start=$SECONDS
    rc=0
    "${s}_test" "${args[@]}" >"$log" 2>&1 || rc=$?
    took=$((SECONDS - start))
    line="run $run $s: ${took}s"
    if [ "$rc" -eq 0 ]; then
      line+=" passed"
    else
      failed_any=1
      # ctest lists them as "N:name"; a failure outside any test (a crash of ctest itself) names none
      names=""
      [ ! -f "$failed_log" ] || names=$(cut -d: -f2- "$failed_log" | tr '\n' ' ')
      line+=" FAILED: ${names:-(see $log)}"
    fi
    echo "$line"
    summary+=("$line")
  done
done
stop_stress

echo "== under load ($cpus CPU workers), logs in $logs"
printf '%s\n' "${summary[@]}"
exit "$failed_any"
