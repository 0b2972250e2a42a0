#!/usr/bin/env bash
# Installs a built tree into a temporary prefix and builds
# examples/quickstart.c against the installed files, once through the CMake
# package (find_package(vorlakdb), target vorlakdb::vorlakdb) and once
# through pkg-config, then runs both programs.
#   install_test.sh <build dir> <source dir> [extra compiler and linker flags]
set -euo pipefail
build=$1
source=$2
flags=${3:-}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

cmake --install "$build" --prefix "$prefix" >/dev/null
libdir=$(dirname "$(find "$prefix" -name 'libvorlakdb.so' | head -1)")
test -f "$prefix/include/vorlakdb.h"
test -f "$libdir/pkgconfig/vorlakdb.pc"
test -f "$libdir/cmake/vorlakdb/vorlakdbConfig.cmake"
# The soname chain: libvorlakdb.so -> libvorlakdb.so.0 -> the file.
soname=$(readelf -d "$libdir/libvorlakdb.so" | sed -n 's/.*Library soname: \[\(.*\)\].*/\1/p')
test "$soname" = libvorlakdb.so.0
test -L "$libdir/libvorlakdb.so" && test -L "$libdir/$soname"

# Through the CMake package.
mkdir "$work/consumer"
cat >"$work/consumer/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.16)
project(consumer C)
find_package(vorlakdb 0.0 REQUIRED)
add_executable(quickstart "$source/examples/quickstart.c")
target_link_libraries(quickstart PRIVATE vorlakdb::vorlakdb)
CMAKE
cmake -S "$work/consumer" -B "$work/consumer/build" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_C_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$flags" >/dev/null
cmake --build "$work/consumer/build" >/dev/null
"$work/consumer/build/quickstart" "$work/db1" | tee "$work/out1"

# Through pkg-config.
export PKG_CONFIG_PATH=$libdir/pkgconfig
# shellcheck disable=SC2046,SC2086
cc -std=c99 $flags -o "$work/quickstart_pc" "$source/examples/quickstart.c" \
  $(pkg-config --cflags --libs vorlakdb) -Wl,-rpath,"$libdir"
"$work/quickstart_pc" "$work/db2" | tee "$work/out2"

grep -q '^closed ' "$work/out1"
grep -q '^closed ' "$work/out2"
# Both programs ran against the installed library, not the build tree's.
# Not grep -q: ldd would die of SIGPIPE after an early match, failing the
# pipeline.
ldd "$work/quickstart_pc" | grep "$libdir/libvorlakdb.so.0" >/dev/null
echo "install test passed"
