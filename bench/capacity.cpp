// Capacity: 800 callers waiting at once (200 per group, controllers silent, every group
// acknowledging) plus 1000 idle connections on the request port. The same load is then put on
// a bare thread-per-connection server that waits and times out the same way.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "measures.h"
#include "wireless/frame.h"

namespace bench {

using namespace dd;  // the driver's own names, as its code uses them

namespace {

constexpr int kWaitingCallers = 800;
constexpr int kIdleConnections = 1000;
constexpr int kConnectors = 8;             // threads that open the idle connections
constexpr int64_t kIdleDeadlineMs = 9000;  // idle connections not made by then are given up

struct CapacityRun {
  std::atomic<int> my_threads{0};  // threads of this program alive (callers, connectors)
  std::atomic<int> answered{0}, answered_failed{0}, answered_other{0};
  std::atomic<int> by_code[8] = {};  // results 0, -1 .. -5 (the exported functions' codes), other
  std::atomic<int64_t> first_answer_ns{0}, last_answer_ns{0};
  std::atomic<int> idle_connected{0}, idle_refused{0}, idle_closed{0}, idle_got_bytes{0};
  std::atomic<int64_t> idle_last_connect_ns{0};
  std::atomic<int64_t> idle_min_hold_ns{0}, idle_max_hold_ns{0};
  int64_t start_ns = 0;
  std::function<int(int group)> call;
  uint16_t idle_port = 0;
  bool paced = false;
};

void KeepMin(std::atomic<int64_t>* v, int64_t x) {
  int64_t cur = v->load();
  while ((cur == 0 || x < cur) && !v->compare_exchange_weak(cur, x)) {
  }
}
void KeepMax(std::atomic<int64_t>* v, int64_t x) {
  int64_t cur = v->load();
  while (x > cur && !v->compare_exchange_weak(cur, x)) {
  }
}

struct CallerStart {
  CapacityRun* run;
  int group;
};

void WaitingCaller(void* p) {
  CallerStart s = *static_cast<CallerStart*>(p);
  delete static_cast<CallerStart*>(p);
  const int r = s.run->call(s.group);
  const int64_t after = NowNs() - s.run->start_ns;
  s.run->answered.fetch_add(1);
  if (r == DD_RESULT_FAILED) {
    s.run->answered_failed.fetch_add(1);
    KeepMin(&s.run->first_answer_ns, after);  // the times of the expected answers only
    KeepMax(&s.run->last_answer_ns, after);
  } else {
    s.run->answered_other.fetch_add(1);
    s.run->by_code[r <= 0 && r >= -5 ? -r : 7].fetch_add(1);
  }
  s.run->my_threads.fetch_sub(1);
}

// Opens its share of the idle connections at once (non-blocking connects), sends nothing, and
// watches each until the server closes it: how long connecting took and how long the server
// held the connection before giving up on it.
void IdleConnector(void* argument) {
  CapacityRun* run = static_cast<CapacityRun*>(argument);
  constexpr int kMine = kIdleConnections / kConnectors;
  enum Phase { kConnecting, kHeld, kDone };
  struct Conn {
    int fd = -1;
    Phase phase = kDone;
    int64_t connected_ns = 0;
  };
  std::vector<Conn> conns(kMine);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(run->idle_port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Paced: this connector's share spread over about one second; otherwise all at once.
  const int64_t gap_ns = run->paced ? 1000000000LL / kMine : 0;
  int issued = 0;
  int64_t next_due = run->start_ns;
  const int64_t deadline = run->start_ns + kIdleDeadlineMs * 1000000;
  for (;;) {
    int64_t now = NowNs();
    while (issued < kMine && now >= next_due) {
      Conn& c = conns[static_cast<size_t>(issued++)];
      next_due += gap_ns;
      c.fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      if (c.fd < 0) continue;
      const int r = connect(c.fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
      if (r == 0 || errno == EINPROGRESS) {
        c.phase = kConnecting;
      } else {
        run->idle_refused.fetch_add(1);
      }
    }
    std::vector<pollfd> p;
    std::vector<Conn*> which;
    for (Conn& c : conns) {
      if (c.phase == kDone) continue;
      p.push_back({c.fd, static_cast<short>(c.phase == kConnecting ? POLLOUT : POLLIN), 0});
      which.push_back(&c);
    }
    if ((p.empty() && issued == kMine) || now > deadline) break;
    int wait_ms = 100;
    if (issued < kMine)
      wait_ms = static_cast<int>(std::max<int64_t>(0, (next_due - now) / 1000000));
    if (poll(p.data(), p.size(), wait_ms) <= 0) continue;
    for (size_t k = 0; k < p.size(); ++k) {
      Conn& c = *which[k];
      if (p[k].revents == 0) continue;
      const int64_t at = NowNs();
      if (c.phase == kConnecting) {
        int error = 0;
        socklen_t size = sizeof error;
        getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &error, &size);
        if (error != 0) {
          run->idle_refused.fetch_add(1);
          c.phase = kDone;
          continue;
        }
        c.phase = kHeld;
        c.connected_ns = at;
        run->idle_connected.fetch_add(1);
        KeepMax(&run->idle_last_connect_ns, at - run->start_ns);
        continue;
      }
      char b[64];
      const ssize_t n = recv(c.fd, b, sizeof b, 0);
      if (n > 0) {
        run->idle_got_bytes.fetch_add(1);
        continue;  // read on until the close
      }
      if (n < 0 && errno == EAGAIN) continue;
      c.phase = kDone;
      run->idle_closed.fetch_add(1);
      KeepMin(&run->idle_min_hold_ns, at - c.connected_ns);
      KeepMax(&run->idle_max_hold_ns, at - c.connected_ns);
    }
  }
  for (Conn& c : conns) Close(c.fd);
  run->my_threads.fetch_sub(1);
}

struct CapacityFigures {
  ProcStatus before, peak;
  long peak_usable_kib = 0;  // address space that can be touched: VmSize less ---p mappings
  long peak_server_threads = 0;
  long before_server_threads = 0;
  int answered = 0, failed = 0, other = 0;
  std::string other_codes;  // "-4: 12" and so on
  double first_s = 0, last_s = 0;
  int idle_connected = 0, idle_refused = 0, idle_closed = 0, idle_bytes = 0;
  double idle_last_connect_s = 0, idle_min_hold_s = 0, idle_max_hold_s = 0;
};

// One run of the load against the server on `idle_port` whose calls `call` makes. A run whose
// threads do not all end in time ends the measure, with what `out` holds so far printed.
CapacityFigures RunCapacity(const std::function<int(int)>& call, uint16_t idle_port, bool paced,
                            Figures* out) {
  static CapacityRun* run = nullptr;  // outlives the threads if any of them hangs
  run = new CapacityRun;
  run->call = call;
  run->idle_port = idle_port;
  run->paced = paced;
  CapacityFigures f;
  f.before = ReadProcStatus();
  f.before_server_threads = f.before.threads - 1;  // all but this (the main) thread
  run->start_ns = NowNs();
  for (int i = 0; i < kConnectors; ++i) {
    run->my_threads.fetch_add(1);
    if (!StartThread(IdleConnector, run, 256 * 1024)) run->my_threads.fetch_sub(1);
  }
  // Paced: one caller a millisecond, so every caller is waiting within about 0.8 s.
  for (int i = 0; i < kWaitingCallers; ++i) {
    run->my_threads.fetch_add(1);
    if (!StartThread(WaitingCaller, new CallerStart{run, i % 4 + 1}, 128 * 1024)) {
      run->my_threads.fetch_sub(1);
    }
    if (paced) SleepMs(1);
  }
  // Sample until every caller has its answer and the connectors are done (bounded).
  const int64_t deadline = run->start_ns + 20LL * 1000000000;
  while (run->my_threads.load() > 0 && NowNs() < deadline) {
    ProcStatus s = ReadProcStatus();
    const long server = s.threads - 1 - run->my_threads.load();
    if (server > f.peak_server_threads) f.peak_server_threads = server;
    if (s.threads > f.peak.threads) f.peak.threads = s.threads;
    if (s.rss_kib > f.peak.rss_kib) f.peak.rss_kib = s.rss_kib;
    if (s.vm_kib > f.peak.vm_kib) f.peak.vm_kib = s.vm_kib;
    if (s.vm_kib - s.reserved_kib > f.peak_usable_kib)
      f.peak_usable_kib = s.vm_kib - s.reserved_kib;
    if (std::getenv("DD_BENCH_TRACE"))
      std::fprintf(stderr, "%.2f s: threads %ld mine %d answered %d idle connected %d closed %d\n",
                   static_cast<double>(NowNs() - run->start_ns) / 1e9, s.threads,
                   run->my_threads.load(), run->answered.load(), run->idle_connected.load(),
                   run->idle_closed.load());
    SleepMs(50);
  }
  auto seconds = [](const std::atomic<int64_t>& ns) {
    return static_cast<double>(ns.load()) / 1e9;
  };
  f.answered = run->answered.load();
  f.failed = run->answered_failed.load();
  f.other = run->answered_other.load();
  for (int k = 0; k < 8; ++k) {
    const int n = run->by_code[k].load();
    if (n == 0) continue;
    f.other_codes += (f.other_codes.empty() ? "" : ", ") +
                     (k == 7 ? std::string("other") : std::to_string(-k)) + ": " +
                     std::to_string(n);
  }
  f.first_s = seconds(run->first_answer_ns);
  f.last_s = seconds(run->last_answer_ns);
  f.idle_connected = run->idle_connected.load();
  f.idle_refused = run->idle_refused.load();
  f.idle_closed = run->idle_closed.load();
  f.idle_bytes = run->idle_got_bytes.load();
  f.idle_last_connect_s = seconds(run->idle_last_connect_ns);
  f.idle_min_hold_s = seconds(run->idle_min_hold_ns);
  f.idle_max_hold_s = seconds(run->idle_max_hold_ns);
  if (run->my_threads.load() > 0) {
    out->Note("capacity: " + std::to_string(run->my_threads.load()) +
              " caller or connector threads still running after 20 s (" +
              std::to_string(f.answered) + " callers answered)");
    Print(*out);
    std::fflush(stderr);
    _exit(2);
  }
  delete run;
  run = nullptr;
  return f;
}

std::string Mib(long kib) { return Fixed(static_cast<double>(kib) / 1024.0, 1) + " MiB"; }

std::string Answers(const CapacityFigures& f) {
  return std::to_string(f.failed) + "/" + std::to_string(kWaitingCallers) + " with 402004, after " +
         Fixed(f.first_s, 2) + "–" + Fixed(f.last_s, 2) + " s";
}

std::string IdleFate(const CapacityFigures& f) {
  return std::to_string(f.idle_connected) + " made (last at " + Fixed(f.idle_last_connect_s, 1) +
         " s); " + std::to_string(f.idle_closed) + " closed unanswered after " +
         Fixed(f.idle_min_hold_s, 2) + "–" + Fixed(f.idle_max_hold_s, 2) + " s";
}

}  // namespace

Figures Capacity() {
  Figures out;
  RaiseDescriptorLimit();
  std::string ini = "[Log]\nLogLevel=0\n";
  for (int g = 1; g <= 4; ++g) {
    const std::string ip = "127.0.0." + std::to_string(100 + g);  // nobody connects from there
    ini += NetworkGroup(g, 1, ip.c_str()) + Screen(g, g, g);
  }
  Driver driver;
  if (!LoadDriver(ini, &driver)) return out.Fail();
  if (!WaitForPort(kRequestPort, 5000)) {
    return out.Fail("capacity: the request port never listened");
  }
  SleepMs(300);

  static Driver* d = &driver;
  auto show = [](int group) {
    const std::string window = std::to_string(group);
    return d->ShowCallInfo(group, "A001", window.c_str(), "1", 0);
  };
  // The bare server: a thread per connection that reads the request, waits 5 s and answers
  // "1"; a connection that sends nothing is given up after 2 s, as the driver's handler does.
  BareServer bare;
  bare.port = kBareThreadPort;
  const std::string failed_reply = "0009000000011";
  bare.reply.assign(failed_reply.begin(), failed_reply.end());
  bare.request_bytes = kShowRequestBytes;
  bare.thread_per_connection = true;
  bare.delay_ms = 5000;
  if (!StartBareServer(&bare)) {
    return out.Fail("capacity: the bare server could not listen");
  }
  auto bare_call = [](int) {
    // The exported function's mapping: a reply other than "0" is 402004.
    return BareExchange(kBareThreadPort) < 0 ? -1 : DD_RESULT_FAILED;
  };
  // Paced first (every connection is taken in turn; this is the load held at once), then the
  // same load as one burst against both servers' listen backlog of 256.
  const CapacityFigures real = RunCapacity(show, kRequestPort, true, &out);
  SleepMs(300);
  const CapacityFigures base = RunCapacity(bare_call, kBareThreadPort, true, &out);
  SleepMs(300);
  const CapacityFigures real_burst = RunCapacity(show, kRequestPort, false, &out);
  SleepMs(300);
  const CapacityFigures base_burst = RunCapacity(bare_call, kBareThreadPort, false, &out);
  StopBareServer(&bare);
  // The burst once more against the bare server with the system's largest backlog, to show
  // what a larger backlog still changes.
  SleepMs(300);
  BareServer wide;
  wide.port = kBareThreadPort;
  wide.reply = bare.reply;
  wide.request_bytes = bare.request_bytes;
  wide.thread_per_connection = true;
  wide.delay_ms = bare.delay_ms;
  wide.backlog = 4096;
  if (!StartBareServer(&wide)) {
    return out.Fail("capacity: the bare server could not listen again");
  }
  const CapacityFigures wide_burst = RunCapacity(bare_call, kBareThreadPort, false, &out);
  StopBareServer(&wide);

  const bool all = real.answered == kWaitingCallers && real.failed == kWaitingCallers;
  out.Row("Capacity: 800 waiting callers answered (started over 0.8 s)", Answers(real),
          Answers(base), "—", Goal(all, "every caller, 402004 after ~5 s"));
  out.Row("Capacity: 1000 idle connections on the request port (opened over 1 s)", IdleFate(real),
          IdleFate(base), "—", "—");
  const long real_threads = real.peak_server_threads - real.before_server_threads;
  const long base_threads = base.peak_server_threads - base.before_server_threads;
  out.Row("Capacity: server threads at the peak",
          std::to_string(real_threads) + " more than idle (" +
              std::to_string(real.before_server_threads) + " idle)",
          std::to_string(base_threads) + " more",
          Ratio(static_cast<double>(real_threads), static_cast<double>(base_threads)), "—");
  const long real_rss = real.peak.rss_kib - real.before.rss_kib;
  const long base_rss = base.peak.rss_kib - base.before.rss_kib;
  out.Row("Capacity: resident memory growth at the peak",
          Mib(real_rss) + " (peak " + Mib(real.peak.rss_kib) + ")",
          Mib(base_rss) + " (peak " + Mib(base.peak.rss_kib) + ")",
          Ratio(static_cast<double>(real_rss), static_cast<double>(base_rss)), "—");
  const long real_vm = real.peak_usable_kib - (real.before.vm_kib - real.before.reserved_kib);
  const long base_vm = base.peak_usable_kib - (base.before.vm_kib - base.before.reserved_kib);
  out.Row("Capacity: usable address space growth at the peak (64-bit; VmSize " +
              Mib(real.peak.vm_kib) + " with reserves)",
          Mib(real_vm), Mib(base_vm),
          Ratio(static_cast<double>(real_vm), static_cast<double>(base_vm)), "—");
  const bool all_burst =
      real_burst.answered == kWaitingCallers && real_burst.failed == kWaitingCallers;
  out.Row("Capacity, all at once: 800 waiting callers answered", Answers(real_burst),
          Answers(base_burst) + " (backlog 4096: " + Answers(wide_burst) + ")", "—",
          Goal(all_burst, "every caller, 402004 after ~5 s"));
  out.Row("Capacity, all at once: 1000 idle connections", IdleFate(real_burst),
          IdleFate(base_burst) + " (backlog 4096: " + IdleFate(wide_burst) + ")", "—", "—");
  for (const CapacityFigures* f : {&real, &real_burst}) {
    const char* how = f == &real ? "paced" : "all at once";
    if (f->other || f->idle_bytes || f->idle_refused || f->idle_closed != f->idle_connected ||
        f->idle_connected != kIdleConnections)
      out.Note(std::string("capacity, ") + how +
               ": callers answered otherwise than 402004: " + std::to_string(f->other) +
               (f->other ? " (" + f->other_codes + ")" : "") + "; idle connections made " +
               std::to_string(f->idle_connected) + " of " + std::to_string(kIdleConnections) +
               ", failed " + std::to_string(f->idle_refused) + ", closed by the driver " +
               std::to_string(f->idle_closed) + ", given bytes " + std::to_string(f->idle_bytes));
  }
  RemoveFolder(driver);
  return out;
}

}  // namespace bench
