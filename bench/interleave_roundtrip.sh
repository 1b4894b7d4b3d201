#!/bin/sh
# Runs `dd_bench roundtrip` of several builds in turn, N rounds, each run in a network namespace
# of its own, and prints one line per run: the build's name, the round, the load average, then
# the one-caller median, the floor, the thread-per-connection server and the p99, and the same
# for 8 callers. Builds that take turns meet the same load, so a change is judged by the
# differences within a round, not by figures taken minutes apart. It measures, never judges.
#   bench/interleave_roundtrip.sh N before=<dir>/bench/dd_bench after=<dir>/bench/dd_bench ...
set -eu
rounds=$1
shift
cd "$(dirname "$0")/.."
. scripts/lib/netns.sh
dd_netns_choose bench/interleave_roundtrip.sh fallback
DD_NETNS_SETUP='echo "1024 65000" >/proc/sys/net/ipv4/ip_local_port_range 2>/dev/null'
row() { printf '%s\n' "$1" | grep "$2" | head -1 | cut -d'|' -f"$3"; }
baseline() { sed 's/^thread\/conn \([0-9.]* [mµ]*s\).*/\1/'; }
i=1
while [ "$i" -le "$rounds" ]; do
  for build in "$@"; do
    name=${build%%=*}
    bench=${build#*=}
    load=$(cut -d' ' -f1 /proc/loadavg)
    out=$(dd_netns_run "$bench" roundtrip 2>/dev/null) || true
    echo "$name round=$i load=$load" \
      "m1=$(row "$out" '1 caller.*: median|' 3)" \
      "floor=$(row "$out" '1 caller.*median against the floor' 4 | sed 's/.* \([0-9.]* [mµ]*s\)$/\1/')" \
      "tpc=$(row "$out" '1 caller.*: median|' 4 | baseline)" \
      "p99=$(row "$out" '1 caller.*: p99|' 3)" \
      "m8=$(row "$out" '8 callers.*: median|' 3)" \
      "tpc8=$(row "$out" '8 callers.*: median|' 4 | baseline)" \
      "p99_8=$(row "$out" '8 callers.*: p99|' 3)"
  done
  i=$((i + 1))
done
