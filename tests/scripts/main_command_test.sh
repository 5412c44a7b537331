#!/usr/bin/env bash
# The README's main command as a new user runs it: a fresh clone of this commit, HOME pointed at a
# temporary folder, no display (it must say how to get one), then on virtual displays with
# --demo, each run started as from a terminal (Ctrl-C is SIGINT to its process group):
#   1. it builds, installs per user, starts the studio on the default library and reports the
#      demo song it captured;
#   2. run again while that studio runs, it says so, leaves that studio running and reports
#      only the song of its own demo;
#   3. Ctrl-C ends the first studio in order;
#   4. Ctrl-C in the middle of a demo reports the bars the studio kept.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
work="$(mktemp -d /tmp/tolv-main-command-XXXXXX)"
space="tolv-main-command-$$"
commands=()
cleanup() {
    for command in "${commands[@]}"; do
        kill -INT -- "-$command" 2>/dev/null || true
    done
    for command in "${commands[@]}"; do
        wait "$command" 2>/dev/null || true
    done
    python3 "$root/tests/apps/capture_namespace.py" "$space"
    rm -rf "$work"
}
trap cleanup EXIT

log=""
say() { echo "main command: $*"; }
fail() { echo "FAIL $*"; [[ -f "$log" ]] && tail -n 40 "$log"; exit 1; }
pass() { echo "ok   $*"; }

# One run of the command on a display of its own, started as a terminal starts a command: in a
# process group of its own, with Ctrl-C's signal not ignored. What it says is shown as it comes.
start_command() {
    log="$work/$1.log"
    shift
    : > "$log"
    setsid env --default-signal=INT xvfb-run -a -s "-screen 0 1024x960x24" bash "$work/clone/scripts/run.sh" "$@" \
        > "$log" 2>&1 &
    command=$!
    commands+=("$command")
    tail -n +1 -f --pid="$command" "$log" | grep --line-buffered -E '^(run:|    )' | sed -u 's/^/    /' &
}

# Waits until the run's output has a line matching the pattern, or fails when the run ends first.
await_line() {
    local pattern="$1" what="$2"
    for _ in $(seq 1 1800); do
        grep -q -- "$pattern" "$log" && return 0
        kill -0 "$command" 2>/dev/null || break
        sleep 0.5
    done
    grep -q -- "$pattern" "$log" || fail "$what"
}

# The song folders the run listed in its report of the demo song.
reported_songs() {
    sed -n 's|^    \(.*\)/Mix/Latest Full Mix.wav (.*)$|\1|p' "$log" | sort -u
}

say "cloning this commit into $work"
git clone -q "$root" "$work/clone"
mkdir -p "$work/home" "$work/run"
chmod 700 "$work/run"
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ccache}"
export HOME="$work/home" XDG_RUNTIME_DIR="$work/run" VELMORAN_CAPTURE_NAMESPACE="$space"
unset XDG_CONFIG_HOME XDG_DATA_HOME WAYLAND_DISPLAY
library="$HOME/Music/VORN DRAVLIN"

say "without a display"
if env -u DISPLAY bash "$work/clone/scripts/run.sh" > "$work/nodisplay.log" 2>&1; then
    fail "without a display the command should refuse"
fi
grep -q "xvfb-run -a bash scripts/run.sh" "$work/nodisplay.log" || fail "without a display it names the xvfb-run command"
pass "without a display the command says how to run it under Xvfb"

say "run.sh --demo: build, install, start, play the demo"
start_command first --demo
first=$command
await_line "^run: the demo song's takes" "the first run reports its demo song"
grep -q "^run: checking the Debian packages" "$log" && grep -q "^run: building the studio" "$log" \
    && grep -q "^run: installing for this user" "$log" && grep -q "^run: starting VORN DRAVLIN" "$log" \
    || fail "the command says what it does at each stage"
pass "the command names each stage: packages, building, installing, starting"
[[ ! -e "$work/clone/build/tests" || -z "$(find "$work/clone/build/tests" -name '*_tests' -type f -print -quit)" ]] \
    || fail "the command builds no tests"
pass "the command builds no tests"

