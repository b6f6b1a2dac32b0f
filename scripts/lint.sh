#!/usr/bin/env bash
# Static checks: clang-format over every C and C++ file we track, and
# clang-tidy (.clang-tidy) over the service's sources, against the debug
# build's compile commands. Fails on any finding.
set -euo pipefail
cd "$(dirname "$0")/.."

mapfile -t files < <(git ls-files '*.cpp' '*.hpp' '*.c' '*.h')
clang-format --dry-run --Werror "${files[@]}"
echo "clang-format: ${#files[@]} files clean"

[ -f build/debug/compile_commands.json ] || { cmake --preset debug >/dev/null && cmake --build --preset debug; }
mapfile -t sources < <(git ls-files 'src/*.cpp')
run-clang-tidy -quiet -p build/debug -j "$(nproc)" "${sources[@]/#/$PWD/}" > build/clang-tidy.log 2>&1 || {
  grep -E "(warning|error):" build/clang-tidy.log | sort -u
  echo "clang-tidy: findings above (full log: build/clang-tidy.log)"
  exit 1
}
echo "clang-tidy: ${#sources[@]} sources clean"
