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
    # wineboot leaves the prefix's desktop process (explorer.exe) running
    # without a display for a few seconds; a console made by a program of
    # a test on its private X server meanwhile never answers. Wait (at most
    # 60 s) until it has gone, so that the next one starts with a display.
    for _ in $(seq 1 120); do
      busy=
      for pid in $(pgrep -f 'explorer\.exe' || true); do
        if { tr '\0' '\n' <"/proc/$pid/environ"; } 2>/dev/null | grep -qxF "WINEPREFIX=$WINEPREFIX"; then busy=1; fi
      done
      [ -n "$busy" ] || break
      sleep 0.5
    done
    ;;
  stop)
    wineserver -k >/dev/null 2>&1 || true
    ;;
esac
