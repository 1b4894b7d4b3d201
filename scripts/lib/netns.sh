# The one way every script and test run enters a private network namespace (POSIX sh; sourced).
#
# The driver's ports are fixed (2011 for requests, 9002 for controllers), so two runs on one
# machine's loopback would meet each other or a driver running there. Each run therefore goes
# into a network namespace of its own (`unshare -rn`, loopback up) whenever one can be made.
#
#   DD_NO_NETNS=1             never make a namespace: the host's loopback, on purpose
#   DD_ALLOW_HOST_NETWORK=1   let a test use the host's loopback where no namespace can be made
#
# Where none can be made, a test stops and says so (the host's loopback only when
# DD_ALLOW_HOST_NETWORK=1 allows it), while the demo and the benchmarks, which only show or
# measure, go on on the host's loopback with a note.
#
#   dd_netns_choose WHO test|fallback [WHAT]
#       sets and exports DD_NETNS to "private" or "host"; for a test that may not run, says why
#       on stderr (WHO: ... not running WHAT on the host's loopback) and returns 1.
#   dd_netns_exec CMD...
#       replaces the shell with CMD: inside a new namespace with its loopback up when
#       DD_NETNS=private (DD_NETNS_SETUP, if set, is run there first as sh code), else as it is.
#   dd_netns_run CMD...
#       the same in a child process; returns CMD's status.

dd_netns_usable() {
  command -v unshare >/dev/null 2>&1 && unshare -rn true 2>/dev/null
}

dd_netns_choose() {
  DD_NETNS=host
  export DD_NETNS
  if [ -n "${DD_NO_NETNS:-}" ]; then
    return 0
  fi
  if dd_netns_usable; then
    DD_NETNS=private
    return 0
  fi
  if [ "$2" = fallback ]; then
    echo "$1: no private network namespace here (unshare -rn failed); using this machine's" \
      "loopback instead" >&2
    return 0
  fi
  if [ "${DD_ALLOW_HOST_NETWORK:-}" = 1 ]; then
    echo "$1: no private network namespace here (unshare -rn failed); using this machine's" \
      "loopback, as DD_ALLOW_HOST_NETWORK=1 allows" >&2
    return 0
  fi
  echo "$1: cannot make a private network namespace (unshare -rn failed);" \
    "not running ${3:+$3 }on the host's loopback. Set DD_ALLOW_HOST_NETWORK=1 to allow that." >&2
  return 1
}

# Inside the new namespace only the loopback exists, and it starts down.
DD_NETNS_UP='ip link set lo up 2>/dev/null || ifconfig lo up 2>/dev/null || true'

dd_netns_exec() {
  if [ "${DD_NETNS:-}" = private ]; then
    exec unshare -rn sh -c "$DD_NETNS_UP; ${DD_NETNS_SETUP:-:}"'; exec "$@"' dd-netns "$@"
  fi
  exec "$@"
}

dd_netns_run() {
  (dd_netns_exec "$@")
}
