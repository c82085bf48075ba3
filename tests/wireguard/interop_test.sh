#!/bin/bash
# Our device (irvo-wg) against wireguard-go, each in a network namespace of
# its own joined by a veth pair, both configured with wg(8):
#   our side initiating, the other side initiating (ping over IPv4 and IPv6,
#   TCP both ways, a short iperf3 run), a preshared key (matching and not),
#   a wrong public key that never connects, and endpoints that roam.
# Usage: interop_test.sh IRVO_WG HELPER_PY
# Exit 77 (skip) when not root, without /dev/net/tun, or without the tools.
set -u

IRVO_WG=${1:?irvo-wg binary}
HELPER=${2:?interop_helper.py}

skip() { echo "SKIP: $*"; exit 77; }
[ "$(id -u)" = 0 ] || skip "needs root"
[ -c /dev/net/tun ] || skip "no /dev/net/tun"
for t in ip wg wireguard-go; do command -v "$t" >/dev/null || skip "no $t"; done
PY=/usr/bin/python3
[ -x "$PY" ] || PY=$(command -v python3) || skip "no python3"

ID=$(( $$ % 100000 ))
NSA=irvoA$ID
NSB=irvoB$ID
IFA=irvo$ID   # ours
IFB=wgo$ID    # wireguard-go
TMP=$(mktemp -d)
PIDS=()
FAILS=0

