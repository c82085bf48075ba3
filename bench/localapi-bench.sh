#!/usr/bin/env bash
# The local API of a real `irvo-desktop daemon` under load and stalls:
#   bench/localapi-bench.sh [SECONDS] [CONNS] [STALLS]   (default 30 50 1000)
# Builds Release into build-bench/ (or into the build folder named by
# IRVO_BENCH_DIR, such as build/, reusing its configuration), puts recording stand-ins of netsh, route
# and reg first on the service's PATH, and runs bench_localapi, which starts and stops the service itself.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs="${IRVO_JOBS:-2}"
export CCACHE_BASEDIR="$PWD"
dir="${IRVO_BENCH_DIR:-build-bench}"
[ -f "$dir/CMakeCache.txt" ] || cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$dir" -j "$jobs" --target bench_localapi irvo-desktop >/dev/null

fakes=$(mktemp -d /tmp/irvo-bench-fakes-XXXXXX)
trap 'rm -rf -- "$fakes"' EXIT
# The stand-ins only succeed: each is a copy of true under the tool's name, so a
# mode change costs what spawning its commands costs and no more.
for name in netsh route reg; do cp /bin/true "$fakes/$name"; done
"$dir/bench/bench_localapi" "$dir/cmd/irvo-desktop/irvo-desktop" "$fakes" "${1:-30}" "${2:-50}" "${3:-1000}"
