#!/bin/bash
# Our device (irvo-wg) against wireguard-go, each in a network namespace of
# its own joined by a veth pair, both configured with wg(8):
#   our side initiating, the other side initiating (ping over IPv4 and IPv6,
#   TCP both ways, a short iperf3 run), a preshared key (matching and not),
#   a wrong public key that never connects, an IPv6 underlay, persistent
#   keepalives seen on the wire, loss and reordering on the way (iperf3's
#   own byte counts checked), a handshake under load answered with a
#   cookie, and endpoints that roam.
# Usage: interop_test.sh IRVO_WG HELPER_PY
# Exit 77 (skip) when not root, without /dev/net/tun, or without the tools;
# under CI=true a missing tool or root is a failure instead, since the
# setup script installs them.
set -u

IRVO_WG=${1:?irvo-wg binary}
HELPER=${2:?interop_helper.py}

skip() {
  if [ "${CI:-}" = true ]; then echo "FAIL: $* (required under CI)"; exit 1; fi
  echo "SKIP: $*"; exit 77
}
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
forget() {  # forget PID: a process already waited for is not killed again (its PID may be reused)
  local keep=() p
  for p in "${PIDS[@]}"; do [ "$p" = "$1" ] || keep+=("$p"); done
  PIDS=("${keep[@]}")
}
check_watch() {  # check_watch NAME PID LOG: a background udp-watch must have seen its count
  local name=$1 pid=$2 log=$3 rc=0
  wait "$pid" || rc=$?
  forget "$pid"
  check "$name" bash -c "cat '$log'; exit $rc"
}
handshake_of() {  # handshake_of NS IFACE: prints the peer's latest handshake time
  "$1" wg show "$2" latest-handshakes | awk '{print $2}'
}
handshaken() { local h; h=$(handshake_of "$1" "$2"); [ -n "$h" ] && [ "$h" != 0 ]; }
endpoint_is() { "$1" wg show "$2" endpoints | grep -qF "$3"; }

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
IPERF_BYTES=4194304
if command -v iperf3 >/dev/null; then
  HAVE_IPERF=1
else
  HAVE_IPERF=
  [ "${CI:-}" = true ] && { echo "FAIL: iperf3 missing (required under CI)"; FAILS=$((FAILS + 1)); }
fi
# iperf_run NAME PORT [-R]: IPERF_BYTES through the tunnel from our side
# (or towards it with -R), judged by iperf3's own byte counts rather than
# its exit status: every byte sent, and every byte received but what the
# socket buffers may still hold when iperf3 stops counting. With 64 KiB
# windows that is at most four windows (the kernel doubles each buffer).
iperf_run() {
  local name=$1 port=$2; shift 2
  if [ -z "$HAVE_IPERF" ]; then echo "SKIP: $name (no iperf3)"; return; fi
  ip netns exec "$NSB" iperf3 -s -1 -B 10.201.0.2 -p "$port" >"$TMP/iperf-s-$port" 2>&1 &
  PIDS+=($!)
  if ! wait_for 10 bash -c "ip netns exec $NSB ss -Hltn 'sport = :$port' | grep -q ."; then
    echo "FAIL: $name (the iperf3 server never listened)"; FAILS=$((FAILS + 1)); return
  fi
  A timeout 60 iperf3 -c 10.201.0.2 -p "$port" -n "$IPERF_BYTES" -w 64K -J "$@" >"$TMP/iperf-$port.json" 2>&1
  check "$name" "$PY" "$HELPER" iperf-bytes "$TMP/iperf-$port.json" "$IPERF_BYTES" $((4 * 65536))
  sed 's/^/    /' "$TMP/out"
}
# iperf_udp_run NAME PORT [-R]: datagrams through the lossy relay; the
# receiving side's own counts must show reordering survived and no loss
# beyond what the relay dropped.
iperf_udp_run() {
  local name=$1 port=$2; shift 2
  if [ -z "$HAVE_IPERF" ]; then echo "SKIP: $name (no iperf3)"; return; fi
  ip netns exec "$NSB" timeout 90 iperf3 -s -1 -J -B 10.201.0.2 -p "$port" >"$TMP/iperf-us-$port.json" 2>&1 &
  local spid=$!
  PIDS+=($spid)
  if ! wait_for 10 bash -c "ip netns exec $NSB ss -Hltn 'sport = :$port' | grep -q ."; then
    echo "FAIL: $name (the iperf3 server never listened)"; FAILS=$((FAILS + 1)); return
  fi
  A timeout 60 iperf3 -c 10.201.0.2 -p "$port" -u -b 10M -l 1200 -n 2400000 -J "$@" >"$TMP/iperf-uc-$port.json" 2>&1
  wait "$spid"; forget "$spid"
  check "$name" "$PY" "$HELPER" iperf-udp "$TMP/iperf-us-$port.json" "$TMP/iperf-uc-$port.json" "$TMP/relay.json"
  sed 's/^/    /' "$TMP/out"
}
iperf_run "iperf3 from our side" 7100
iperf_run "iperf3 towards our side" 7101 -R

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

