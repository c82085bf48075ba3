#!/usr/bin/env bash
# Starts or stops the Wine prefix the Windows tests run in. Starting it
# before CTest keeps Wine's background processes from holding CTest's pipes.
set -euo pipefail
export WINEDEBUG=-all
export WINEPREFIX="${IRVO_WINEPREFIX:-${HOME:-/root}/.cache/irvo-wineprefix}"
case "${1:-start}" in
  start)
    mkdir -p "$WINEPREFIX"
    wineserver -p >/dev/null 2>&1 </dev/null || true  # already running is fine
    wine wineboot -i >/dev/null 2>&1 </dev/null || true
    # wineboot's desktop process has no display (see wine-wait-desktop).
    "$(dirname "$0")/wine-wait-desktop"
    ;;
  stop)
    wineserver -k >/dev/null 2>&1 || true
    ;;
esac
