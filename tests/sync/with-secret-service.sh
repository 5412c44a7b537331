#!/bin/sh
# Runs a command inside its own D-Bus session with an unlocked Secret Service (gnome-keyring) whose
# keyrings live in fresh folders, so that parallel test processes never share a keyring. The
# keyring daemon is stopped again when the command ends.
set -eu
scratch=$(mktemp -d "${TMPDIR:-/tmp}/tolv-secrets-XXXXXX")
trap 'rm -rf "$scratch"' EXIT INT TERM
mkdir -m 0700 "$scratch/data" "$scratch/runtime"
export XDG_DATA_HOME="$scratch/data" XDG_RUNTIME_DIR="$scratch/runtime"
dbus-run-session -- sh -c '
    printf pw | gnome-keyring-daemon --foreground --unlock --components=secrets >/dev/null 2>&1 &
    keyring=$!
    tries=0
    until gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
              --method org.freedesktop.DBus.NameHasOwner org.freedesktop.secrets 2>/dev/null | grep -q true; do
        tries=$((tries + 1))
        [ "$tries" -lt 200 ] || { echo "no Secret Service came up" >&2; kill "$keyring"; exit 1; }
        sleep 0.05
    done
    status=0
    "$@" || status=$?
    kill "$keyring" 2>/dev/null || true
    wait "$keyring" 2>/dev/null || true
    exit "$status"' sh "$@"
