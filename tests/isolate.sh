#!/bin/sh
# Runs one test command in a network namespace of its own (loopback only), so tests that use
# the driver's fixed ports (2011, 9002) never meet each other or a driver running on the host.
# When no namespace can be made the command does not run: on the host's loopback such tests
# would claim ports of whatever runs there. DD_ALLOW_HOST_NETWORK=1 allows that on purpose
# (then tests run on the host when needed); DD_NO_NETNS=1 does not even try a namespace.
if [ -z "$DD_NO_NETNS" ]; then
  if command -v unshare >/dev/null 2>&1 && unshare -rn true 2>/dev/null; then
    exec unshare -rn sh -c 'ip link set lo up 2>/dev/null || ifconfig lo up 2>/dev/null; exec "$@"' isolate "$@"
  fi
  if [ "$DD_ALLOW_HOST_NETWORK" != 1 ]; then
    echo "tests/isolate.sh: cannot make a private network namespace (unshare -rn failed);" \
      "not running $1 on the host's loopback. Set DD_ALLOW_HOST_NETWORK=1 to allow that." >&2
    exit 97
  fi
fi
exec "$@"
