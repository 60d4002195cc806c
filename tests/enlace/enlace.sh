#!/bin/sh
# Runs a command with two network namespaces of its own, A and B, each with loopback and one TUN
# device (enl0) whose far end is the other: A is 10.99.0.1, B 10.99.0.2, and each has its default
# route through that device (Chromium finds its local address by a route, so it needs one). The
# addresses exist only inside these namespaces; nothing routed there can leave them. Nothing
# carries the packets until the command starts ondix-enlace on the devices (it may start, stop
# and start it again with other settings while the devices stay).
#
#   enlace.sh <command> [args...]
#
# The command sees ONDIX_NS_A and ONDIX_NS_B (the namespaces' names; their files are
# /run/netns/<name>) and ONDIX_ENLACE_DISPOSITIVO. Names carry this script's pid, so runs side by
# side do not meet. At the end, whatever still runs in the namespaces is killed and they are
# removed (with their devices). Only root may make them: others skip (77).
if [ "$(id -u)" -ne 0 ]; then
  echo "pulado: precisa de root para criar namespaces de rede (ip netns add) e dispositivos TUN"
  exit 77
fi
set -eu
a="ondix-enlace-a-$$"
b="ondix-enlace-b-$$"
dev=enl0
limpar() {
  for ns in "$a" "$b"; do
    if ip netns list | grep -q "^$ns\b"; then
      for pid in $(ip netns pids "$ns"); do kill -KILL "$pid" 2>/dev/null || true; done
      ip netns del "$ns" || true
    fi
  done
}
trap limpar EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
prepara() {
  ns=$1 local_ip=$2 peer_ip=$3
  ip netns add "$ns"
  ip -n "$ns" link set lo up
  ip -n "$ns" tuntap add mode tun name "$dev"
  ip -n "$ns" addr add "$local_ip" peer "$peer_ip" dev "$dev"
  ip -n "$ns" link set "$dev" up
  ip -n "$ns" route add default dev "$dev"
}
prepara "$a" 10.99.0.1 10.99.0.2
prepara "$b" 10.99.0.2 10.99.0.1
export ONDIX_NS_A="$a" ONDIX_NS_B="$b" ONDIX_ENLACE_DISPOSITIVO="$dev"
set +e
"$@"
st=$?
exit $st
