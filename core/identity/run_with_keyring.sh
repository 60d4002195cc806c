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
#
# The bus starts on demand only the keyring and its prompters, from a service folder of its own:
# none of the desktop's other services the machine has (a portal and its backends, the document
# portal, which mounts a file system of its own in the runtime folder) is started by the test and
# outlives it. Everything the bus started ends with it.
set -eu
mode=login
if [ "${1:-}" = "--sem-colecao" ]; then
  mode=sem-colecao
  shift
fi
if [ -z "${ONDIX_IN_KEYRING_SESSION:-}" ]; then
  home=$(mktemp -d)
  export ONDIX_IN_KEYRING_SESSION=1 HOME="$home" XDG_DATA_HOME="$home/data" \
    XDG_CONFIG_HOME="$home/config" XDG_CACHE_HOME="$home/cache" XDG_RUNTIME_DIR="$home/run"
  # Leaves nothing behind, and never turns the test's own status into another one: a folder that
  # cannot be removed is reported and left.
  clean_up() {
    if mountpoint -q "$XDG_RUNTIME_DIR/doc" 2>/dev/null; then
      fusermount3 -u -z "$XDG_RUNTIME_DIR/doc" 2>/dev/null || fusermount -u -z "$XDG_RUNTIME_DIR/doc" ||
        true
    fi
    rm -rf "$home" || echo "run_with_keyring.sh: pasta temporária não removida: $home" >&2
  }
  trap clean_up EXIT
  unset DISPLAY WAYLAND_DISPLAY
  mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
  services="$home/services"
  mkdir -p "$services"
  for name in org.freedesktop.secrets org.gnome.keyring org.gnome.keyring.SystemPrompter \
    org.gnome.keyring.PrivatePrompter; do
    for data_dir in $(printf '%s' "${XDG_DATA_DIRS:-/usr/local/share:/usr/share}" | tr ':' ' '); do
      if [ -f "$data_dir/dbus-1/services/$name.service" ]; then
        cp "$data_dir/dbus-1/services/$name.service" "$services/"
        break
      fi
    done
  done
  cat >"$home/bus.conf" <<EOF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <keep_umask/>
  <listen>unix:tmpdir=/tmp</listen>
  <auth>EXTERNAL</auth>
  <servicedir>$services</servicedir>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
EOF
  status=0
  if [ "$mode" = login ]; then
    dbus-run-session --config-file="$home/bus.conf" -- "$0" "$@" || status=$?
  else
    dbus-run-session --config-file="$home/bus.conf" -- "$0" --sem-colecao "$@" || status=$?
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
