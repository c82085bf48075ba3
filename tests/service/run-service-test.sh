#!/bin/sh
# python3 service_test.py with the program under test; in a network
# namespace of its own when this user may make one.
# Further arguments go to the script (--root-cases).
python="$1"; script="$2"; exe="$3"; shift 3
if [ "$(id -u)" = 0 ] && unshare -n true 2>/dev/null; then
  exec unshare -n env IRVO_OWN_NETNS=1 IRVO_DESKTOP="$exe" "$python" "$script" "$@"
fi
exec env IRVO_DESKTOP="$exe" "$python" "$script" "$@"
