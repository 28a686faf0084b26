#!/bin/sh
# run.sh BUILD_DIR CXX [CXXFLAGS]: installs the built tree into a fresh prefix,
# builds the tiny host against it through pkg-config and through
# find_package, and runs both.
set -eu
build=$1
cxx=$2
flags=${3:-}
here=$(cd "$(dirname "$0")" && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
prefix=$tmp/prefix

cmake --install "$build" --prefix "$prefix" >/dev/null
pc=$(find "$prefix" -name kvmirel.pc)
export PKG_CONFIG_PATH=$(dirname "$pc")
libdir=$(pkg-config --variable=libdir kvmirel)
# shellcheck disable=SC2046,SC2086
"$cxx" $flags -o "$tmp/host_pc" "$here/tiny_host.cpp" $(pkg-config --cflags --libs kvmirel) \
    -Wl,-rpath,"$libdir"
"$tmp/host_pc"

cmake -S "$here" -B "$tmp/cm" -G Ninja -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_CXX_FLAGS="$flags" \
    -DCMAKE_EXE_LINKER_FLAGS="$flags" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$tmp/cm" >/dev/null
"$tmp/cm/tiny_host"
