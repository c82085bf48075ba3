# Two network namespaces joined by a veth pair, for the scripts that run
# two WireGuard daemons against each other. Source it after setting NSA and
# NSB; the caller's clean-up deletes the namespaces.
#   A CMD... / B CMD...      run a command in namespace A or B
#   wait_for SECONDS CMD...  retry CMD every 0.1 s until it succeeds
#   make_pair PREFIX         A gets PREFIX.1/24 on vA, B gets PREFIX.2/24 on vB

A() { ip netns exec "$NSA" "$@"; }
B() { ip netns exec "$NSB" "$@"; }

wait_for() {
  local end=$((SECONDS + $1)); shift
  until "$@" >/dev/null 2>&1; do
    [ $SECONDS -ge $end ] && return 1
    sleep 0.1
  done
}

make_pair() {
  ip netns add "$NSA" || return 1
  ip netns add "$NSB" || return 1
  A ip link set lo up
  B ip link set lo up
  A ip link add vA type veth peer name vB netns "$NSB" || return 1
  A ip addr add "$1.1/24" dev vA
  B ip addr add "$1.2/24" dev vB
  A ip link set vA up
  B ip link set vB up
}
