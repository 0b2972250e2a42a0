#!/usr/bin/env bash
# Installs the Debian packages the build needs (when missing), configures,
# builds and runs the tests.
#
#   scripts/test.sh                  RelWithDebInfo build in build/
#   VORLAKDB_SANITIZE=ON scripts/test.sh   ASan+UBSan build in build-asan/
#   VORLAKDB_STRESS=1 scripts/test.sh      also run the tests labelled stress
set -euo pipefail
cd "$(dirname "$0")/.."

"$(dirname "$0")/deps.sh"

sanitize=${VORLAKDB_SANITIZE:-OFF}
build_dir=${VORLAKDB_BUILD_DIR:-build}
[ "$sanitize" = ON ] && build_dir=${VORLAKDB_BUILD_DIR:-build-asan}
jobs=$(nproc)

# The sanitizer build (CI's) builds only what ctest runs: no benchmarks and
# no example program (the install test builds the example by itself).
extra=()
[ "$sanitize" = ON ] && extra=(-DVORLAKDB_BUILD_BENCH=OFF -DVORLAKDB_BUILD_EXAMPLES=OFF)
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=${VORLAKDB_BUILD_TYPE:-RelWithDebInfo} \
  -DVORLAKDB_SANITIZE="$sanitize" "${extra[@]}"
cmake --build "$build_dir" -j "$jobs"

label_args=(-LE stress)
[ "${VORLAKDB_STRESS:-0}" = 1 ] && label_args=()
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# Each test has its own timeout (tests/CMakeLists.txt); --timeout covers any
# test without one.
ctest --test-dir "$build_dir" --output-on-failure --timeout 600 -j "$jobs" "${label_args[@]}"
