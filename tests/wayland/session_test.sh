#!/bin/sh
# The headless GNOME session fixture: the command runs inside it with the session's environment
# and its exit status comes back; whatever the command left running is ended with the session.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

# A command that fails and leaves a process of its own (in a session of its own) behind.
status=0
"$here/gnome_session.py" --env-file "$out/env" -- sh -c '
  setsid sleep 600 </dev/null >/dev/null 2>&1 &
  echo $! > "$1/left"
  busctl --user status org.gnome.Mutter.RemoteDesktop >/dev/null 2>&1 || exit 9
  test -S "$XDG_RUNTIME_DIR/pipewire-0" || exit 8
  gdbus call --session -d org.freedesktop.DBus -o /org/freedesktop/DBus \
    -m org.freedesktop.DBus.ListActivatableNames > "$1/activatable" || exit 6
  exit 7' sh "$out" 2>/dev/null || status=$?
test "$status" -eq 7 || { echo "exit status $status, expected 7"; exit 1; }
for v in WAYLAND_DISPLAY DISPLAY XAUTHORITY DBUS_SESSION_BUS_ADDRESS; do
  grep -q "^$v=..*" "$out/env" || { echo "$v missing from the session's environment"; exit 1; }
done
grep -qx "XDG_SESSION_TYPE=wayland" "$out/env"
grep -qx "XDG_CURRENT_DESKTOP=GNOME" "$out/env"
# The bus starts on demand the portal and its GNOME backends only, whatever else the machine has.
for name in $(sed "s/[][(),']/ /g" "$out/activatable"); do
  case "$name" in
    org.freedesktop.DBus | org.freedesktop.portal.Desktop | org.freedesktop.portal.Documents | \
      org.freedesktop.impl.portal.PermissionStore | org.freedesktop.impl.portal.desktop.gnome | \
      org.freedesktop.impl.portal.desktop.gtk) ;;
    *) echo "the session's bus would start $name"; exit 1 ;;
  esac
done
left=$(cat "$out/left")
if kill -0 "$left" 2>/dev/null; then
  echo "process $left outlived the session"
  exit 1
fi
run=$(sed -n 's/^XDG_RUNTIME_DIR=//p' "$out/env")
test ! -e "$run" || { echo "$run not removed"; exit 1; }
echo ok
