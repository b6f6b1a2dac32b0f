# The test command's stages, each a build step and a test step, shared by
# scripts/test.sh and scripts/test_under_load.sh. Sourced; run from the
# repository's root. Extra arguments of a test step go to ctest.

# the concurrent programs, run again under ThreadSanitizer
tarn_concurrent=(relay_tests net_tests backend_tests)

asan_build() {
  cmake --preset asan >/dev/null
  cmake --build --preset asan
}
asan_test() { ctest --preset asan -j2 -LE "e2e|prometheus" "$@"; }

tsan_build() {
  cmake --preset tsan >/dev/null
  cmake --build --preset tsan --target "${tarn_concurrent[@]}"
}
tsan_test() { ctest --preset tsan -j2 -R "^($(IFS='|'; echo "${tarn_concurrent[*]}"))\\." "$@"; }

debug_build() {
  cmake --preset debug >/dev/null
  cmake --build --preset debug
}
debug_test() { ctest --preset debug -j2 "$@"; }

# After the asan stage, the debug build runs only what that stage did not: the
# suites that want the plain binary (labels e2e, prometheus) and the tests that
# come with the benchmarks (label bench), which the asan build leaves out. It
# builds what those use, the benchmarks and the soak driver (built nowhere
# else), and none of the test programs that the asan stage has run.
# (src/all and the like are the Ninja generator's targets of a folder.)
debug_rest_build() {
  cmake --preset debug >/dev/null
  cmake --build --preset debug --target src/all bench/all tests/soak/all
}
debug_rest_test() { ctest --preset debug -j2 -L "e2e|prometheus|bench" "$@"; }
