#!/bin/sh
# Runs one test command in a network namespace of its own (loopback only), so tests that use
# the driver's fixed ports (2011, 9002) never meet each other or a driver running on the host.
# Set DD_NO_NETNS=1 to run without one.
if [ -z "$DD_NO_NETNS" ] && command -v unshare >/dev/null 2>&1 && unshare -rn true 2>/dev/null; then
  exec unshare -rn sh -c 'ip link set lo up 2>/dev/null || ifconfig lo up 2>/dev/null; exec "$@"' isolate "$@"
fi
exec "$@"
