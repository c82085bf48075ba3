#!/usr/bin/env bash
# Runs a test program in a network namespace of its own (IRVO_OWN_NETNS=1
# tells it so). Exit code 77, which CTest reads as a skip, when the
# namespace cannot be made or when the program passed only by skipping its
# cases; a failure stays a failure even if some case also skipped.
set -o pipefail
if ! unshare -n true 2>/dev/null; then
  echo "[  SKIPPED ] needs root for a network namespace of its own"
  exit 77
fi
out=$(mktemp)
trap 'rm -f "$out"' EXIT
unshare -n env IRVO_OWN_NETNS=1 "$@" 2>&1 | tee "$out"
rc=$?
if [ "$rc" -eq 0 ] && grep -q '^\[  SKIPPED \]' "$out"; then
  exit 77
fi
exit "$rc"
