#!/bin/sh
# Runs a test program on a private D-Bus session with gnome-keyring as its Secret Service, with
# HOME and the XDG folders in a temporary folder (the daemon, started by the bus, takes them from
# the bus's own environment).
#
# By default the daemon is started here with its "login" keyring created and unlocked with a test
# password (with an empty one the daemon would ask a prompt to create it), so that tests may store
# into the "default" collection as the program does, or into the in-memory "session" one.
# With --sem-colecao the daemon is left to the bus to start on the first call, as on a desktop that
# does not unlock a keyring at login: no "default" collection exists, and with no display no
# prompt can make one.
set -eu
mode=login
if [ "${1:-}" = "--sem-colecao" ]; then
  mode=sem-colecao
  shift
fi
if [ -z "${ONDIX_IN_KEYRING_SESSION:-}" ]; then
  home=$(mktemp -d)
  trap 'rm -rf "$home"' EXIT
  export ONDIX_IN_KEYRING_SESSION=1 HOME="$home" XDG_DATA_HOME="$home/data" \
    XDG_CONFIG_HOME="$home/config" XDG_CACHE_HOME="$home/cache" XDG_RUNTIME_DIR="$home/run"
  unset DISPLAY WAYLAND_DISPLAY
  mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
  status=0
  if [ "$mode" = login ]; then
    dbus-run-session -- "$0" "$@" || status=$?
  else
    dbus-run-session -- "$0" --sem-colecao "$@" || status=$?
  fi
  exit "$status"
fi
if [ "$mode" = login ]; then
  # --start connects to the session bus and claims org.freedesktop.secrets; it prints the
  # environment it wants set, which the D-Bus activation does not need here.
  printf 'ondix-teste' | gnome-keyring-daemon --unlock --components=secrets >/dev/null
  gnome-keyring-daemon --start --components=secrets >/dev/null
fi
"$@"