# ---- 5: an IPv6 underlay ----
A ip addr add 2001:db8:200::1/64 dev vA nodad
B ip addr add 2001:db8:200::2/64 dev vB nodad
reset_peers
A wg set "$IFA" peer "$PUBB" endpoint "[2001:db8:200::2]:51821" allowed-ips 10.201.0.2/32,fd01::2/128
B wg set "$IFB" peer "$PUBA" allowed-ips 10.201.0.1/32,fd01::1/128
check "IPv6 underlay, ours initiates: ping IPv4" ping_ok A 10.201.0.2
check "IPv6 underlay, ours initiates: ping IPv6" ping_ok A fd01::2
check "IPv6 underlay: they learnt our IPv6 endpoint" endpoint_is B "$IFB" "[2001:db8:200::1]:51820"
check "IPv6 underlay: TCP from their side" tcp_ok A B 10.201.0.1 7005
reset_peers
A wg set "$IFA" peer "$PUBB" allowed-ips 10.201.0.2/32,fd01::2/128
B wg set "$IFB" peer "$PUBA" endpoint "[2001:db8:200::1]:51820" allowed-ips 10.201.0.1/32,fd01::1/128
check "IPv6 underlay, theirs initiates: ping IPv6" ping_ok B fd01::1
check "IPv6 underlay: we learnt their IPv6 endpoint" endpoint_is A "$IFA" "[2001:db8:200::2]:51821"

# ---- 6: persistent keepalive, seen on the wire ----
# Three keepalives (32-byte transport messages) on an idle tunnel: a
# passive keepalive or a handshake's confirmation gives at most one.
reset_peers
A wg set "$IFA" peer "$PUBB" endpoint 10.200.0.2:51821 allowed-ips 10.201.0.2/32
B wg set "$IFB" peer "$PUBA" endpoint 10.200.0.1:51820 allowed-ips 10.201.0.1/32
check "keepalive: connected" ping_ok A 10.201.0.2
B "$PY" "$HELPER" udp-watch vB 51820 51821 4 32 3 20 >"$TMP/watch-ours" 2>&1 &
WATCH_OURS=$!; PIDS+=($WATCH_OURS)
# One side at a time: every authenticated packet received postpones the
# next keepalive (as in WireGuard's implementations), so two sides on the
# same interval may silence one another.
A wg set "$IFA" peer "$PUBB" persistent-keepalive 1
check "keepalive: wg shows the interval" bash -c "ip netns exec $NSA wg show $IFA persistent-keepalive | grep -q '[[:space:]]1\$'"
check_watch "keepalive: ours sends one a second" "$WATCH_OURS" "$TMP/watch-ours"
A wg set "$IFA" peer "$PUBB" persistent-keepalive 0
B "$PY" "$HELPER" udp-watch vB 51821 51820 4 32 3 20 >"$TMP/watch-theirs" 2>&1 &
WATCH_THEIRS=$!; PIDS+=($WATCH_THEIRS)
B wg set "$IFB" peer "$PUBA" persistent-keepalive 1
check_watch "keepalive: theirs comes once a second" "$WATCH_THEIRS" "$TMP/watch-theirs"
B wg set "$IFB" peer "$PUBA" persistent-keepalive 0

