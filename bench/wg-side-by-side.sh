#!/bin/bash
# WireGuard side by side: pairs of daemons joined by a tunnel between two
# network namespaces, each pair measured in the same run over the same link.
#
# The implementations:
#   go-old  Debian's packaged wireguard-go (/usr/bin/wireguard-go)
#   go-new  the current wireguard-go from bookworm-backports, with TUN and
#           UDP offloads; unpacked into a private folder (see below), so the
#           packaged one stays installed
#   irvo    our irvo-wg
# The pairs (side A / side B) are go-old/go-old, go-new/go-new and
# irvo/irvo; with -o (one-sided) go-new/go-new and irvo/go-new, so that A
# has a core to itself against the same reference on B. Each round runs
# every pair, in an order rotated from round to round so no pair always
# runs first or last on a machine whose load changes.
#
# Per pair and round:
#   - iperf3 TCP through the tunnel (MTU 1420), 1 and 4 streams, both
#     directions; a failed run is counted and shown, never dropped;
#   - handshake latency: a datagram sent into the tunnel with no session,
#     timed to the first transport message leaving A (first packet to a
#     completed handshake on the initiator), -H times per round;
#   - handshake load: -F initiations with a valid mac1 from A to B within
#     10 s, as initiations per CPU second of B's daemon.
# Figures are medians with min and max; ratios are against the reference
# pair (go-new/go-new) measured in the same run.
#
# CPU per byte is given twice: per daemon (its utime + stime from
# /proc/PID/stat, all threads) and system-wide (all non-idle time on every
# CPU from /proc/stat during the run, iperf3 and softirq work included),
# both at the nominal clock rate, divided by the bytes iperf3 moved. The
# system-wide figure also counts anything else running on the machine:
# on a shared machine compare pairs only within one run.
#
# Usage: wg-side-by-side.sh [-t SECONDS] [-n ROUNDS] [-o] [-p PAIRS] [-H N]
#                           [-F N] [-b] [IRVO_WG]
#   -t  seconds per iperf3 run (default 10)
#   -n  rounds (default 3)
#   -o  one-sided: ours on A against the current wireguard-go on B
#   -p  pairs to run instead, e.g. "irvo/irvo go-new/go-new"
#   -H  handshake latency probes per pair and round (default 5)
#   -F  initiations in the load probe (default 20000; 0 skips it)
#   -b  also measure the bare veth (no tunnel) once, for reference
#   IRVO_WG  our daemon (default build-bench/tools/irvo-wg/irvo-wg)
# The current wireguard-go: WG_GO_CURRENT=/path/to/wireguard-go, else the
# copy in IRVO_BENCH_CACHE (default /var/cache/irvo-bench), fetched once
# with apt from bookworm-backports using a private apt state there (the
# system's sources and package lists are left alone). Without it, pairs
# using go-new are skipped and reported.
# Needs root, /dev/net/tun, ip, wg, wireguard-go, iperf3 and python3.
# Exit 77 when any of them is missing.
set -u

HERE=$(cd "$(dirname "$0")" && pwd)
ROOT=$(dirname "$HERE")
SECS=10
ROUNDS=3
ONE_SIDED=0
PAIRS=""
HS_PROBES=5
FLOOD=20000
BARE=0
while getopts "t:n:op:H:F:b" opt; do
  case $opt in
    t) SECS=$OPTARG ;;
    n) ROUNDS=$OPTARG ;;
    o) ONE_SIDED=1 ;;
    p) PAIRS=$OPTARG ;;
    H) HS_PROBES=$OPTARG ;;
    F) FLOOD=$OPTARG ;;
    b) BARE=1 ;;
    *) sed -n '2,55p' "$0"; exit 2 ;;
  esac
