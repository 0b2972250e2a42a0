#!/usr/bin/env bash
# Builds the benchmarks in Release (build-bench/) and runs, in one go, those
# that measure the engine beside its peers on the same data in the same
# process: SQLite for SQL (among them a generated package database of 64k
# packages, 319k dependency rows and 116k file rows, bench/package_data.h),
# SQLite's FTS5 for full-text search, hnswlib for vector search, RocksDB and
# SQLite for durable commits, and the raw fsync rate of the file system.
# Prints one table of figures and ratios (scripts/bench_table.py); the raw
# results stay in build-bench/results/.
#
#   scripts/bench.sh                      full data sizes (about 17 minutes)
#   VORLAKDB_BENCH_QUICK=1 scripts/bench.sh   smaller data, for a quick look
#
# The databases live under $TMPDIR (or /tmp). Run it on an idle machine:
# the figures are wall-clock rates.
set -euo pipefail
cd "$(dirname "$0")/.."

"$(dirname "$0")/deps.sh" librocksdb-dev python3

build_dir=${VORLAKDB_BENCH_BUILD_DIR:-build-bench}
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVORLAKDB_BUILD_TESTS=OFF \
  -DVORLAKDB_BUILD_EXAMPLES=OFF -DVORLAKDB_BUILD_BENCH=ON >/dev/null
benches=(sql_bench sql_budget_bench capi_bench text_search_bench vector_core_bench vector_search_bench
  commit_peers_bench)
cmake --build "$build_dir" -j "$(nproc)" --target "${benches[@]}"

if [ "${VORLAKDB_BENCH_QUICK:-0}" = 1 ]; then
  export VORLAKDB_TEXT_BENCH_DOCS=${VORLAKDB_TEXT_BENCH_DOCS:-20000}
  export VORLAKDB_VEC_BENCH_N=${VORLAKDB_VEC_BENCH_N:-20000}
fi

results="$build_dir/results"
rm -rf "$results"
mkdir -p "$results"
# name|filter: only the benchmarks the table pairs.
runs=(
  "sql_bench|"
  "sql_budget_bench|"
  "capi_bench|PointSelect|TxnGet|InsertFast|RawFsync"
  "text_search_bench|"
  "vector_core_bench|BuildOurs/0|BuildHnswlib|SearchOurs/0|SearchHnswlib"
  "vector_search_bench|"
  "commit_peers_bench|"
)
for run in "${runs[@]}"; do
  name=${run%%|*}
  filter=${run#*|}
  echo "running $name" >&2
  "$build_dir/bench/$name" --benchmark_filter="${filter:-.}" --benchmark_format=console \
    --benchmark_out="$results/$name.json" --benchmark_out_format=json >"$results/$name.txt" 2>&1 || {
    cat "$results/$name.txt" >&2
    exit 1
  }
done

python3 scripts/bench_table.py "$results"
