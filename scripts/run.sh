#!/usr/bin/env bash
# Builds everything and runs the benchmarks.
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
