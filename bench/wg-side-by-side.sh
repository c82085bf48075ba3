#!/bin/bash
# WireGuard throughput side by side: wireguard-go on both ends, then our
# device (irvo-wg) on both ends, in the same run over the same link.
#
# Two network namespaces joined by a veth pair; a WireGuard interface in
# each (MTU 1420) configured with wg(8); iperf3 TCP through the tunnel with
# 1 and 4 streams, in both directions (A->B, and B->A with -R). Every case
# runs N times; the figures printed are medians.
#
# The CPU measure is cycles per byte per side: the CPU time (user + system)
# the daemon's process accumulated during the run, read from utime and stime
# in /proc/PID/stat (all threads included), times the CPU's nominal clock
# rate, divided by the bytes iperf3 moved. It charges the daemon with all
# the work done on its behalf (its system calls, and the kernel's UDP and
# TUN processing done in its context), so it compares the two
# implementations fairly, but it is not a cycle counter: time spent waiting
# for a core counts as nothing, and the clock rate is the nominal one.
#
# Usage: wg-side-by-side.sh [-t SECONDS] [-n REPEATS] [-w irvo|go|both]
#                           [-b] [IRVO_WG]
#   -t  seconds per iperf3 run (default 10)
#   -n  repeats per case (default 3)
#   -w  which implementations (default both)
#   -b  also measure the bare veth (no tunnel) once, for reference
#   IRVO_WG  our daemon (default build-bench/tools/irvo-wg/irvo-wg)
# Needs root, /dev/net/tun, ip, wg, wireguard-go, iperf3 and python3.
# Exit 77 when any of them is missing.
set -u

HERE=$(cd "$(dirname "$0")" && pwd)
ROOT=$(dirname "$HERE")
SECS=10
REPEATS=3
WHICH=both
BARE=0
while getopts "t:n:w:b" opt; do
  case $opt in
    t) SECS=$OPTARG ;;
    n) REPEATS=$OPTARG ;;
    w) WHICH=$OPTARG ;;
    b) BARE=1 ;;
    *) sed -n '2,30p' "$0"; exit 2 ;;
  esac
done
shift $((OPTIND - 1))
IRVO_WG=${1:-$ROOT/build-bench/tools/irvo-wg/irvo-wg}

skip() { echo "SKIP: $*"; exit 77; }
[ "$(id -u)" = 0 ] || skip "needs root"
[ -c /dev/net/tun ] || skip "no /dev/net/tun"
for t in ip wg wireguard-go iperf3; do command -v "$t" >/dev/null || skip "no $t"; done
PY=/usr/bin/python3
[ -x "$PY" ] || PY=$(command -v python3) || skip "no python3"
if [ "$WHICH" != go ] && [ ! -x "$IRVO_WG" ]; then
  echo "no irvo-wg at $IRVO_WG (build it: cmake --build build-bench --target irvo-wg)"; exit 1
fi
case $SECS$REPEATS in *[!0-9]*) echo "-t and -n take whole numbers"; exit 2 ;; esac

# The clock rate that turns CPU seconds into cycles: CPU_HZ if given, else
# the rate the kernel reports for the first CPU.
HZ=${CPU_HZ:-$(awk -F: '/^cpu MHz/ {printf "%.0f", $2 * 1e6; exit}' /proc/cpuinfo)}
[ -n "$HZ" ] || HZ=2000000000
TICK=$(getconf CLK_TCK)

ID=$(( $$ % 100000 ))
NSA=wgbA$ID
NSB=wgbB$ID
TMP=$(mktemp -d)
PIDS=()
RESULTS=$TMP/results   # implementation case throughput cycA cycB

