#!/bin/sh
# build.sh DIR [cmake args...]: configures DIR with the arguments (re-applied
# every time, so a changed flag reaches an existing tree) and builds it.
# KVMIREL_JOBS sets the parallel job count (default: all processors).
set -e
root=$(cd "$(dirname "$0")/.." && pwd)
dir=$1; shift
"$root/scripts/deps.sh"
cmake -S "$root" -B "$dir" -G Ninja "$@" >/dev/null
cmake --build "$dir" -- -j"${KVMIREL_JOBS:-$(nproc)}"
