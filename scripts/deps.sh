#!/bin/sh
# Installs whatever build package is missing on a Debian machine.
set -e
need=""
command -v cmake >/dev/null 2>&1 || need="$need cmake"
command -v ninja >/dev/null 2>&1 || need="$need ninja-build"
command -v g++ >/dev/null 2>&1 || need="$need g++"
[ -f /usr/include/gtest/gtest.h ] || need="$need libgtest-dev libgmock-dev"
[ -f /usr/include/gmock/gmock.h ] || need="$need libgmock-dev"
[ -f /usr/include/benchmark/benchmark.h ] || need="$need libbenchmark-dev"
# The install test builds a host through pkg-config.
command -v pkg-config >/dev/null 2>&1 || need="$need pkg-config"
if [ "${KVMIREL_WITH_FFMPEG:-0}" = 1 ]; then
    command -v ffmpeg >/dev/null 2>&1 || need="$need ffmpeg"
fi
if [ -n "$need" ]; then
    SUDO=""
    [ "$(id -u)" = 0 ] || SUDO="sudo"
    echo "installing:$need" >&2
    $SUDO apt-get update -qq >&2 || true
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y $need >&2
fi