stop_pid() {
  local pid=$1
  kill "$pid" 2>/dev/null || return 0
  for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  kill -9 "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
}
cleanup() {
  for pid in "${PIDS[@]}"; do stop_pid "$pid"; done
  ip netns del "$NSA" 2>/dev/null
  ip netns del "$NSB" 2>/dev/null
  rm -f /var/run/wireguard/wgb*"$ID".sock
  rm -rf "$TMP"
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP

. "$HERE/../scripts/netns-pair.sh"
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat" 2>/dev/null || echo 0; }

make_pair 10.210.0 || exit 1

umask 077
wg genkey >"$TMP/a.key"; wg pubkey <"$TMP/a.key" >"$TMP/a.pub"
wg genkey >"$TMP/b.key"; wg pubkey <"$TMP/b.key" >"$TMP/b.pub"

# One iperf3 run: run_case LABEL SERVER_ADDR PID_A PID_B [iperf3 options...]
# Appends "LABEL throughput_bits cycles_per_byte_A cycles_per_byte_B".
run_case() {
  local label=$1 addr=$2 pa=$3 pb=$4; shift 4
  local port=$((5300 + RANDOM % 500))
  ip netns exec "$NSB" iperf3 -s -1 -B "$addr" -p "$port" >"$TMP/server.log" 2>&1 &
  local spid=$!
  PIDS+=("$spid")
  wait_for 5 bash -c "ip netns exec $NSB ss -ltn | grep -q ':$port '"
  local a0 b0 a1 b1
  a0=$(cpu_ticks "$pa"); b0=$(cpu_ticks "$pb")
  A timeout $((SECS + 20)) iperf3 -c "$addr" -p "$port" -t "$SECS" -J --connect-timeout 5000 "$@" >"$TMP/client.json" 2>&1
  local rc=$?
  a1=$(cpu_ticks "$pa"); b1=$(cpu_ticks "$pb")
  stop_pid "$spid"
  if [ $rc != 0 ]; then
    echo "    $label: iperf3 failed (exit $rc)"; head -c 600 "$TMP/client.json"; echo
    return 1
  fi
  "$PY" - "$TMP/client.json" "$label" $((a1 - a0)) $((b1 - b0)) "$TICK" "$HZ" >>"$RESULTS" <<'EOF'
import json, sys
path, label, da, db, tick, hz = sys.argv[1], sys.argv[2], *map(int, sys.argv[3:])
end = json.load(open(path))["end"]
bits = end["sum_received"]["bits_per_second"]
moved = max(end["sum_received"]["bytes"], 1)
cyc = lambda ticks: ticks / tick * hz / moved
print(label, round(bits), "%.2f" % cyc(da), "%.2f" % cyc(db))
EOF
  tail -n 1 "$RESULTS" | awk '{printf "    %-28s %7.3f Gbit/s  cycles/byte A %6s  B %6s\n", $1, $2 / 1e9, $3, $4}'
}

# The four cases, REPEATS times each, for one implementation whose daemons
# run as PID_A and PID_B.
run_cases() {
  local impl=$1 pa=$2 pb=$3
  for r in $(seq "$REPEATS"); do
    echo "  round $r/$REPEATS"
    run_case "$impl:1-stream:A-to-B" 10.211.0.2 "$pa" "$pb" -P 1
    run_case "$impl:1-stream:B-to-A" 10.211.0.2 "$pa" "$pb" -P 1 -R
    run_case "$impl:4-streams:A-to-B" 10.211.0.2 "$pa" "$pb" -P 4
    run_case "$impl:4-streams:B-to-A" 10.211.0.2 "$pa" "$pb" -P 4 -R
  done
}

# Starts a daemon pair, configures it, runs the cases, stops it.
bench_impl() {
  local impl=$1 ifa=wgbA$1$ID ifb=wgbB$1$ID pa pb
  ifa=${ifa:0:15}; ifb=${ifb:0:15}
  echo "== $impl"
  # Started without a shell (or shell function) in between, so that the PIDs
  # are the daemons' own.
  if [ "$impl" = go ]; then
    ip netns exec "$NSA" env WG_PROCESS_FOREGROUND=1 wireguard-go -f "$ifa" >"$TMP/$impl-a.log" 2>&1 &
    pa=$!
    ip netns exec "$NSB" env WG_PROCESS_FOREGROUND=1 wireguard-go -f "$ifb" >"$TMP/$impl-b.log" 2>&1 &
    pb=$!
  else
    ip netns exec "$NSA" "$IRVO_WG" -f "$ifa" >"$TMP/$impl-a.log" 2>&1 &
    pa=$!
    ip netns exec "$NSB" "$IRVO_WG" -f "$ifb" >"$TMP/$impl-b.log" 2>&1 &
    pb=$!
  fi
  PIDS+=("$pa" "$pb")
  if ! wait_for 10 test -S "/var/run/wireguard/$ifa.sock" || ! wait_for 10 test -S "/var/run/wireguard/$ifb.sock"; then
    echo "  $impl did not start"; cat "$TMP/$impl-a.log" "$TMP/$impl-b.log"; return 1
  fi
  A ip addr add 10.211.0.1/24 dev "$ifa"
  B ip addr add 10.211.0.2/24 dev "$ifb"
  A ip link set "$ifa" mtu 1420 up
  B ip link set "$ifb" mtu 1420 up
  A wg set "$ifa" private-key "$TMP/a.key" listen-port 51820 \
    peer "$(cat "$TMP/b.pub")" endpoint 10.210.0.2:51821 allowed-ips 10.211.0.2/32 || return 1
  B wg set "$ifb" private-key "$TMP/b.key" listen-port 51821 \
    peer "$(cat "$TMP/a.pub")" endpoint 10.210.0.1:51820 allowed-ips 10.211.0.1/32 || return 1
  if ! wait_for 10 A "$PY" "$HERE/../tests/wireguard/interop_helper.py" ping 10.211.0.2 1; then
    echo "  $impl: no handshake within 10 s"; return 1
  fi
  run_cases "$impl" "$pa" "$pb"
  stop_pid "$pa"; stop_pid "$pb"
}

echo "$(nproc) CPUs, nominal clock $(awk "BEGIN {printf \"%.2f\", $HZ / 1e9}") GHz; $SECS s per run, $REPEATS runs per case"
if [ "$BARE" = 1 ]; then
  echo "== veth alone (reference)"
  ip netns exec "$NSB" iperf3 -s -1 -B 10.210.0.2 -p 5299 >"$TMP/bare.log" 2>&1 &
  PIDS+=($!)
  wait_for 5 bash -c "ip netns exec $NSB ss -ltn | grep -q ':5299 '"
  A timeout $((SECS + 20)) iperf3 -c 10.210.0.2 -p 5299 -t "$SECS" -J >"$TMP/bare.json" 2>&1 &&
    "$PY" -c "import json,sys; print('    %.3f Gbit/s' % (json.load(open(sys.argv[1]))['end']['sum_received']['bits_per_second'] / 1e9))" "$TMP/bare.json"
fi
: >"$RESULTS"
FAILED=0
case $WHICH in
  go) bench_impl go || FAILED=1 ;;
  irvo) bench_impl irvo || FAILED=1 ;;
  *) bench_impl go || FAILED=1; bench_impl irvo || FAILED=1 ;;
