#!/usr/bin/env bash
# Builds the commit tests with ThreadSanitizer in build-tsan/ and runs them.
#
#   scripts/tsan.sh                 the concurrency test and the commit tests
#   scripts/tsan.sh <test> ...      the named test binaries (tests/<layer>/<test>.cpp)
#
# TSAN_OPTIONS may be set; by default a report fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."

"$(dirname "$0")/deps.sh"

build_dir=${VORLAKDB_BUILD_DIR:-build-tsan}
if [ $# -gt 0 ]; then
  tests=("$@")
else
  tests=()
  for t in commit_concurrency_test commit_test coordinator_test general_road_test; do
    compgen -G "tests/*/$t.cpp" >/dev/null && tests+=("$t")
  done
fi

cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=${VORLAKDB_BUILD_TYPE:-RelWithDebInfo} \
  -DVORLAKDB_TSAN=ON -DVORLAKDB_SANITIZE=OFF -DVORLAKDB_BUILD_BENCH=OFF
cmake --build "$build_dir" -j "$(nproc)" --target "${tests[@]}"

export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}
status=0
for t in "${tests[@]}"; do
  echo "== $t"
  "$build_dir/tests/$t" --gtest_filter='-Stress*' || status=1
done
exit $status
