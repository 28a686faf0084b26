#!/bin/sh
# Builds and runs the whole test suite three times: optimised, with
# AddressSanitizer + UndefinedBehaviorSanitizer, with ThreadSanitizer.
# KVMIREL_TEST_CONFIGS="release" (or a subset) narrows it for local work.
set -e
root=$(cd "$(dirname "$0")/.." && pwd)
configs=${KVMIREL_TEST_CONFIGS:-"release asan tsan"}
jobs=$(nproc)
for c in $configs; do
    case $c in
        release) args="-DCMAKE_BUILD_TYPE=Release" ;;
        asan) args="-DCMAKE_BUILD_TYPE=RelWithDebInfo -DKVMIREL_SANITIZE=address -DKVMIREL_BENCH=OFF" ;;
        tsan) args="-DCMAKE_BUILD_TYPE=RelWithDebInfo -DKVMIREL_SANITIZE=thread -DKVMIREL_BENCH=OFF" ;;
        *) echo "test.sh: unknown config $c" >&2; exit 2 ;;
    esac
    echo "== $c: build" >&2
    "$root/scripts/build.sh" "$root/build/$c" $args
    echo "== $c: test" >&2
    ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
    UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
        ctest --test-dir "$root/build/$c" --output-on-failure -j"$jobs" --timeout 300
done
echo "== all test configurations passed" >&2