esac

# Medians per case, and ours as a ratio of wireguard-go's.
"$PY" - "$RESULTS" <<'EOF'
import statistics, sys
rows = {}
for line in open(sys.argv[1]):
    label, bits, ca, cb = line.split()
    impl, streams, direction = label.split(":")
    rows.setdefault((streams, direction), {}).setdefault(impl, []).append((float(bits), float(ca), float(cb)))
def med(v, i):
    return statistics.median(x[i] for x in v)
print()
print("%-10s %-7s | %-29s | %-29s | %s" % ("case", "", "wireguard-go", "irvo-wg", "irvo / go"))
print("%-10s %-7s | %9s %9s %9s | %9s %9s %9s | %9s %9s" % (
    "streams", "dir", "Gbit/s", "cyc/B snd", "cyc/B rcv", "Gbit/s", "cyc/B snd", "cyc/B rcv", "speed", "cyc/B"))
for (streams, direction), impls in rows.items():
    # The sending side is A for A-to-B and B for B-to-A.
    snd, rcv = (1, 2) if direction == "A-to-B" else (2, 1)
    cells, figs = [], {}
    for impl in ("go", "irvo"):
        v = impls.get(impl)
        if not v:
            cells.append("%9s %9s %9s" % ("-", "-", "-"))
            continue
        figs[impl] = (med(v, 0), max(med(v, snd), med(v, rcv)))
        cells.append("%9.3f %9.2f %9.2f" % (med(v, 0) / 1e9, med(v, snd), med(v, rcv)))
    ratio = ""
    if "go" in figs and "irvo" in figs and figs["go"][0] > 0 and figs["go"][1] > 0:
        ratio = "%8.2fx %8.2fx" % (figs["irvo"][0] / figs["go"][0], figs["irvo"][1] / figs["go"][1])
    print("%-10s %-7s | %s | %s | %s" % (streams, direction, cells[0], cells[1], ratio))
print()
print("speed: irvo-wg throughput / wireguard-go throughput (higher is better)")
print("cyc/B: irvo-wg's busier side / wireguard-go's busier side, cycles per byte (lower is better)")
EOF
exit $FAILED
