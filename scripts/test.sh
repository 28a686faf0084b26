#!/bin/sh
# Builds and runs the whole test suite three times: optimised, with
# AddressSanitizer + UndefinedBehaviorSanitizer, with ThreadSanitizer.
# KVMIREL_TEST_CONFIGS="release" (or a subset) narrows it for local work.
set -e
root=$(cd "$(dirname "$0")/.." && pwd)
configs=${KVMIREL_TEST_CONFIGS:-"release asan tsan"}
jobs=$(nproc)
for c in $configs; do
    echo "== $c: build" >&2
    case $c in
        release) "$root/scripts/build.sh" "$root/build/$c" -DCMAKE_BUILD_TYPE=Release ;;
        # Sanitizer trees are kept lean for a 2-core CI: -O1, line tables
        # only, no benchmarks.
        asan|tsan)
            [ $c = asan ] && sanitize=address || sanitize=thread
            "$root/scripts/build.sh" "$root/build/$c" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
                "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1" -DKVMIREL_SANITIZE=$sanitize \
                -DKVMIREL_BENCH=OFF ;;
        *) echo "test.sh: unknown config $c" >&2; exit 2 ;;
    esac
    echo "== $c: test" >&2
    # allocator_may_return_null: an impossible allocation must reach the code
    # as std::bad_alloc (which it handles), not end the run.
    ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:allocator_may_return_null=1 \
    UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:allocator_may_return_null=1 \
        ctest --test-dir "$root/build/$c" --output-on-failure -j"$jobs" --timeout 300
    if [ $c = release ]; then
        # CTest gives every test a process of its own, where a test that
        # tramples memory it does not own may pass; one process over the
        # whole suite (about a minute; a hang ends it after 15) shows it.
        echo "== $c: the whole suite in one process" >&2
        log="$root/build/$c/one_process.log"
        if ! (cd "$root" && timeout 900 "$root/build/$c/kvmirel_tests" >"$log" 2>&1); then
            tail -n 40 "$log" >&2
            echo "test.sh: the suite failed in one process (log: $log)" >&2
            exit 1
        fi
    fi
done
echo "== all test configurations passed" >&2
