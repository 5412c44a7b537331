#!/usr/bin/env bash
# Builds the studio and the plug-in, installs them for this user and starts the studio "VORN DRAVLIN".
#
#   bash scripts/run.sh           start the studio on the default library folder
#   bash scripts/run.sh --demo    the same, then play a short song through the installed plug-in
#                                 in the project's VST3 host, so the studio captures it
#
# It builds only what it installs and runs (the tests and benchmarks are scripts/test.sh's and
# scripts/bench.sh's). The program goes to ~/.local/bin/vorn-dravlin (with a desktop entry), the
# plug-in to ~/.vst3. The library is "VORN DRAVLIN" in the user's music folder, created if missing.
# Ctrl-C ends the studio in order: every open pass is stored first. When a studio of this user
# runs already, that one goes on running: it takes the library and shows its window, and the new
# build is used from its next start.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"

say() { echo "run: $*"; }

demo=false
case "${1:-}" in
    "") ;;
    --demo) demo=true ;;
    *) echo "usage: bash scripts/run.sh [--demo]" >&2; exit 2 ;;
esac

# Setup first: on a machine without a display, the xvfb-run named below is then installed.
say "checking the Debian packages it needs (scripts/setup.sh installs what is missing)"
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
say "building the studio, the plug-in and the demo's VST3 host in $build (the first time takes a few minutes)"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_INSTALL_PREFIX="$HOME/.local" -DTOLV_VST3_INSTALL_DIR="$HOME/.vst3" >/dev/null
cmake --build "$build" --target tolv_run -j "$(nproc)"
say "installing for this user"
cmake --install "$build" >/dev/null
studio="$HOME/.local/bin/vorn-dravlin"
bundle="$HOME/.vst3/VORN DRAVLIN Bridge.vst3"
say "installed $studio and $bundle"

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
say "library $library"

say "starting VORN DRAVLIN"
"$studio" --library "$library" &
studio_pid=$!
interrupted=false
stop_studio() {
    interrupted=true
    kill -INT "$studio_pid" 2>/dev/null || true
}
trap stop_studio INT TERM

# This launch becomes the studio and shows its window, or, when a studio of this user runs
# already, hands its command line to that one and ends at once, without a window of its own.
while kill -0 "$studio_pid" 2>/dev/null \
    && ! xdotool search --all --pid "$studio_pid" --name '^VORN DRAVLIN$' >/dev/null 2>&1; do
    sleep 0.1 || true   # Ctrl-C ends the sleep as well
done
own_studio=true
if ! kill -0 "$studio_pid" 2>/dev/null; then
    status=0
    wait "$studio_pid" || status=$?
    if $interrupted || ((status != 0)); then
        say "VORN DRAVLIN ended (status $status)"
        exit "$status"
    fi
    own_studio=false
    say "VORN DRAVLIN was already running for this user: it goes on running, on this library, with its window shown."
    say "This build is used from its next start: quit it (its status menu or its window's menu), then run this again."
else
    say "VORN DRAVLIN runs (process $studio_pid); Ctrl-C ends it"
fi

# The demo song's folder: the one whose identity file names the song the plug-in published.
demo_song=""
demo_passes=0
demo_song_folder() {
    local id_file
    [[ -n "$demo_song" ]] || return 0
    for id_file in "$library"/*/.tolv-song-id; do
        if [[ -f "$id_file" && "$(head -n 1 "$id_file")" == "$demo_song" ]]; then
            dirname "$id_file"
            return 0
        fi
    done
}

# Settled: nothing half-written in the song's folder.
demo_song_settled() {
    [[ -n "$1" && -z "$(find "$1" -name '*.partial' -print -quit)" ]]
}

# Stored: settled, a segment for every pass played, and the Latest Edits rendered after the last
# segment (each pass of the demo changes them).
demo_song_stored() {
    local folder="$1" segments newest
    demo_song_settled "$folder" && [[ -f "$folder/Edit/Latest Edits.wav" ]] || return 1
    segments="$(find "$folder/segments" -maxdepth 1 -name '*.wav' | wc -l)"
    ((segments > 0 && segments >= demo_passes)) || return 1
    newest="$(ls -t "$folder"/segments/*.wav | head -n 1)"
    [[ ! "$newest" -nt "$folder/Edit/Latest Edits.wav" ]]
}

# Waits up to the given tenths of a second for the condition on the demo song's folder; gives up
# at once when Ctrl-C ends this command's studio, which stores the song as it ends.
await_demo_song() {
    local tenths="$1" condition="$2"
    for _ in $(seq 1 "$tenths"); do
        "$condition" "$(demo_song_folder)" && return 0
        $own_studio && $interrupted && return 1
        sleep 0.1 || true
    done
    return 1
}

report_demo_song() {
    local folder take
    folder="$(demo_song_folder)"
    if [[ -z "$folder" ]]; then
        say "nothing of the demo song was stored: it stopped before its first complete bar"
        return
    fi
    say "the demo song's takes in the library:"
    for take in "Mix/Latest Full Mix.wav" "Edit/Latest Edits.wav"; do
        [[ -f "$folder/$take" ]] || continue
        printf '    %s (%.1f s)\n' "${folder#"$library"/}/$take" "$(soxi -V1 -D "$folder/$take")"
    done
}

# A demo that did not play to its end is reported once the studio has stored what it captured.
demo_stopped=false
if $demo; then
    work="$(mktemp -d)"
    cat > "$work/song.txt" <<'SONG'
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
    # The host waits while the studio has not yet read what the plug-in published.
    say "playing a demo song through the plug-in (about 25 s)"
    host_status=0
    "$build/tools/tolv-vst3-host" "$bundle" "$work/song.txt" --pace --realtime > "$work/played" || host_status=$?
    demo_song="$(sed -n 's/^song //p' "$work/played" | head -n 1)"
    demo_passes="$(grep -c '^pass ' "$work/played" || true)"
    rm -rf "$work"

    if $interrupted; then
        demo_stopped=true
        say "the demo was stopped by Ctrl-C: the studio keeps its complete bars"
    elif ((host_status != 0)); then
        demo_stopped=true
        say "the demo's VST3 host ended with status $host_status before the song's end" >&2
    elif await_demo_song 600 demo_song_stored; then
        report_demo_song
    elif $interrupted; then
        demo_stopped=true
    else
        say "the studio has not stored the demo song within a minute" >&2
    fi

    # A studio that goes on running stores the pass of a stopped host once the host has gone.
    if $demo_stopped && ! ($own_studio && $interrupted); then
        await_demo_song 100 demo_song_settled || true
        report_demo_song
        demo_stopped=false
    fi
fi

if ! $own_studio; then
    exit 0
fi

# A signal interrupts wait; wait again until the studio has stored its passes and ended.
status=0
while kill -0 "$studio_pid" 2>/dev/null; do
    wait "$studio_pid" && status=0 || status=$?
done
say "VORN DRAVLIN ended (status $status)"
if $demo_stopped; then
    report_demo_song
fi
exit "$status"