[[ -x "$HOME/.local/bin/vorn-dravlin" ]] || fail "the studio is installed in ~/.local/bin"
[[ -f "$HOME/.vst3/VORN DRAVLIN Bridge.vst3/Contents/x86_64-linux/VORN DRAVLIN Bridge.so" ]] || fail "the plug-in is installed in ~/.vst3"
grep -q "^Exec=\"$HOME/.local/bin/vorn-dravlin\"" "$HOME/.local/share/applications/vorn-dravlin.desktop" || fail "the desktop entry starts the installed studio"
pass "installed per user: program, desktop entry, VST3 bundle"

grep -q "libraryDirectory\" val=\"$library\"" "$HOME/.config/Velmoran Audio/TOLV/VORN DRAVLIN.settings" || fail "the default library is the studio's library"
first_song="$(reported_songs)"
[[ -n "$first_song" && "$first_song" != *$'\n'* && -f "$library/$first_song/Mix/Latest Full Mix.wav" ]] \
    || fail "the command reports one captured song: '$first_song'"
# Eight bars at 120 bpm, then bars 3 and 4 again: both takes hold the eight bars, 16 s.
grep -qx "    $first_song/Mix/Latest Full Mix.wav (16.0 s)" "$log" && grep -qx "    $first_song/Edit/Latest Edits.wav (16.0 s)" "$log" \
    || fail "the command lists the demo song's two takes, eight bars each"
pass "the studio runs on $library and captured the demo song: $first_song"
studio="$(sed -n 's/^run: VORN DRAVLIN runs (process \([0-9]*\)).*/\1/p' "$log")"
[[ -n "$studio" ]] && kill -0 "$studio" || fail "the studio runs after the demo"

say "run.sh --demo again while that studio runs"
start_command second --demo
second=$command
status=0
wait "$second" || status=$?
((status == 0)) || fail "the second run ends with status 0 (got $status)"
grep -q "^run: VORN DRAVLIN was already running for this user" "$log" && ! grep -q "^run: VORN DRAVLIN runs (process" "$log" \
    || fail "the second run says that a studio was already running"
grep -q "^run: This build is used from its next start" "$log" || fail "the second run says when the new build is used"
kill -0 "$studio" || fail "the running studio goes on running"
pass "a second run says that a studio was already running, and leaves it running"
second_song="$(reported_songs)"
[[ -n "$second_song" && "$second_song" != *$'\n'* && "$second_song" != "$first_song" ]] \
    || fail "the second run reports its own demo song only: '$second_song'"
grep -qx "    $second_song/Edit/Latest Edits.wav (16.0 s)" "$log" || fail "the second run waits for its own song's Latest Edits"
pass "the second run reports its own demo song only: $second_song"

say "Ctrl-C ends the first run"
log="$work/first.log"
kill -INT -- "-$first"
wait "$first" || true
kill -0 "$studio" 2>/dev/null && fail "Ctrl-C ends the studio"
grep -q "run: VORN DRAVLIN ended (status 0)" "$log" || fail "the studio ends with status 0 and the command says so"
pass "Ctrl-C ends the studio and the command"

say "Ctrl-C in the middle of a demo"
start_command stopped --demo
stopped=$command
await_line "^run: playing a demo song" "the third run plays its demo"
# Stopped once the studio has written more than three bars (2 s each, 48 kHz stereo float).
for _ in $(seq 1 600); do
    find "$library" -path '*/segments/*.partial' -size +$((3 * 2 * 48000 * 8))c | grep -q . && break
    sleep 0.1
done
kill -INT -- "-$stopped"
wait "$stopped" || true
grep -q "^run: the demo was stopped by Ctrl-C" "$log" || fail "the command says that Ctrl-C stopped the demo"
grep -q "did not play" "$log" && fail "a demo stopped by Ctrl-C is not reported as one that never played"
grep -q "run: VORN DRAVLIN ended (status 0)" "$log" || fail "the studio ends in order with status 0"
stopped_song="$(reported_songs)"
[[ -n "$stopped_song" && "$stopped_song" != *$'\n'* && "$stopped_song" != "$first_song" && "$stopped_song" != "$second_song" ]] \
    || fail "the command reports the stopped demo's own song: '$stopped_song'"
seconds="$(sed -n "s|^    $stopped_song/Mix/Latest Full Mix.wav (\(.*\) s)$|\1|p" "$log")"
[[ "$seconds" =~ ^([4-9]|1[0-4])\.0$ ]] || fail "the stopped demo's Full Mix holds its complete bars, between 2 and 7: $seconds s"
pass "a demo stopped by Ctrl-C reports the complete bars the studio kept: $stopped_song, $seconds s"
