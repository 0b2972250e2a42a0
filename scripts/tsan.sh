#!/usr/bin/env bash
# Builds the tests with ThreadSanitizer in build-tsan/ and runs every test
# labelled "tsan": those whose binary starts threads or opens a database
# (tests/CMakeLists.txt sets the label). The stress tests are left out.
#
#   scripts/tsan.sh                 every test labelled tsan
#   scripts/tsan.sh <test> ...      the named test binaries (tests/<layer>/<test>.cpp)
#
# TSAN_OPTIONS may be set; by default a report fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."

"$(dirname "$0")/deps.sh"

build_dir=${VORLAKDB_BUILD_DIR:-build-tsan}
jobs=$(nproc)
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=${VORLAKDB_BUILD_TYPE:-RelWithDebInfo} \
  -DVORLAKDB_TSAN=ON -DVORLAKDB_SANITIZE=OFF -DVORLAKDB_BUILD_BENCH=OFF
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}

if [ $# -eq 0 ]; then
  cmake --build "$build_dir" -j "$jobs"
  exec ctest --test-dir "$build_dir" --output-on-failure --timeout 600 -j "$jobs" -L tsan -LE stress
fi

cmake --build "$build_dir" -j "$jobs" --target "$@"
status=0
for t in "$@"; do
  echo "== $t"
  "$build_dir/tests/$t" --gtest_filter='-Stress*' || status=1
done
exit $status
