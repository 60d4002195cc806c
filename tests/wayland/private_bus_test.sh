#!/bin/sh
# A test's private session bus starts no service on demand, whatever desktop packages the machine
# has: nothing is activatable on it but the bus itself, and asking it for the desktop portal (or
# for any service the machine's session service folders describe) fails at once.
#
#   private_bus_test.sh                  checks the session bus it runs on (run it under the
#                                        command that gives tests their bus)
#   private_bus_test.sh --config FILE    starts a dbus-daemon on FILE itself, as tests that run
#                                        their own daemon do, and checks that one
set -eu
if [ "${1:-}" = "--config" ]; then
  fifo_dir=$(mktemp -d)
  mkfifo "$fifo_dir/address"
  dbus-daemon --config-file="$2" --nofork --print-address=1 >"$fifo_dir/address" &
  daemon=$!
  # Expanded now: what is removed at the end is this folder, whatever the script does meanwhile.
  trap "kill $daemon 2>/dev/null; rm -rf '$fifo_dir'" EXIT
  # The daemon's first line, written once the bus listens (end of file if it fails).
  read -r DBUS_SESSION_BUS_ADDRESS <"$fifo_dir/address" || true
  export DBUS_SESSION_BUS_ADDRESS
fi
test -n "${DBUS_SESSION_BUS_ADDRESS:-}" || { echo "no session bus"; exit 1; }

call() {
  method=$1
  shift
  timeout 10 gdbus call --session -d org.freedesktop.DBus -o /org/freedesktop/DBus \
    -m "org.freedesktop.DBus.$method" "$@" 2>&1
}

names=$(call ListActivatableNames)
if [ "$names" != "(['org.freedesktop.DBus'],)" ]; then
  echo "activatable on the test's bus: $names"
  exit 1
fi
# Every service the machine's session folders describe, the desktop portal first.
wanted="org.freedesktop.portal.Desktop"
for data_dir in $(printf '%s' "${XDG_DATA_HOME:-$HOME/.local/share}:${XDG_DATA_DIRS:-/usr/local/share:/usr/share}" | tr ':' ' '); do
  for f in "$data_dir"/dbus-1/services/*.service; do
    [ -f "$f" ] || continue
    n=$(sed -n 's/^Name=//p' "$f" | head -n 1)
    [ -n "$n" ] && wanted="$wanted $n"
  done
done
for n in $wanted; do
  answer=$(call StartServiceByName "$n" 0 || true)
  case "$answer" in
    *org.freedesktop.DBus.Error.ServiceUnknown*) ;;
    *)
      echo "the test's bus started or tried to start $n: $answer"
      exit 1
      ;;
  esac
done
echo ok
