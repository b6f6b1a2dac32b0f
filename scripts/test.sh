#!/usr/bin/env bash
# Builds everything and runs every test: the unit and socket tests under
# AddressSanitizer+UBSan, the concurrent ones (relay, network, backend calls)
# under ThreadSanitizer, the fuzz targets for a bounded time, the static
# checks, then the whole suite, the browser end-to-end suite included, on the
# debug build, and last the Debian package (built, unpacked and run; lintian).
# Installs what it needs first; does nothing extra when it is already there.
#   TARN_QUICK=1   only the debug build (skips the sanitizer, fuzz and package runs)
#   TARN_FUZZ_SECONDS=N   how long each fuzz target runs (30)
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/deps.sh test
source scripts/test_stages.sh

if [ -z "${TARN_QUICK:-}" ]; then
  asan_build
  asan_test

  tsan_build
  tsan_test

  # every fuzz target: its regression inputs, then a bounded run
  bash fuzz/run.sh "${TARN_FUZZ_SECONDS:-30}"
fi

debug_build
# the shipped HAProxy and Kubernetes examples, offline
bash scripts/deploy_check.sh
# clang-format and clang-tidy: any finding fails the run
[ -n "${TARN_QUICK:-}" ] || bash scripts/lint.sh
debug_test "$@"
# the release build, packaged, unpacked into a temporary root and run
[ -n "${TARN_QUICK:-}" ] || bash scripts/package_test.sh