# ---- 7: loss and reordering on the way ----
# Every datagram goes through a relay in B's namespace that drops some
# transport messages and swaps others, in both directions.
reset_peers
B "$PY" "$HELPER" relay 51900 10.200.0.2 51821 29 10 120 "$TMP/relay.json" >"$TMP/relay.log" 2>&1 &
RELAY=$!; PIDS+=($RELAY)
wait_for 10 bash -c "ip netns exec $NSB ss -Hlun 'sport = :51900' | grep -q ."
A wg set "$IFA" peer "$PUBB" endpoint 10.200.0.2:51900 allowed-ips 10.201.0.2/32
B wg set "$IFB" peer "$PUBA" allowed-ips 10.201.0.1/32
check "lossy path: ping" ping_ok A 10.201.0.2 10
check "lossy path: TCP from our side" tcp_ok B A 10.201.0.2 7006
check "lossy path: TCP from their side" tcp_ok A B 10.201.0.1 7007
iperf_udp_run "lossy path: iperf3 UDP from our side" 7102
iperf_udp_run "lossy path: iperf3 UDP towards our side" 7103 -R
kill -TERM "$RELAY"; wait "$RELAY" 2>/dev/null; forget "$RELAY"
check "lossy path: the relay dropped and reordered" "$PY" -c "import json,sys; c=json.load(open('$TMP/relay.json')); print(c); sys.exit(not (c['dropped'] > 0 and c['swapped'] > 0))"

# ---- 8: a handshake under load is answered with a cookie ----
# Bursts of initiations that pass mac1 keep our handshake queue long, so
# our side counts as under load: wireguard-go's first initiation gets a
# cookie reply, and its retry, carrying mac2, gets through.
reset_peers
A wg set "$IFA" peer "$PUBB" allowed-ips 10.201.0.2/32
B wg set "$IFB" peer "$PUBA" endpoint 10.200.0.1:51820 allowed-ips 10.201.0.1/32
B "$PY" "$HELPER" udp-watch vB 51820 51821 3 64 1 30 >"$TMP/watch-cookie" 2>&1 &
WATCH_COOKIE=$!; PIDS+=($WATCH_COOKIE)
B "$PY" "$HELPER" flood 10.200.0.1 51820 "$PUBA" 2000 100 40 "$TMP/flood.stop" >"$TMP/flood.log" 2>&1 &
FLOOD=$!; PIDS+=($FLOOD)
check "under load: the flood gets cookie replies" wait_for 20 grep -q "under load" "$TMP/flood.log"
check "under load: ping from their side gets through" ping_ok B 10.201.0.1 20
check_watch "under load: we answered them with a cookie" "$WATCH_COOKIE" "$TMP/watch-cookie"
touch "$TMP/flood.stop"; wait "$FLOOD" 2>/dev/null; forget "$FLOOD"; cat "$TMP/flood.log"
reset_peers
A wg set "$IFA" peer "$PUBB" endpoint 10.200.0.2:51821 allowed-ips 10.201.0.2/32
B wg set "$IFB" peer "$PUBA" allowed-ips 10.201.0.1/32
# Once the load is over, handshakes go through without cookies again.
check "after the load: ours connects again" ping_ok A 10.201.0.2 15

# ---- 9: roaming ----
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

# ---- 10: configuration errors reach wg(8) ----
A wg set "$IFA" listen-port 51999
check "listen port moves" bash -c "ip netns exec $NSA wg show $IFA listen-port | grep -qx 51999"
check "still connected after the move" ping_ok A 10.201.0.2
ip netns exec "$NSA" "$PY" -c "import socket,time; s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM); s.bind(('0.0.0.0',52000)); time.sleep(30)" &
PIDS+=($!)
wait_for 10 bash -c "ip netns exec $NSA ss -Hlun 'sport = :52000' | grep -q ."
check "a taken port is refused with EADDRINUSE" bash -c "ip netns exec $NSA wg set $IFA listen-port 52000 2>&1 | grep -q 'Address already in use'"
check "the port stays" bash -c "ip netns exec $NSA wg show $IFA listen-port | grep -qx 51999"

# ---- a configuration client that never finishes its request ----
# It sends a byte every 2 s for up to 30 s; wg(8) must still be answered,
# and SIGTERM must still end irvo-wg, while it does.
"$PY" -c "
import socket, time
s = socket.socket(socket.AF_UNIX)
s.connect('/var/run/wireguard/$IFA.sock')
s.send(b'g')
open('$TMP/trickling', 'w').close()
for c in b'et=1' * 4:
    try:
        s.send(bytes([c]))
    except OSError:
        break
    time.sleep(2)
" >/dev/null 2>&1 &
PIDS+=($!)
wait_for 10 test -e "$TMP/trickling"
check "a trickling configuration client holds up no one" A timeout 10 wg show "$IFA" listen-port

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
