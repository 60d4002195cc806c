#!/bin/sh
# Runs a test program on a private D-Bus session with gnome-keyring as its Secret Service.
# Tests store into the in-memory "session" collection, which needs no unlock prompt, or, as the
# program does, into the "default" one: the login keyring, created and unlocked here with a test
# password (with an empty one the daemon would ask a prompt to create it).
set -eu
if [ -z "${ONDIX_IN_KEYRING_SESSION:-}" ]; then
  export ONDIX_IN_KEYRING_SESSION=1
  exec dbus-run-session -- "$0" "$@"
fi
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
export HOME="$home" XDG_DATA_HOME="$home/data" XDG_RUNTIME_DIR="$home/run"
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
# --start connects to the session bus and claims org.freedesktop.secrets; it prints the
# environment it wants set, which the D-Bus activation does not need here.
printf 'ondix-teste' | gnome-keyring-daemon --unlock --components=secrets >/dev/null
gnome-keyring-daemon --start --components=secrets >/dev/null
"$@"
