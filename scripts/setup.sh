#!/usr/bin/env bash
# Installs every package the project needs on a fresh Debian 12 machine:
# the native toolchain and libraries, the MinGW cross toolchain, Wine, and
# the real peers the integration tests run against. Safe to run again.
set -euo pipefail

packages=(
  # native build
  build-essential cmake ninja-build ccache pkg-config git
  libgcrypt20-dev libgpg-error-dev libboost-dev nlohmann-json3-dev libfmt-dev
  libcurl4-openssl-dev
  # tests, benchmarks, fuzzing
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  clang-19 libclang-rt-19-dev llvm-19
  # Windows build and its proof under Wine
  g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix libgcrypt-mingw-w64-dev
  wine wine64 xvfb xauth
  # the installer (makensis)
  nsis
  # real peers for integration tests
  wireguard-go wireguard-tools tor iperf3 iproute2 python3 procps netbase
  # the leak lab: firewall rules in namespaces, captures, a DNS server, a test CA
  nftables conntrack tcpdump dnsmasq-base openssl
)

need=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || need+=("$p")
done

if [ "${#need[@]}" -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; else SUDO=; fi
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${need[@]}"
fi
