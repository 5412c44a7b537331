#!/bin/sh
# Runs a command inside its own D-Bus session with an unlocked Secret Service (gnome-keyring) whose
# keyrings live in fresh folders, so that parallel test processes never share a keyring.
set -eu
scratch=$(mktemp -d "${TMPDIR:-/tmp}/tolv-secrets-XXXXXX")
trap 'rm -rf "$scratch"' EXIT INT TERM
mkdir -m 0700 "$scratch/data" "$scratch/runtime"
export XDG_DATA_HOME="$scratch/data" XDG_RUNTIME_DIR="$scratch/runtime"
dbus-run-session -- sh -c 'printf pw | gnome-keyring-daemon --unlock --components=secrets >/dev/null && "$@"' sh "$@"
