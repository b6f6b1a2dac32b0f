#!/usr/bin/env bash
# Builds everything and runs every test: the unit and socket tests under
# AddressSanitizer+UBSan, the concurrent ones (relay, network, backend calls)
# under ThreadSanitizer, the fuzz targets for a bounded time, the static
# checks, then on the debug build what the asan build does not run (the
# browser end-to-end suite, the monitoring kit, the load tool's tests), and
# last the Debian package (built, unpacked and run; lintian).
# Installs what it needs first; does nothing extra when it is already there.
#   TARN_QUICK=1   only the debug build, and every test on it (skips the sanitizer, fuzz and package runs)
#   TARN_FUZZ_SECONDS=N   how long each fuzz target runs (20)
set -euo pipefail
cd "$(dirname "$0")/.."

# each stage's wall time, printed as it ends and once more, all together, at
# the end (also when a stage fails), so the run's time is seen where it goes
stage_times=()
stage() {
  local name=$1 start=$SECONDS
  shift
  echo "== stage $name"
  "$@"
  stage_times+=("$(printf '%-12s %5ds' "$name" $((SECONDS - start)))")
  echo "== stage $name: $((SECONDS - start))s"
}
report_times() {
  local rc=$?
  echo "== stage times (total ${SECONDS}s$([ "$rc" -eq 0 ] || echo ", failed"))"
  printf '   %s\n' "${stage_times[@]}"
}
trap report_times EXIT

stage deps bash scripts/deps.sh test
source scripts/test_stages.sh

if [ -z "${TARN_QUICK:-}" ]; then
  stage asan-build asan_build
  stage asan asan_test

  stage tsan-build tsan_build
  stage tsan tsan_test

  # every fuzz target: its regression inputs, then a bounded run
  stage fuzz bash fuzz/run.sh "${TARN_FUZZ_SECONDS:-20}"
fi

# the debug build runs every test when the sanitizer stages are skipped, else the rest
debug=debug_rest
[ -z "${TARN_QUICK:-}" ] || debug=debug
stage debug-build ${debug}_build
# the shipped HAProxy and Kubernetes examples, offline
stage deploy bash scripts/deploy_check.sh
# clang-format and clang-tidy: any finding fails the run
[ -n "${TARN_QUICK:-}" ] || stage lint bash scripts/lint.sh
stage debug ${debug}_test "$@"
# the release build, packaged, unpacked into a temporary root and run
[ -n "${TARN_QUICK:-}" ] || stage package bash scripts/package_test.sh
