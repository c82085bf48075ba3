#!/usr/bin/env bash
# Builds the Release benchmarks into build-bench/ and runs them all:
#   1. the crypto limits (Google Benchmark: ChaCha20-Poly1305 per engine,
#      X25519, a whole handshake, libgcrypt's as the reference, and whole
#      transport messages),
#   2. bulk TCP between two user-space engines over our WireGuard,
#   3. the kernel's TCP against our stack over a TUN (root, else skipped),
#   4. Debian's and the current wireguard-go and irvo-wg side by side
#      through iperf3, handshake latency and load (root, else skipped).
# Options go to the side-by-side script (e.g. -t 10 -n 3).
set -uo pipefail
cd "$(dirname "$0")/.."
jobs="${IRVO_JOBS:-2}"
export CCACHE_BASEDIR="$PWD"
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null || exit 1
cmake --build build-bench -j "$jobs" --target bench_crypto bench_wireguard bench_tunnel bench_netstack_kernel irvo-wg || exit 1
if [ ! -x build-bench/bench/bench_crypto ]; then
  echo "Google Benchmark (libbenchmark-dev) is missing: run scripts/setup.sh"; exit 1
fi

status=0
echo "== crypto limit"
build-bench/bench/bench_crypto --benchmark_min_time=0.5 || status=1
build-bench/bench/bench_wireguard --benchmark_min_time=0.5 || status=1
echo "== user-space engines over loopback UDP"
timeout 120 build-bench/bench/bench_tunnel 256 20 || status=1
echo "== kernel TCP and our stack over a TUN"
timeout 120 build-bench/bench/bench_netstack_kernel 256 10
rc=$?; [ $rc = 0 ] || [ $rc = 77 ] || status=1
echo "== wireguard-go and irvo-wg side by side"
timeout 1800 bench/wg-side-by-side.sh "$@" build-bench/tools/irvo-wg/irvo-wg
rc=$?; [ $rc = 0 ] || [ $rc = 77 ] || status=1
exit $status
