#!/usr/bin/env bash
# Builds everything and runs the benchmarks: every Google Benchmark program, then the studio's
# start-up and idle measurements on a virtual display.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bash "$root/scripts/setup.sh"

# Cache hits across clones and build folders: paths below the tree are hashed relative to it.
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ccache}" CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1

cmake -S "$root" -B "$root/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$root/build" -j "$(nproc)"
for program in "$root"/build/benchmarks/*; do
    [[ -x "$program" ]] || continue
    echo "== $(basename "$program")"
    "$program"
done
echo "== studio start-up and idle"
xvfb-run -a -s "-screen 0 1024x960x24" python3 "$root/bench/apps/studio_startup_bench.py" \
    "$root/build/apps/TOLVStudioApp/vorn-dravlin" "$root/build/tests/core/capture_script_player"
