#!/usr/bin/env bash
# Installs the Debian packages the build needs (when missing), builds the
# shared library and examples/quickstart.c in build-demo/, and runs the
# example on a new database in a temporary directory.
#
#   scripts/demo.sh
set -euo pipefail
cd "$(dirname "$0")/.."

"$(dirname "$0")/deps.sh"

build_dir=${VORLAKDB_BUILD_DIR:-build-demo}
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DVORLAKDB_BUILD_TESTS=OFF -DVORLAKDB_BUILD_BENCH=OFF -DVORLAKDB_BUILD_EXAMPLES=ON
cmake --build "$build_dir" -j "${VORLAKDB_JOBS:-$(nproc)}" --target quickstart

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$build_dir/examples/quickstart" "$work/quickstart.vorlakdb"