done
shift $((OPTIND - 1))
IRVO_WG=${1:-$ROOT/build-bench/tools/irvo-wg/irvo-wg}
case $SECS$ROUNDS$HS_PROBES$FLOOD in *[!0-9]*) echo "-t, -n, -H and -F take whole numbers"; exit 2 ;; esac
if [ -z "$PAIRS" ]; then
  if [ "$ONE_SIDED" = 1 ]; then PAIRS="go-new/go-new irvo/go-new"; else PAIRS="go-old/go-old go-new/go-new irvo/irvo"; fi
fi
REFERENCE=go-new/go-new

skip() { echo "SKIP: $*"; exit 77; }
[ "$(id -u)" = 0 ] || skip "needs root"
[ -c /dev/net/tun ] || skip "no /dev/net/tun"
for t in ip wg wireguard-go iperf3; do command -v "$t" >/dev/null || skip "no $t"; done
PY=/usr/bin/python3
[ -x "$PY" ] || PY=$(command -v python3) || skip "no python3"
PROBE=$HERE/wg_handshake_probe.py

# The current wireguard-go, fetched into the cache on first use.
CACHE=${IRVO_BENCH_CACHE:-/var/cache/irvo-bench}
current_go() {
  if [ -n "${WG_GO_CURRENT:-}" ]; then echo "$WG_GO_CURRENT"; return; fi
  local dir=$CACHE/wireguard-go-backports
  if [ ! -x "$dir/usr/bin/wireguard-go" ]; then
    mkdir -p "$CACHE/parts" "$CACHE/lists/partial" "$CACHE/cache/archives/partial" "$CACHE/dl" || return 1
    cat >"$CACHE/parts/bookworm-backports.sources" <<'SRC'
Types: deb
URIs: http://deb.debian.org/debian
Suites: bookworm-backports
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SRC
    local apt=(-o Dir::Etc::SourceList=/dev/null -o "Dir::Etc::SourceParts=$CACHE/parts"
               -o "Dir::State::Lists=$CACHE/lists" -o "Dir::Cache=$CACHE/cache")
    echo "fetching wireguard-go from bookworm-backports into $dir" >&2
    timeout 300 apt-get -q "${apt[@]}" update >&2 || return 1
    (cd "$CACHE/dl" && rm -f wireguard-go_*.deb &&
      timeout 300 apt-get -q "${apt[@]}" download wireguard-go/bookworm-backports >&2) || return 1
    dpkg-deb -x "$CACHE"/dl/wireguard-go_*.deb "$dir" || return 1
  fi
  # The program reports an older version than its package: keep the latter.
  if [ ! -s "$dir/package-version" ]; then
    dpkg-deb -f "$CACHE"/dl/wireguard-go_*.deb Version >"$dir/package-version" 2>/dev/null
  fi
  echo "$dir/usr/bin/wireguard-go"
}
GO_OLD=$(command -v wireguard-go)
GO_NEW=$(current_go) || GO_NEW=""
binary_of() {
  case $1 in
    go-old) echo "$GO_OLD" ;;
    go-new) echo "$GO_NEW" ;;
    irvo) echo "$IRVO_WG" ;;
  esac
}
version_of() {
  case $1 in
    go-old) echo "$("$GO_OLD" --version 2>&1 | head -n 1), package $(dpkg-query -W -f '${Version}' wireguard-go 2>/dev/null)" ;;
    go-new) echo "$("$GO_NEW" --version 2>&1 | head -n 1), package $(cat "$(dirname "$GO_NEW")/../../package-version" 2>/dev/null || echo '?')" ;;
    irvo) echo "$IRVO_WG ($(git -C "$ROOT" rev-parse --short HEAD 2>/dev/null || echo 'no git'))" ;;
  esac
}
for pair in $PAIRS; do
  for impl in ${pair%/*} ${pair#*/}; do
    case $impl in go-old|go-new|irvo) ;; *) echo "unknown implementation $impl in $pair"; exit 2 ;; esac
    if [ ! -x "$(binary_of "$impl")" ]; then echo "no $impl binary ($(binary_of "$impl")); build or fetch it"; exit 1; fi
  done
