#!/usr/bin/env bash
# Builds and runs every test: the full build (JUCE deliverables included), then the transport and
# studio core again under AddressSanitizer with UBSan, and under ThreadSanitizer; last, the
# README's main command in a fresh clone.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
say() { echo "test: $*"; }

say "checking the Debian packages it needs (scripts/setup.sh installs what is missing)"
bash "$root/scripts/setup.sh"

# Cache hits across clones and build folders: paths below the tree are hashed relative to it.
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ccache}" CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1

jobs="$(nproc)"
export CTEST_OUTPUT_ON_FAILURE=1

run_suite() {
    local dir="$1" what="$2"; shift 2
    say "building and running $what in $dir"
    cmake -S "$root" -B "$root/$dir" -G Ninja "$@" >/dev/null
    cmake --build "$root/$dir" -j "$jobs"
    ctest --test-dir "$root/$dir" -j "$jobs" --timeout 300
}

# The tests' libraries lie in the temporary folder, and the studio's storage guard pauses capture
# below 10 GiB free on their volume (the builds take about 5 GiB more): a test that waits for a stored pass would then fail for want
# of disk, not for a fault. Said first, so that such a failure is not taken for one.
free_gib=$(( $(df --output=avail -B1 "${TMPDIR:-/tmp}" | tail -n 1) / 1073741824 ))
if (( free_gib < 16 )); then
    say "WARNING: only ${free_gib} GiB free for ${TMPDIR:-/tmp}: the builds take about 5 GiB and capture pauses below 10 GiB free, so tests that store passes would fail"
fi

run_suite build "the full suite"
run_suite build-asan "the transport and studio core under AddressSanitizer and UBSan" \
    -DTOLV_WITH_JUCE=OFF -DTOLV_SANITIZE=address -DCMAKE_BUILD_TYPE=Debug
TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1}" run_suite build-tsan "the transport and studio core under ThreadSanitizer" \
    -DTOLV_WITH_JUCE=OFF -DTOLV_SANITIZE=thread -DCMAKE_BUILD_TYPE=RelWithDebInfo

# The README's main command in a fresh clone with a HOME of its own: build, install, demo, Ctrl-C.
say "the README's main command in a fresh clone (about two minutes; tests/scripts/main_command_test.sh)"
bash "$root/tests/scripts/main_command_test.sh"
say "all passed"
