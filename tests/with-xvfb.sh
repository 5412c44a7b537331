#!/bin/sh
# with-xvfb.sh [--screen WxHxD] [--window-manager] command...
# Runs a command on a display of its own, with a fresh HOME, XDG folders and capture namespace,
# so that parallel runs never meet and never touch a user's screen or settings. "xvfb-run -a" guesses a free display number from lock files
# before it starts the server, and parallel runs were seen to land on one display.
# With --window-manager, the small window manager twm runs on the display (title bars, minimising)
# and is ready before the command starts: until it has set up, atoms such as WM_PROTOCOLS do not
# exist, and a window made then fails with BadAtom.
set -eu
screen=1280x1024x24
window_manager=
while [ $# -gt 0 ]; do
    case $1 in
        --screen) screen=$2; shift 2 ;;
        --window-manager) window_manager=yes; shift ;;
        *) break ;;
    esac
done
scratch=$(mktemp -d "${TMPDIR:-/tmp}/tolv-xvfb-XXXXXX")
xvfb=
twm=
stop() {
    kill "$1" 2>/dev/null || true
    wait "$1" 2>/dev/null || true
}
cleanup() {
    [ -z "$twm" ] || stop "$twm"
    [ -z "$xvfb" ] || stop "$xvfb"
    rm -rf "$scratch"
}
trap cleanup EXIT
trap 'exit 143' INT TERM

mkdir -p "$scratch/home/.config" "$scratch/home/.local/share"
mkdir -m 0700 "$scratch/runtime"
export HOME="$scratch/home" XDG_CONFIG_HOME="$scratch/home/.config" XDG_DATA_HOME="$scratch/home/.local/share"
export XDG_RUNTIME_DIR="$scratch/runtime" VELMORAN_CAPTURE_NAMESPACE="tolv-xvfb-$$"
unset WAYLAND_DISPLAY

# A random display number well away from :0; a number another server holds makes Xvfb exit at
# once (its lock file is taken atomically), and another one is tried.
start_xvfb() {
    number=$(( $(od -An -N2 -tu2 /dev/urandom) % 30000 + 100 ))
    : >"$scratch/display"
    Xvfb ":$number" -displayfd 3 -screen 0 "$screen" -nolisten tcp 3>"$scratch/display" 2>"$scratch/xvfb.log" &
    xvfb=$!
    tries=0
    until [ -s "$scratch/display" ]; do
        kill -0 "$xvfb" 2>/dev/null || { wait "$xvfb" 2>/dev/null || true; xvfb=; return 1; }
        tries=$((tries + 1))
        [ "$tries" -lt 500 ] || { stop "$xvfb"; xvfb=; return 1; }
        sleep 0.02
    done
}
attempts=0
until start_xvfb; do
    attempts=$((attempts + 1))
    if [ "$attempts" -ge 20 ]; then
        echo "Xvfb did not start:" >&2
        cat "$scratch/xvfb.log" >&2
        exit 1
    fi
done
export DISPLAY=":$(head -n 1 "$scratch/display")"

if [ -n "$window_manager" ]; then
    # Windows go where they ask to be; the bare X server has only the "fixed" font.
    {
        printf 'UsePPosition "on"\nRandomPlacement\nNoGrabServer\n'
        for font in TitleFont ResizeFont MenuFont IconFont IconManagerFont; do printf '%s "fixed"\n' "$font"; done
    } >"$scratch/twmrc"
    LC_ALL=C twm -f "$scratch/twmrc" 2>/dev/null &
    twm=$!
    # twm makes its icon manager once it has set up.
    if ! timeout 30 xdotool search --sync --name '^TWM Icon Manager$' >/dev/null; then
        echo "twm did not start" >&2
        exit 1
    fi
fi

status=0
"$@" || status=$?
exit "$status"