done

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
RESULTS=$TMP/results     # pair case ok|failed bits cycA cycB cycSystem
HANDSHAKES=$TMP/handshakes  # pair ok|failed ms_to_initiation ms_to_complete
LOADS=$TMP/loads         # pair sent seconds answers cookies cpu_seconds_B
MEMORY=$TMP/memory       # pair side idle_kib peak_kib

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
# All non-idle ticks of all CPUs: user nice system irq softirq steal.
system_ticks() { awk '/^cpu / {print $2 + $3 + $4 + $7 + $8 + $9; exit}' /proc/stat; }
status_kib() { awk -v k="$2:" '$1 == k {print $2}' "/proc/$1/status" 2>/dev/null || echo 0; }

make_pair 10.210.0 || exit 1

umask 077
wg genkey >"$TMP/a.key"; wg pubkey <"$TMP/a.key" >"$TMP/a.pub"
wg genkey >"$TMP/b.key"; wg pubkey <"$TMP/b.key" >"$TMP/b.pub"

# One iperf3 run: run_case PAIR LABEL SERVER_ADDR PID_A PID_B [iperf3 options...]
run_case() {
  local pair=$1 label=$2 addr=$3 pa=$4 pb=$5; shift 5
  local port=$((5300 + RANDOM % 500))
  ip netns exec "$NSB" iperf3 -s -1 -B "$addr" -p "$port" >"$TMP/server.log" 2>&1 &
  local spid=$!
  PIDS+=("$spid")
  wait_for 5 bash -c "ip netns exec $NSB ss -ltn | grep -q ':$port '"
  local a0 b0 s0 a1 b1 s1
  a0=$(cpu_ticks "$pa"); b0=$(cpu_ticks "$pb"); s0=$(system_ticks)
  A timeout $((SECS + 20)) iperf3 -c "$addr" -p "$port" -t "$SECS" -J --connect-timeout 5000 "$@" >"$TMP/client.json" 2>&1
  local rc=$?
  a1=$(cpu_ticks "$pa"); b1=$(cpu_ticks "$pb"); s1=$(system_ticks)
  stop_pid "$spid"
  if [ $rc != 0 ]; then
    echo "$pair $label failed 0 0 0 0" >>"$RESULTS"
    echo "    $label: FAILED (iperf3 exit $rc): $(head -c 300 "$TMP/client.json" | tr '\n' ' ')"
    return 1
  fi
  "$PY" - "$TMP/client.json" "$pair" "$label" $((a1 - a0)) $((b1 - b0)) $((s1 - s0)) "$TICK" "$HZ" >>"$RESULTS" <<'PYEOF'
import json, sys
path, pair, label = sys.argv[1:4]
da, db, ds, tick, hz = map(int, sys.argv[4:])
end = json.load(open(path))["end"]
bits = end["sum_received"]["bits_per_second"]
moved = max(end["sum_received"]["bytes"], 1)
cyc = lambda ticks: ticks / tick * hz / moved
print(pair, label, "ok", round(bits), "%.2f" % cyc(da), "%.2f" % cyc(db), "%.2f" % cyc(ds))
PYEOF
  tail -n 1 "$RESULTS" | awk '{printf "    %-22s %7.3f Gbit/s  cycles/byte A %6s  B %6s  system %6s\n", $2, $4 / 1e9, $5, $6, $7}'
}

peer_config() {
  local ifa=$1 ifb=$2
  A wg set "$ifa" private-key "$TMP/a.key" listen-port 51820 \
    peer "$(cat "$TMP/b.pub")" endpoint 10.210.0.2:51821 allowed-ips 10.211.0.2/32 || return 1
  B wg set "$ifb" private-key "$TMP/b.key" listen-port 51821 \
    peer "$(cat "$TMP/a.pub")" endpoint 10.210.0.1:51820 allowed-ips 10.211.0.1/32 || return 1
}

