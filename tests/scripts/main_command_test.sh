#!/usr/bin/env bash
# The README's main command as a new user runs it: a fresh clone of this commit, HOME pointed at a
# temporary folder, no display (it must say how to get one), then on a virtual display with
# --demo: it builds, installs per user, starts the studio on the default library, a demo song is
# captured, and Ctrl-C (SIGINT to the command's process group) ends the studio in order.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
work="$(mktemp -d /tmp/tolv-main-command-XXXXXX)"
trap 'rm -rf "$work"' EXIT

fail() { echo "FAIL $*"; [[ -f "$work/run.log" ]] && tail -n 40 "$work/run.log"; exit 1; }

git clone -q "$root" "$work/clone"
mkdir -p "$work/home" "$work/run"
chmod 700 "$work/run"
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ccache}"
export HOME="$work/home" XDG_RUNTIME_DIR="$work/run" VELMORAN_CAPTURE_NAMESPACE="tolv-main-command-$$"
unset XDG_CONFIG_HOME XDG_DATA_HOME WAYLAND_DISPLAY

if env -u DISPLAY bash "$work/clone/scripts/run.sh" > "$work/nodisplay.log" 2>&1; then
    fail "without a display the command should refuse"
fi
grep -q "xvfb-run -a bash scripts/run.sh" "$work/nodisplay.log" || fail "without a display it names the xvfb-run command"
echo "ok   without a display the command says how to run it under Xvfb"

setsid xvfb-run -a -s "-screen 0 1024x960x24" bash "$work/clone/scripts/run.sh" --demo > "$work/run.log" 2>&1 &
command=$!
library="$HOME/Music/VORN DRAVLIN"
for _ in $(seq 1 1800); do
    grep -q "run: captured songs:" "$work/run.log" 2>/dev/null && break
    kill -0 "$command" 2>/dev/null || fail "the command ended early"
    sleep 0.5
done
grep -q "run: captured songs:" "$work/run.log" || fail "the demo did not finish"

[[ -x "$HOME/.local/bin/vorn-dravlin" ]] || fail "the studio is installed in ~/.local/bin"
[[ -f "$HOME/.vst3/VORN DRAVLIN Bridge.vst3/Contents/x86_64-linux/VORN DRAVLIN Bridge.so" ]] || fail "the plug-in is installed in ~/.vst3"
grep -q "^Exec=\"$HOME/.local/bin/vorn-dravlin\"" "$HOME/.local/share/applications/vorn-dravlin.desktop" || fail "the desktop entry starts the installed studio"
echo "ok   installed per user: program, desktop entry, VST3 bundle"

grep -q "libraryDirectory\" val=\"$library\"" "$HOME/.config/Velmoran Audio/TOLV/VORN DRAVLIN.settings" || fail "the default library is the studio's library"
mixes=("$library"/*/Mix/"Latest Full Mix.wav")
[[ -f "${mixes[0]}" ]] || fail "the demo song was captured"
grep -q "^    .*/Mix/Latest Full Mix.wav$" "$work/run.log" && grep -q "^    .*/Edit/Latest Edits.wav$" "$work/run.log" \
    || fail "the command lists the demo song's takes"
echo "ok   the studio runs on $library and captured the demo song: ${mixes[0]#$library/}"
studio="$(sed -n 's/^run: VORN DRAVLIN runs (process \([0-9]*\)).*/\1/p' "$work/run.log")"
[[ -n "$studio" ]] && kill -0 "$studio" || fail "the studio runs after the demo"

kill -INT -- "-$command"
wait "$command" || true
kill -0 "$studio" 2>/dev/null && fail "Ctrl-C ends the studio"
grep -q "run: VORN DRAVLIN ended (status 0)" "$work/run.log" || fail "the studio ends with status 0 and the command says so"
echo "ok   Ctrl-C ends the studio and the command"
