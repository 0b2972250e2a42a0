#!/usr/bin/env bash
# Builds everything with Clang 16 in build-clang/ and runs the tests, so that
# the tree stays buildable with Clang as well as GCC. Installs clang-16 (and
# its sanitizer runtimes) with the other packages when missing.
#
#   scripts/clang.sh                         RelWithDebInfo build in build-clang/
#   VORLAKDB_SANITIZE=ON scripts/clang.sh    ASan+UBSan build in build-clang-asan/
#   VORLAKDB_STRESS=1 scripts/clang.sh       also run the tests labelled stress
set -euo pipefail
cd "$(dirname "$0")/.."

"$(dirname "$0")/deps.sh" clang-16 libclang-rt-16-dev

sanitize=${VORLAKDB_SANITIZE:-OFF}
build_dir=${VORLAKDB_BUILD_DIR:-build-clang}
[ "$sanitize" = ON ] && build_dir=${VORLAKDB_BUILD_DIR:-build-clang-asan}
jobs=$(nproc)

CC=clang-16 CXX=clang++-16 cmake -S . -B "$build_dir" -G Ninja \
  -DCMAKE_BUILD_TYPE=${VORLAKDB_BUILD_TYPE:-RelWithDebInfo} -DVORLAKDB_SANITIZE="$sanitize"
cmake --build "$build_dir" -j "$jobs"

label_args=(-LE stress)
[ "${VORLAKDB_STRESS:-0}" = 1 ] && label_args=()
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
ctest --test-dir "$build_dir" --output-on-failure --timeout 600 -j "$jobs" "${label_args[@]}"