# Handshake latency: the peers removed and added again (no session), then
# one datagram through the tunnel.
handshake_probes() {
  local pair=$1 ifa=$2 ifb=$3 out
  for _ in $(seq "$HS_PROBES"); do
    A wg set "$ifa" peer "$(cat "$TMP/b.pub")" remove
    B wg set "$ifb" peer "$(cat "$TMP/a.pub")" remove
    peer_config "$ifa" "$ifb" || { echo "$pair failed 0 0" >>"$HANDSHAKES"; continue; }
    if out=$(A timeout 10 "$PY" "$PROBE" latency vA 10.211.0.2) && [ "$(echo "$out" | wc -w)" = 2 ]; then
      echo "$pair ok $out" >>"$HANDSHAKES"
    else
      echo "$pair failed 0 0" >>"$HANDSHAKES"
      echo "    handshake probe FAILED: $out"
    fi
  done
}

handshake_load() {
  local pair=$1 pb=$2 b0 b1 out
  [ "$FLOOD" -gt 0 ] || return 0
  b0=$(cpu_ticks "$pb")
  out=$(A timeout 30 "$PY" "$PROBE" flood vA 10.210.0.2 51821 "$(cat "$TMP/b.pub")" "$FLOOD" 10)
  b1=$(cpu_ticks "$pb")
  if [ "$(echo "$out" | wc -w)" = 4 ]; then
    echo "$pair $out $(awk "BEGIN {print ($b1 - $b0) / $TICK}")" >>"$LOADS"
  else
    echo "    handshake load probe FAILED: $out"
  fi
}

# Starts a pair, configures it, runs every measure once, stops it.
bench_pair() {
  local pair=$1 ia=${1%/*} ib=${1#*/} tag ifa ifb pa pb
  tag=$(echo "$ia$ib" | tr -d -- '-' | cut -c1-4)
  ifa=wgA$tag$ID; ifb=wgB$tag$ID
  ifa=${ifa:0:15}; ifb=${ifb:0:15}
  echo "== $pair"
  # Started without a shell (or shell function) in between, so that the PIDs
  # are the daemons' own.
  if [ "$ia" = irvo ]; then
    ip netns exec "$NSA" "$IRVO_WG" -f "$ifa" >"$TMP/a.log" 2>&1 &
  else
    ip netns exec "$NSA" env WG_PROCESS_FOREGROUND=1 "$(binary_of "$ia")" -f "$ifa" >"$TMP/a.log" 2>&1 &
  fi
  pa=$!
  if [ "$ib" = irvo ]; then
    ip netns exec "$NSB" "$IRVO_WG" -f "$ifb" >"$TMP/b.log" 2>&1 &
  else
    ip netns exec "$NSB" env WG_PROCESS_FOREGROUND=1 "$(binary_of "$ib")" -f "$ifb" >"$TMP/b.log" 2>&1 &
  fi
  pb=$!
  PIDS+=("$pa" "$pb")
  local ok=1
  if ! wait_for 10 test -S "/var/run/wireguard/$ifa.sock" || ! wait_for 10 test -S "/var/run/wireguard/$ifb.sock"; then
    echo "  $pair did not start"; cat "$TMP/a.log" "$TMP/b.log"; ok=0
  fi
  if [ $ok = 1 ]; then
    A ip addr add 10.211.0.1/24 dev "$ifa"
    B ip addr add 10.211.0.2/24 dev "$ifb"
    A ip link set "$ifa" mtu 1420 up
    B ip link set "$ifb" mtu 1420 up
    peer_config "$ifa" "$ifb" || ok=0
  fi
  if [ $ok = 1 ] && ! wait_for 10 A "$PY" "$HERE/../tests/wireguard/interop_helper.py" ping 10.211.0.2 1; then
    echo "  $pair: no handshake within 10 s"; ok=0
  fi
  if [ $ok = 0 ]; then
    # Every measure of this round counts as failed.
    for label in 1-stream:A-to-B 1-stream:B-to-A 4-streams:A-to-B 4-streams:B-to-A; do
      echo "$pair $label failed 0 0 0 0" >>"$RESULTS"
    done
    stop_pid "$pa"; stop_pid "$pb"
    return 1
  fi
  echo "$pair A $(status_kib "$pa" VmRSS) 0" >>"$MEMORY"
  echo "$pair B $(status_kib "$pb" VmRSS) 0" >>"$MEMORY"
  run_case "$pair" 1-stream:A-to-B 10.211.0.2 "$pa" "$pb" -P 1
  run_case "$pair" 1-stream:B-to-A 10.211.0.2 "$pa" "$pb" -P 1 -R
  run_case "$pair" 4-streams:A-to-B 10.211.0.2 "$pa" "$pb" -P 4
  run_case "$pair" 4-streams:B-to-A 10.211.0.2 "$pa" "$pb" -P 4 -R
  echo "$pair A 0 $(status_kib "$pa" VmHWM)" >>"$MEMORY"
  echo "$pair B 0 $(status_kib "$pb" VmHWM)" >>"$MEMORY"
  handshake_probes "$pair" "$ifa" "$ifb"
  handshake_load "$pair" "$pb"
  stop_pid "$pa"; stop_pid "$pb"
}

