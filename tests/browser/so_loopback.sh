#!/bin/sh
# Runs a command in a network namespace of its own with only loopback up, so nothing it starts
# can reach or offer another address. Only root keeps root's files its own there: in a user
# namespace made by anyone else, "/" and the system's folders show as owned by the overflow uid,
# which the program refuses to run under. Others skip (77).
if [ "$(id -u)" -ne 0 ]; then
  echo "pulado: precisa de root para um namespace de rede com as pastas do sistema de root"
  exit 77
fi
exec unshare -rn sh -c 'ip link set lo up && exec "$@"' sh "$@"
