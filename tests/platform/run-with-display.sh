#!/bin/sh
# Runs a command on a display server of its own (a fresh Xvfb), never on a display the caller
# may have, so that window tests run in parallel and never touch a user's screen.
unset WAYLAND_DISPLAY
exec xvfb-run -a -s "-screen 0 1280x1024x24" "$@"
