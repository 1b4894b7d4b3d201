#!/bin/sh
# Runs one test command in a network namespace of its own (loopback only), so tests that use
# the driver's fixed ports (2011, 9002) never meet each other or a driver running on the host.
# When no namespace can be made the command does not run (exit 97): on the host's loopback such
# tests would claim ports of whatever runs there. DD_ALLOW_HOST_NETWORK=1 allows that on purpose;
# DD_NO_NETNS=1 does not even try a namespace (scripts/lib/netns.sh holds the rules).
. "$(dirname "$0")/../scripts/lib/netns.sh"
dd_netns_choose tests/isolate.sh test "$1" || exit 97
dd_netns_exec "$@"