cleanup() {
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null; done
  for pid in "${PIDS[@]}"; do
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  done
  ip netns del "$NSA" 2>/dev/null
  ip netns del "$NSB" 2>/dev/null
  rm -f "/var/run/wireguard/$IFA.sock" "/var/run/wireguard/$IFB.sock"
  rm -rf "$TMP"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

. "$(dirname "$0")/../../scripts/netns-pair.sh"
check() {  # check NAME COMMAND...
  local name=$1; shift
  if "$@" >"$TMP/out" 2>&1; then
    echo "PASS: $name"
  else
    echo "FAIL: $name"; sed 's/^/    /' "$TMP/out"; FAILS=$((FAILS + 1))
  fi
}
refute() {  # refute NAME COMMAND...: the command must fail
  local name=$1; shift
  if "$@" >"$TMP/out" 2>&1; then
    echo "FAIL: $name (unexpectedly succeeded)"; sed 's/^/    /' "$TMP/out"; FAILS=$((FAILS + 1))
  else
    echo "PASS: $name"
  fi
}
ping_ok() { "$1" "$PY" "$HELPER" ping "$2" "${3:-5}"; }
tcp_ok() {  # tcp_ok SERVER_NS CLIENT_NS ADDR PORT (namespaces named as A or B)
  local sns=$NSA cns=$NSA
  [ "$1" = B ] && sns=$NSB
  [ "$2" = B ] && cns=$NSB
  ip netns exec "$sns" "$PY" "$HELPER" tcp-serve "$3" "$4" >"$TMP/serve" 2>&1 &
  local spid=$!
  PIDS+=("$spid")
  ip netns exec "$cns" "$PY" "$HELPER" tcp-send "$3" "$4" 2000000
  local rc=$?
  wait "$spid" || rc=1
  return $rc
}
handshake_of() {  # handshake_of NS IFACE: prints the peer's latest handshake time
  "$1" wg show "$2" latest-handshakes | awk '{print $2}'
}
handshaken() { local h; h=$(handshake_of "$1" "$2"); [ -n "$h" ] && [ "$h" != 0 ]; }
endpoint_is() { "$1" wg show "$2" endpoints | grep -q "$3"; }

# ---- the two namespaces and the link between them ----
make_pair 10.200.0 || exit 1

# Started without a shell in between, so that the PIDs are the daemons'.
ip netns exec "$NSA" env LOG_LEVEL=verbose "$IRVO_WG" -f "$IFA" >"$TMP/irvo.log" 2>&1 &
PIDS+=($!)
ip netns exec "$NSB" env WG_PROCESS_FOREGROUND=1 LOG_LEVEL=verbose wireguard-go -f "$IFB" >"$TMP/wggo.log" 2>&1 &
PIDS+=($!)
wait_for 10 test -S "/var/run/wireguard/$IFA.sock" || { echo "irvo-wg did not start"; cat "$TMP/irvo.log"; exit 1; }
wait_for 10 test -S "/var/run/wireguard/$IFB.sock" || { echo "wireguard-go did not start"; cat "$TMP/wggo.log"; exit 1; }

A ip addr add 10.201.0.1/24 dev "$IFA"
A ip addr add fd01::1/64 dev "$IFA" nodad
A ip link set "$IFA" up
B ip addr add 10.201.0.2/24 dev "$IFB"
B ip addr add fd01::2/64 dev "$IFB" nodad
B ip link set "$IFB" mtu 1420 up

umask 077
wg genkey >"$TMP/a.key"; wg pubkey <"$TMP/a.key" >"$TMP/a.pub"
wg genkey >"$TMP/b.key"; wg pubkey <"$TMP/b.key" >"$TMP/b.pub"
wg genpsk >"$TMP/psk"; wg genpsk >"$TMP/psk2"
PUBA=$(cat "$TMP/a.pub"); PUBB=$(cat "$TMP/b.pub")
A wg set "$IFA" private-key "$TMP/a.key" listen-port 51820 || exit 1
B wg set "$IFB" private-key "$TMP/b.key" listen-port 51821 || exit 1

reset_peers() {  # drops both peers (and their sessions)
  A wg set "$IFA" peer "$PUBB" remove
  B wg set "$IFB" peer "$PUBA" remove
}

# ---- 1: our side initiates ----
A wg set "$IFA" peer "$PUBB" endpoint 10.200.0.2:51821 allowed-ips 10.201.0.2/32,fd01::2/128
B wg set "$IFB" peer "$PUBA" allowed-ips 10.201.0.1/32,fd01::1/128
check "wg show lists our configuration" bash -c "ip netns exec $NSA wg show $IFA | grep -q 'listening port: 51820' && ip netns exec $NSA wg show $IFA peers | grep -qF '$PUBB'"
check "ours initiates: ping IPv4" ping_ok A 10.201.0.2
check "ours initiates: handshake seen by both" bash -c "[ \"\$(ip netns exec $NSA wg show $IFA latest-handshakes | awk '{print \$2}')\" != 0 ] && [ \"\$(ip netns exec $NSB wg show $IFB latest-handshakes | awk '{print \$2}')\" != 0 ]"
check "ours initiates: ping IPv6" ping_ok A fd01::2
check "ours initiates: TCP from our side" tcp_ok B A 10.201.0.2 7001
check "ours initiates: TCP from their side" tcp_ok A B 10.201.0.1 7002
check "transfer counters move" bash -c "ip netns exec $NSA wg show $IFA transfer | awk '{exit !(\$2 > 1000000 && \$3 > 1000000)}'"
if command -v iperf3 >/dev/null; then
  ip netns exec "$NSB" iperf3 -s -1 -B 10.201.0.2 -p 7100 >"$TMP/iperf-s" 2>&1 &
  PIDS+=($!)
  sleep 0.5
  check "iperf3 from our side (2 s)" A timeout 20 iperf3 -c 10.201.0.2 -p 7100 -t 2
  ip netns exec "$NSB" iperf3 -s -1 -B 10.201.0.2 -p 7101 >"$TMP/iperf-s2" 2>&1 &
  PIDS+=($!)
  sleep 0.5
  check "iperf3 towards our side (2 s)" A timeout 20 iperf3 -c 10.201.0.2 -p 7101 -t 2 -R
fi

# ---- 2: the other side initiates ----
reset_peers
A wg set "$IFA" peer "$PUBB" allowed-ips 10.201.0.2/32,fd01::2/128
B wg set "$IFB" peer "$PUBA" endpoint 10.200.0.1:51820 allowed-ips 10.201.0.1/32,fd01::1/128
check "theirs initiates: ping IPv4" ping_ok B 10.201.0.1
check "theirs initiates: we learnt their endpoint" endpoint_is A "$IFA" "10.200.0.2:51821"
check "theirs initiates: ping IPv6" ping_ok B fd01::1
check "theirs initiates: TCP from their side" tcp_ok A B 10.201.0.1 7003
check "theirs initiates: TCP from our side" tcp_ok B A 10.201.0.2 7004

# ---- 3: preshared keys ----
reset_peers
A wg set "$IFA" peer "$PUBB" preshared-key "$TMP/psk" endpoint 10.200.0.2:51821 allowed-ips 10.201.0.2/32
B wg set "$IFB" peer "$PUBA" preshared-key "$TMP/psk" allowed-ips 10.201.0.1/32
check "preshared key: ping" ping_ok A 10.201.0.2
check "preshared key shown" bash -c "ip netns exec $NSA wg show $IFA preshared-keys | grep -qF \"\$(cat $TMP/psk)\""
reset_peers
A wg set "$IFA" peer "$PUBB" preshared-key "$TMP/psk" endpoint 10.200.0.2:51821 allowed-ips 10.201.0.2/32
B wg set "$IFB" peer "$PUBA" preshared-key "$TMP/psk2" allowed-ips 10.201.0.1/32
refute "mismatched preshared keys never connect" ping_ok A 10.201.0.2 3
check "mismatched preshared keys: no handshake" bash -c "[ \"\$(ip netns exec $NSA wg show $IFA latest-handshakes | awk '{print \$2}')\" = 0 ]"

# ---- 4: a wrong public key ----
reset_peers
WRONG=$(wg genkey | wg pubkey)
A wg set "$IFA" peer "$WRONG" endpoint 10.200.0.2:51821 allowed-ips 10.201.0.2/32
B wg set "$IFB" peer "$PUBA" allowed-ips 10.201.0.1/32
refute "wrong public key never connects" ping_ok A 10.201.0.2 3
check "wrong public key: no handshake" bash -c "[ \"\$(ip netns exec $NSA wg show $IFA latest-handshakes | awk '{print \$2}')\" = 0 ]"
A wg set "$IFA" peer "$WRONG" remove

# ---- 5: roaming ----
A wg set "$IFA" peer "$PUBB" endpoint 10.200.0.2:51821 allowed-ips 10.201.0.2/32
check "roaming: connected before" ping_ok A 10.201.0.2
A ip addr del 10.200.0.1/24 dev vA
A ip addr add 10.200.0.11/24 dev vA
check "roaming (ours moves): ping after the move" ping_ok A 10.201.0.2
check "roaming (ours moves): they learnt our new endpoint" endpoint_is B "$IFB" "10.200.0.11:51820"
B ip addr del 10.200.0.2/24 dev vB
B ip addr add 10.200.0.12/24 dev vB
# wireguard-go keeps sending from its old source address until its
# endpoint is set again; what is tested here is that we learn theirs.
B wg set "$IFB" peer "$PUBA" endpoint 10.200.0.11:51820
check "roaming (theirs moves): ping from them after the move" ping_ok B 10.201.0.1
check "roaming (theirs moves): we learnt their new endpoint" endpoint_is A "$IFA" "10.200.0.12:51821"
check "roaming: ping from us to the new place" ping_ok A 10.201.0.2

# ---- 6: configuration errors reach wg(8) ----
A wg set "$IFA" listen-port 51999
check "listen port moves" bash -c "ip netns exec $NSA wg show $IFA listen-port | grep -qx 51999"
check "still connected after the move" ping_ok A 10.201.0.2
ip netns exec "$NSA" "$PY" -c "import socket,time; s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM); s.bind(('0.0.0.0',52000)); time.sleep(5)" &
PIDS+=($!)
sleep 0.3
check "a taken port is refused with EADDRINUSE" bash -c "ip netns exec $NSA wg set $IFA listen-port 52000 2>&1 | grep -q 'Address already in use'"
check "the port stays" bash -c "ip netns exec $NSA wg show $IFA listen-port | grep -qx 51999"

# ---- irvo-wg leaves when asked ----
kill -TERM "${PIDS[0]}"
check "irvo-wg exits on SIGTERM" wait_for 10 bash -c "! kill -0 ${PIDS[0]} 2>/dev/null"
check "irvo-wg removed its socket" bash -c "! test -e /var/run/wireguard/$IFA.sock"

echo "failures: $FAILS"
if [ "$FAILS" != 0 ]; then
  echo "---- irvo-wg log (last lines)"; tail -n 40 "$TMP/irvo.log"
  echo "---- wireguard-go log (last lines)"; tail -n 40 "$TMP/wggo.log"
fi
[ "$FAILS" = 0 ]
