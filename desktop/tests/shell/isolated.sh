#!/bin/sh
# isolated.sh PROGRAM [ARGS...]: runs a test in a network namespace of its own (loopback
# only, so the program's QUIC port and mDNS never reach the real network), on a private
# session bus and a virtual display.
set -eu
if unshare -n true 2>/dev/null; then
  NS="unshare -n"
elif unshare -rn true 2>/dev/null; then
  NS="unshare -rn"
else
  echo "isolated.sh: no network namespace available (unshare -n / -rn); refusing to run" >&2
  exit 1
fi
exec $NS sh -c 'ip link set lo up 2>/dev/null || true; exec dbus-run-session -- xvfb-run -a -s "-screen 0 1280x1024x24" "$@"' sh "$@"
