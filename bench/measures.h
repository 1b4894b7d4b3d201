// The measures of dd_bench, one source file each. Each loads the driver into this process
// (it starts its servers on fixed ports, so one measure per process), measures it beside bare
// baselines in the same run and returns its rows and notes; nothing here asserts.
#pragma once

#include "bench_support.h"

namespace bench {

Figures RoundTrip();   // roundtrip.cpp: a call's round trip, 1 and 8 callers
Figures PollToWire();  // poll_to_wire.cpp: a controller's poll to the queued packet, TCP and serial
Figures Capacity();    // capacity.cpp: 800 waiting callers and 1000 idle connections
Figures IdleCost();    // idle_cost.cpp: CPU and wake-ups of idle serial links
Figures Delivery();    // delivery.cpp: packets a second to one group's polling controller

// For a profiler: only the driver's round trip, `callers` threads making `calls` calls in all,
// with the median and p99 on stderr and no rows (roundtrip.cpp).
Figures ProfileRoundTrip(int callers, int calls);

}  // namespace bench
