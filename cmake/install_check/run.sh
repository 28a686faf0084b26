#!/bin/sh
# run.sh BUILD_DIR CXX CXXFLAGS VERSION: installs the built tree into a fresh prefix,
# checks the installed library's versioned names and the installed host's
# RUNPATH, runs the installed host on a few frames of its built-in clip, then
# builds the tiny host against the prefix through pkg-config and through
# find_package, and runs both.
set -eu
build=$1
cxx=$2
flags=${3:-}
version=$4
major=${version%%.*}
here=$(cd "$(dirname "$0")" && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
prefix=$tmp/prefix
fail() {
    echo "install check: $*" >&2
    exit 1
}
# One dynamic-section entry of an ELF file ("SONAME", "RUNPATH", ...).
dynamic() {
    readelf -d "$2" | sed -n "s/.*($1).*\[\(.*\)\]/\1/p"
}

cmake --install "$build" --prefix "$prefix" >/dev/null
pc=$(find "$prefix" -name kvmirel.pc)
export PKG_CONFIG_PATH=$(dirname "$pc")
libdir=$(pkg-config --variable=libdir kvmirel)
# Nothing may reach the build tree's library by the environment.
unset LD_LIBRARY_PATH

# The library: the versioned file, the SONAME link and the link to link with.
lib=$libdir/libkvmirel.so.$version
[ -f "$lib" ] && [ ! -L "$lib" ] || fail "no file $lib"
[ "$(readlink "$libdir/libkvmirel.so.$major")" = "libkvmirel.so.$version" ] ||
    fail "libkvmirel.so.$major does not name libkvmirel.so.$version"
[ "$(readlink "$libdir/libkvmirel.so")" = "libkvmirel.so.$major" ] ||
    fail "libkvmirel.so does not name libkvmirel.so.$major"
soname=$(dynamic SONAME "$lib")
[ "$soname" = "libkvmirel.so.$major" ] || fail "SONAME is '$soname', not libkvmirel.so.$major"

# The host: its RUNPATH names the installed library's folder beside it, and
# that library is the one it loads and runs.
host=$prefix/bin/kvmirel
[ -x "$host" ] || fail "no installed host $host"
runpath=$(dynamic RUNPATH "$host")
[ "$runpath" = "\$ORIGIN/../${libdir#"$prefix"/}" ] || fail "the host's RUNPATH is '$runpath'"
loaded=$(ldd "$host" | sed -n "s/^[[:space:]]*libkvmirel\.so\.$major => \([^ ]*\) .*/\1/p")
[ -n "$loaded" ] && [ "$(realpath "$loaded")" = "$(realpath "$lib")" ] ||
    fail "the installed host loads '$loaded', not $lib"
cd "$tmp"
"$host" --frames 3 --hd --stats -o "$tmp/clip.y4m" 2>"$tmp/host.err" ||
    fail "the installed host failed: $(cat "$tmp/host.err")"
grep -q "frames in 3, frames out 3," "$tmp/host.err" ||
    fail "the installed host said: $(cat "$tmp/host.err")"
[ "$(head -c 9 "$tmp/clip.y4m")" = YUV4MPEG2 ] || fail "the installed host wrote no stream"

# shellcheck disable=SC2046,SC2086
"$cxx" $flags -o "$tmp/host_pc" "$here/tiny_host.cpp" $(pkg-config --cflags --libs kvmirel) \
    -Wl,-rpath,"$libdir"
[ "$(readelf -d "$tmp/host_pc" | sed -n 's/.*(NEEDED).*\[\(libkvmirel[^]]*\)\]/\1/p')" = \
    "libkvmirel.so.$major" ] ||
    fail "a host linked with -lkvmirel does not need libkvmirel.so.$major"
"$tmp/host_pc"

cmake -S "$here" -B "$tmp/cm" -G Ninja -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_CXX_FLAGS="$flags" \
    -DCMAKE_EXE_LINKER_FLAGS="$flags" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$tmp/cm" >/dev/null
"$tmp/cm/tiny_host"