echo "$(nproc) CPUs, nominal clock $(awk "BEGIN {printf \"%.2f\", $HZ / 1e9}") GHz; $SECS s per run, $ROUNDS rounds;" \
  "load average $(cut -d' ' -f1-3 /proc/loadavg)"
for impl in go-old go-new irvo; do
  case " $PAIRS " in *" $impl/"*|*"/$impl "*) echo "  $impl: $(version_of "$impl")" ;; esac
done
if [ "$BARE" = 1 ]; then
  echo "== veth alone (reference)"
  ip netns exec "$NSB" iperf3 -s -1 -B 10.210.0.2 -p 5299 >"$TMP/bare.log" 2>&1 &
  PIDS+=($!)
  wait_for 5 bash -c "ip netns exec $NSB ss -ltn | grep -q ':5299 '"
  A timeout $((SECS + 20)) iperf3 -c 10.210.0.2 -p 5299 -t "$SECS" -J >"$TMP/bare.json" 2>&1 &&
    "$PY" -c "import json,sys; print('    %.3f Gbit/s' % (json.load(open(sys.argv[1]))['end']['sum_received']['bits_per_second'] / 1e9))" "$TMP/bare.json"
fi
: >"$RESULTS"; : >"$HANDSHAKES"; : >"$LOADS"; : >"$MEMORY"
read -r -a pairs <<<"$PAIRS"
FAILED=0
for r in $(seq "$ROUNDS"); do
  echo "-- round $r/$ROUNDS"
  # Rotated by one pair each round.
  for i in $(seq 0 $((${#pairs[@]} - 1))); do
    bench_pair "${pairs[$(( (i + r - 1) % ${#pairs[@]} ))]}" || FAILED=1
  done
done

"$PY" - "$RESULTS" "$HANDSHAKES" "$LOADS" "$MEMORY" "$REFERENCE" "$ONE_SIDED" $PAIRS <<'PYEOF'
import statistics, sys
results, handshakes, loads, memory, reference, one_sided = sys.argv[1:7]
pairs = sys.argv[7:]
one_sided = one_sided == "1"

def spread(v, scale=1.0, fmt="%.2f"):
    if not v:
        return "-"
    return (fmt + " [" + fmt + ".." + fmt + "]") % (statistics.median(v) * scale, min(v) * scale, max(v) * scale)

def ratio(a, b):
    return "%.2fx" % (statistics.median(a) / statistics.median(b)) if a and b and statistics.median(b) > 0 else "-"

rows = {}
for line in open(results):
    pair, label, status, bits, ca, cb, cs = line.split()
    r = rows.setdefault(label, {}).setdefault(pair, {"bits": [], "daemon": [], "system": [], "failed": 0, "runs": 0})
    r["runs"] += 1
    if status != "ok":
        r["failed"] += 1
        continue
    r["bits"].append(float(bits))
    # One-sided, side A is the one under test; otherwise the busier daemon.
    r["daemon"].append(float(ca) if one_sided else max(float(ca), float(cb)))
    r["system"].append(float(cs))

print()
print("Throughput (Gbit/s), daemon cycles/byte (%s) and system-wide cycles/byte: median [min..max];"
      % ("side A" if one_sided else "the busier side"))
print("ratios are each pair's median over %s's, measured in the same run." % reference)
for label, per in rows.items():
    print("\n%s" % label)
    print("  %-14s %-24s %-24s %-24s %s" % ("pair", "Gbit/s", "daemon cyc/B", "system cyc/B", "failed"))
    ref = per.get(reference)
    for pair in pairs:
        r = per.get(pair)
        if not r:
            continue
        line = "  %-14s %-24s %-24s %-24s %d/%d" % (pair, spread(r["bits"], 1e-9, "%.3f"), spread(r["daemon"]),
                                                   spread(r["system"]), r["failed"], r["runs"])
        if ref and pair != reference:
            line += "   speed %s  daemon cyc/B %s  system cyc/B %s" % (
                ratio(r["bits"], ref["bits"]), ratio(r["daemon"], ref["daemon"]), ratio(r["system"], ref["system"]))
        print(line)

hs = {}
for line in open(handshakes):
    pair, status, t_init, t_done = line.split()
    h = hs.setdefault(pair, {"init": [], "done": [], "failed": 0})
    if status != "ok":
        h["failed"] += 1
    else:
        h["init"].append(float(t_init))
        h["done"].append(float(t_done))
if hs:
    print("\nHandshake: ms from the first packet to the initiation leaving, and to the handshake complete")
    print("(first transport message leaving the initiator): median [min..max]")
    for pair in pairs:
        h = hs.get(pair)
        if not h:
            continue
        line = "  %-14s initiation %-22s complete %-22s failed %d/%d" % (
            pair, spread(h["init"], 1, "%.3f"), spread(h["done"], 1, "%.3f"), h["failed"], len(h["done"]) + h["failed"])
        if pair != reference and reference in hs:
            line += "   complete %s" % ratio(h["done"], hs[reference]["done"])
        print(line)

ld = {}
for line in open(loads):
    pair, sent, secs, answers, cookies, cpu = line.split()
    l = ld.setdefault(pair, {"rate": [], "offered": [], "cookies": []})
    l["offered"].append(float(sent) / max(float(secs), 1e-9))
    l["rate"].append(float(sent) / max(float(cpu), 1e-3))
    l["cookies"].append(float(cookies) / max(float(sent), 1))
if ld:
    print("\nHandshake load on B: initiations per CPU second of B's daemon (each one mac-checked and answered with")
    print("a cookie or one X25519); offered rate; share answered with cookie replies")
    for pair in pairs:
        l = ld.get(pair)
        if not l:
            continue
        line = "  %-14s %-28s offered %-10s cookies %s" % (pair, spread(l["rate"], 1, "%.0f"),
                                                           "%.0f/s" % statistics.median(l["offered"]),
                                                           "%.0f%%" % (100 * statistics.median(l["cookies"])))
        if pair != reference and reference in ld:
            line += "   %s" % ratio(l["rate"], ld[reference]["rate"])
        print(line)

mem = {}
for line in open(memory):
    pair, side, idle, peak = line.split()
    m = mem.setdefault((pair, side), {"idle": [], "peak": []})
    if int(idle):
        m["idle"].append(int(idle) / 1024)
    if int(peak):
        m["peak"].append(int(peak) / 1024)
if mem:
    print("\nMemory (MiB): RSS after the first handshake, and peak RSS after the bulk runs: median [min..max]")
    for pair in pairs:
        for side in "AB":
            m = mem.get((pair, side))
            if m:
                print("  %-14s %s  idle %-22s peak %s" % (pair, side, spread(m["idle"], 1, "%.1f"), spread(m["peak"], 1, "%.1f")))
PYEOF
exit $FAILED
