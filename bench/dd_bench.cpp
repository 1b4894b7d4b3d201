// The driver's benchmarks. Each measure runs in a process of its own (the library starts its
// servers when it is loaded, on fixed ports) and prints rows for scripts/bench's table:
//   dd_bench roundtrip | poll | capacity | idle | delivery
// Every figure is measured beside a bare baseline in the same run. Nothing here asserts: a
// fault seen under load (a lost reply, an unexpected answer) becomes a note under the table.
// The measures live one to a file (see measures.h); this picks one and prints what it returns.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "measures.h"

int main(int argc, char** argv) {
  using namespace bench;
  const std::string which = argc > 1 ? argv[1] : "";
  Figures figures;
  if (which == "roundtrip") {
    figures = RoundTrip();
  } else if (which == "poll") {
    figures = PollToWire();
  } else if (which == "capacity") {
    figures = Capacity();
  } else if (which == "idle") {
    figures = IdleCost();
  } else if (which == "delivery") {
    figures = Delivery();
  } else if (which == "profile-roundtrip") {
    const int callers = argc > 2 ? std::atoi(argv[2]) : 1;
    const int calls = argc > 3 ? std::atoi(argv[3]) : 5000;
    figures = ProfileRoundTrip(callers < 1 ? 1 : callers, calls < 1 ? 1 : calls);
  } else {
    std::fprintf(stderr,
                 "usage: dd_bench roundtrip|poll|capacity|idle|delivery|profile-roundtrip "
                 "[callers] [calls]\n");
    figures.status = 64;
  }
  Print(figures);
  std::fflush(stderr);
  // The driver's threads never stop; leave without running destructors under them.
  _exit(figures.status);
}
