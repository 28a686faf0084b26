#!/bin/sh
# The main job: builds the library and the kvmirel host and runs the host on
# its built-in clip. Extra arguments go to the host.
set -e
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/build.sh" "$root/build/release" -DCMAKE_BUILD_TYPE=Release
exec "$root/build/release/kvmirel" --stats "$@"
