#!/usr/bin/env bash
# Builds and runs every test: the full build (JUCE deliverables included), then the transport and
# studio core again under AddressSanitizer with UBSan, and under ThreadSanitizer; last, the
# README's main command in a fresh clone.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bash "$root/scripts/setup.sh"

# Cache hits across clones and build folders: paths below the tree are hashed relative to it.
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ccache}" CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1

jobs="$(nproc)"
export CTEST_OUTPUT_ON_FAILURE=1

run_suite() {
    local dir="$1"; shift
    cmake -S "$root" -B "$root/$dir" -G Ninja "$@" >/dev/null
    cmake --build "$root/$dir" -j "$jobs"
    ctest --test-dir "$root/$dir" -j "$jobs" --timeout 300
}

run_suite build
run_suite build-asan -DTOLV_WITH_JUCE=OFF -DTOLV_SANITIZE=address -DCMAKE_BUILD_TYPE=Debug
TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1}" run_suite build-tsan -DTOLV_WITH_JUCE=OFF -DTOLV_SANITIZE=thread -DCMAKE_BUILD_TYPE=RelWithDebInfo

# The README's main command in a fresh clone with a HOME of its own: build, install, demo, Ctrl-C.
bash "$root/tests/scripts/main_command_test.sh"
