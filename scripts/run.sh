#!/usr/bin/env bash
# Builds everything, installs it for this user and starts the studio "VORN DRAVLIN".
#
#   bash scripts/run.sh           start the studio on the default library folder
#   bash scripts/run.sh --demo    the same, then play a short song through the installed plug-in
#                                 in the project's VST3 host, so the studio captures it
#
# The program goes to ~/.local/bin/vorn-dravlin (with a desktop entry), the plug-in to ~/.vst3.
# The library is "VORN DRAVLIN" in the user's music folder, created if missing. Ctrl-C ends the
# studio in order: every open pass is stored first. Benchmarks: scripts/bench.sh.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"

demo=false
case "${1:-}" in
    "") ;;
    --demo) demo=true ;;
    *) echo "usage: bash scripts/run.sh [--demo]" >&2; exit 2 ;;
esac

# Setup first: on a machine without a display, the xvfb-run named below is then installed.
bash "$root/scripts/setup.sh"

if [[ -z "${DISPLAY:-}" ]]; then
    echo "run: no display: the studio needs an X display for its window and status icon." >&2
    echo "run: on a machine without one, run it under a virtual display:" >&2
    echo "run:     xvfb-run -a bash scripts/run.sh $*" >&2
    exit 2
fi

# Cache hits across clones and build folders: paths below the tree are hashed relative to it.
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ccache}" CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1

build="$root/build"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_INSTALL_PREFIX="$HOME/.local" -DTOLV_VST3_INSTALL_DIR="$HOME/.vst3" >/dev/null
cmake --build "$build" -j "$(nproc)"
cmake --install "$build" >/dev/null
studio="$HOME/.local/bin/vorn-dravlin"
bundle="$HOME/.vst3/VORN DRAVLIN Bridge.vst3"
echo "run: installed $studio and $bundle"

# The user's music folder as the desktop names it (XDG user dirs), else ~/Music.
music=""
dirs_file="${XDG_CONFIG_HOME:-$HOME/.config}/user-dirs.dirs"
if [[ -f "$dirs_file" ]]; then
    music="$(sed -n 's/^XDG_MUSIC_DIR="\(.*\)"$/\1/p' "$dirs_file" | tail -n 1)"
    music="${music/#\$HOME/$HOME}"
fi
[[ -n "$music" && "$music" != "$HOME" && "$music" != "$HOME/" ]] || music="$HOME/Music"
library="$music/VORN DRAVLIN"
mkdir -p "$library"
echo "run: library $library"

"$studio" --library "$library" &
studio_pid=$!
stop_studio() { kill -INT "$studio_pid" 2>/dev/null || true; }
trap stop_studio INT TERM
echo "run: VORN DRAVLIN runs (process $studio_pid); Ctrl-C ends it"

if $demo; then
    song="$(mktemp --suffix=.txt)"
    cat > "$song" <<'SONG'
# A short song: eight bars at 120 bpm, then bars 3 and 4 played again.
rate 48000
block 512
tempo 120
meter 4 4
locate 1
play 8
stop 1
locate 3
play 2
stop 1
SONG
    sleep 2   # the studio's capture service finds the plug-in within moments of its start
    echo "run: playing a demo song through the plug-in (about 25 s)"
    "$build/tools/tolv-vst3-host" "$bundle" "$song" --pace --realtime >/dev/null || echo "run: the demo song did not play" >&2
    rm -f "$song"
    # The studio stores the pass and renders its mixes moments after the song stops.
    for _ in $(seq 1 300); do
        compgen -G "$library/*/Edit/Latest Edits.wav" >/dev/null && break
        sleep 0.1
    done
    echo "run: captured songs:"
    find "$library" -mindepth 3 -maxdepth 3 \( -path '*/Mix/Latest Full Mix.wav' -o -path '*/Edit/Latest Edits.wav' \) \
        -printf '    %P\n' | sort
fi

# A signal interrupts wait; wait again until the studio has stored its passes and ended.
status=0
while kill -0 "$studio_pid" 2>/dev/null; do
    wait "$studio_pid" && status=0 || status=$?
done
echo "run: VORN DRAVLIN ended (status $status)"
exit "$status"
