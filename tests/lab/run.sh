#!/usr/bin/env bash
# The leak lab: builds network namespaces "pc", "net" and "exit" on this
# machine, runs the real daemon and client through every mode and failure,
# and prints where the traffic went. Needs root and a native build
# (scripts/build.sh native). Options: --lockdown (the daemon's lockdown
# option), --keep (keep the lab's logs when it fails), --exe PATH,
# --only GROUPS (some of the scenario groups: modes,lifecycle,switches,chaos;
# chaos runs by default only with --lockdown), --chaos-tries N (default 40),
# --chaos-seed SEED[,SEED...] (replay those tries of the chaos group),
# --soak SECONDS (instead of the scenarios: VPN mode for that long with
# 60-s grants renewed under a UDP stream and a TCP transfer).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
exe="$root/build/cmd/irvo-desktop/irvo-desktop"
args=()
while [ $# -gt 0 ]; do
  case "$1" in
    --exe) exe="$2"; shift 2 ;;
    --only|--soak|--chaos-tries|--chaos-seed) args+=("$1" "$2"); shift 2 ;;
    --lockdown|--keep) args+=("$1"); shift ;;
    *) echo "usage: bash tests/lab/run.sh [--lockdown] [--keep] [--exe PATH] [--only GROUPS] [--chaos-tries N] [--chaos-seed SEEDS] [--soak SECONDS]" >&2; exit 2 ;;
  esac
done
if [ "$(id -u)" -ne 0 ]; then
  echo "the leak lab needs root (network namespaces, TUN, nftables)" >&2
  exit 1
fi
if [ ! -x "$exe" ]; then
  echo "no program at $exe: run scripts/build.sh native first" >&2
  exit 1
fi
exec /usr/bin/python3 "$root/tests/lab/lab.py" --exe "$exe" "${args[@]}"
