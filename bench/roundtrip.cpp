// Request round trip: ShowCallInfo to a group that does not acknowledge (the reply comes as
// soon as the packet is queued) beside bare exchanges of the same sizes, with 1 and 8 callers:
// an accept loop answering in its own thread, a thread per connection (also with the log lines
// opened and closed per line), and the floor: the accept loop with the driver's four log lines
// written to files kept open.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

#include "measures.h"

namespace bench {

namespace {

// Connections to or from `port` in TIME_WAIT (/proc/net/tcp state 06): those whose local port is
// `port` (its server closed first) and those whose remote port is (their client closed first).
void TimeWaitOn(uint16_t port, int* server_side, int* client_side) {
  *server_side = *client_side = 0;
  std::FILE* f = std::fopen("/proc/net/tcp", "r");
  if (f == nullptr) return;
  char line[256];
  if (std::fgets(line, sizeof line, f) == nullptr) {  // the heading
    std::fclose(f);
    return;
  }
  while (std::fgets(line, sizeof line, f) != nullptr) {
    unsigned local_port = 0, remote_port = 0, state = 0;
    if (std::sscanf(line, " %*d: %*x:%x %*x:%x %x", &local_port, &remote_port, &state) != 3)
      continue;
    if (state != 0x06) continue;
    if (local_port == port) ++*server_side;
    if (remote_port == port) ++*client_side;
  }
  std::fclose(f);
}

}  // namespace

Figures RoundTrip() {
  Figures out;
  Driver driver;
  if (!LoadDriver("[Log]\nLogLevel=0\n" + NetworkGroup(1, 0) + Screen(1, 1, 3), &driver))
    return out.Fail();
  BareServer loop;
  loop.port = kBareLoopPort;
  loop.reply.assign(kReplyOk, kReplyOk + kReplyBytes);
  loop.request_bytes = kShowRequestBytes;
  BareServer threaded;
  threaded.port = kBareThreadPort;
  threaded.reply = loop.reply;
  threaded.request_bytes = loop.request_bytes;
  threaded.thread_per_connection = true;
  // The thread-per-connection server once more, now writing log lines as the driver does: one
  // in the server's thread, three in the caller's (before the call, before sending, after the
  // reply), all under one lock.
  BareServer logged;
  logged.port = kBareLoggedPort;
  logged.reply = loop.reply;
  logged.request_bytes = loop.request_bytes;
  logged.thread_per_connection = true;
  logged.log_file = driver.folder + "Log/bare-server.txt";
  const std::string caller_log = driver.folder + "Log/bare-caller.txt";
  // The floor: the accept loop answering in its own thread, with the driver's four log lines per
  // call written the cheapest way that still notices a moved or deleted file at once: to files
  // kept open, one look at the path before each line (three lines in the caller, one in the
  // server).
  KeptLog floor_server_log, floor_caller_log;
  if (!OpenKeptLog(&floor_server_log, driver.folder + "Log/floor-server.txt") ||
      !OpenKeptLog(&floor_caller_log, driver.folder + "Log/floor-caller.txt"))
    return out.Fail("round trip: the floor's log files could not be opened");
  BareServer floor;
  floor.port = kBareFloorPort;
  floor.reply = loop.reply;
  floor.request_bytes = loop.request_bytes;
  floor.kept_log = &floor_server_log;
  if (!StartBareServer(&loop) || !StartBareServer(&threaded) || !StartBareServer(&logged) ||
      !StartBareServer(&floor))
    return out.Fail("round trip: the bare servers could not listen on 2096-2099");

  auto show = [&] { return driver.ShowCallInfo(1, "A001", "3", "1", 0); };
  auto bare_loop = [] { return BareExchange(kBareLoopPort) < 0 ? -1 : 0; };
  auto bare_thread = [] { return BareExchange(kBareThreadPort) < 0 ? -1 : 0; };
  auto bare_logged = [&] {
    AppendLogLine(caller_log);
    AppendLogLine(caller_log);
    const int r = BareExchange(kBareLoggedPort) < 0 ? -1 : 0;
    AppendLogLine(caller_log);
    return r;
  };
  auto bare_floor = [&] {
    KeptLogLine(&floor_caller_log);
    KeptLogLine(&floor_caller_log);
    const int r = BareExchange(kBareFloorPort) < 0 ? -1 : 0;
    KeptLogLine(&floor_caller_log);
    return r;
  };

  // Warm-up: the first call waits for the request server; caches and thread stacks settle.
  std::atomic<int> ignored{0};
  RunCallers(1, 200, show, &ignored);
  RunCallers(1, 200, bare_loop, &ignored);
  RunCallers(1, 200, bare_thread, &ignored);
  RunCallers(1, 200, bare_logged, &ignored);
  RunCallers(1, 200, bare_floor, &ignored);

  const int64_t deadline = NowNs() + 60LL * 1000000000;
  for (int callers : {1, 8}) {
    const int total = callers == 1 ? 2016 : 2400;  // whole chunks, at least 2000
    constexpr int kChunks = 12;
    Contender d, l, t, g, f;
    d.call = show;
    l.call = bare_loop;
    t.call = bare_thread;
    g.call = bare_logged;
    f.call = bare_floor;
    RunInterleaved({&d, &l, &t, &g, &f}, callers, total, kChunks, deadline);
    const Stats sd = Summarise(d.samples), sl = Summarise(l.samples), st = Summarise(t.samples),
                sg = Summarise(g.samples), sf = Summarise(f.samples);
    const double median_goal = callers == 1 ? 1.10 : 1.25;
    const std::string median_goal_text =
        callers == 1 ? "≤ 1.10× thread/conn" : "≤ 1.25× thread/conn";
    const std::string who = "Round trip, " + std::to_string(callers) +
                            (callers == 1 ? " caller" : " callers") + " (" +
                            std::to_string(sd.count) + " calls)";
    out.Row(who + ": median", Us(sd.median_us),
            "thread/conn " + Us(st.median_us) + "; accept loop " + Us(sl.median_us) +
                "; thread/conn + 4 log lines " + Us(sg.median_us),
            Ratio(sd.median_us, st.median_us) + " (" + Ratio(sd.median_us, sl.median_us) + ")",
            Goal(sd.median_us <= median_goal * st.median_us, median_goal_text));
    out.Row(who + ": p99", Us(sd.p99_us),
            "thread/conn " + Us(st.p99_us) + "; accept loop " + Us(sl.p99_us) +
                "; thread/conn + 4 log lines " + Us(sg.p99_us),
            Ratio(sd.p99_us, st.p99_us) + " (" + Ratio(sd.p99_us, sl.p99_us) + ")",
            callers == 1 ? "—" : Goal(sd.p99_us <= 1.5 * st.p99_us, "≤ 1.5× thread/conn"));
    const std::string floor_text = "accept loop + 4 log lines to files kept open, a path check each ";
    out.Row(who + ": median against the floor", Us(sd.median_us), floor_text + Us(sf.median_us),
            Ratio(sd.median_us, sf.median_us),
            Goal(sd.median_us <= sf.median_us, "≤ 1.00× the floor"));
    out.Row(who + ": p99 against the floor", Us(sd.p99_us), floor_text + Us(sf.p99_us),
            Ratio(sd.p99_us, sf.p99_us), "—");
    if (d.failures.load() || l.failures.load() || t.failures.load() || f.failures.load())
      out.Note("round trip, " + std::to_string(callers) + " callers: failed calls: driver " +
               std::to_string(d.failures.load()) + ", accept loop " +
               std::to_string(l.failures.load()) + ", thread/conn " +
               std::to_string(t.failures.load()) + ", floor " +
               std::to_string(f.failures.load()));
  }
  StopBareServer(&loop);
  StopBareServer(&threaded);
  StopBareServer(&logged);
  StopBareServer(&floor);
  CloseKeptLog(&floor_server_log);
  CloseKeptLog(&floor_caller_log);
  // Which side closed first: the side that closes first keeps the connection in TIME_WAIT, on
  // the driver's port 2011 when the driver closes first, on a caller's ephemeral port otherwise.
  int driver_side = 0, caller_side = 0;
  TimeWaitOn(kRequestPort, &driver_side, &caller_side);
  out.Note("round trip: connections left in TIME_WAIT after the driver's calls: " +
           std::to_string(driver_side) + " on the driver's side (local port 2011), " +
           std::to_string(caller_side) + " on the callers' side");

  // What one line of the logging baseline costs here: opening, appending to and closing its
  // file (the driver's writer keeps its files open and writes each line once).
  const std::string probe = driver.folder + "Log/append-probe.txt";
  std::vector<int64_t> appends;
  const std::string line(96, 'x');
  for (int i = 0; i < 2000; ++i) {
    const int64_t t0 = NowNs();
    int fd = open(probe.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) break;
    const bool ok = write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    close(fd);
    if (ok) appends.push_back(NowNs() - t0);
  }
  const Stats sa = Summarise(appends);
  out.Note(
      "round trip: each call writes 4 log lines in 3 writes to files the driver keeps open (the "
      "call's own line goes out with its send line); the logging baseline opens, appends and closes under one lock, which costs " +
      Us(sa.median_us) + " median, " + Us(sa.p99_us) + " p99 here");
  RemoveFolder(driver);
  return out;
}

Figures ProfileRoundTrip(int callers, int calls) {
  Figures out;
  Driver driver;
  if (!LoadDriver("[Log]\nLogLevel=0\n" + NetworkGroup(1, 0) + Screen(1, 1, 3), &driver))
    return out.Fail();
  auto show = [&] { return driver.ShowCallInfo(1, "A001", "3", "1", 0); };
  std::atomic<int> failures{0};
  RunCallers(1, 200, show, &failures);
  const Stats s = Summarise(RunCallers(callers, calls, show, &failures));
  std::fprintf(stderr, "driver round trip, %d callers, %zu calls: median %s, p99 %s, failed %d\n",
               callers, s.count, Us(s.median_us).c_str(), Us(s.p99_us).c_str(), failures.load());
  RemoveFolder(driver);
  return out;
}

}  // namespace bench
