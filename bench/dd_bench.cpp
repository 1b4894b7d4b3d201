// The driver's benchmarks. Each measure runs in a process of its own (the library starts its
// servers when it is loaded, on fixed ports) and prints rows for scripts/bench's table:
//   dd_bench roundtrip | poll | capacity | idle | delivery
// Every figure is measured beside a bare baseline in the same run. Nothing here asserts: a
// fault seen under load (a lost reply, an unexpected answer) becomes a note under the table.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <latch>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "wireless/frame.h"

using namespace dd;  // the driver's own names, as its code uses them

using namespace bench;

namespace {

constexpr uint16_t kRequestPort = 2011;     // the driver's request server
constexpr uint16_t kControllerPort = 9002;  // the driver's network controller listener
constexpr uint16_t kBareLoggedPort = 2097;  // baselines, same program
constexpr uint16_t kBareLoopPort = 2098;
constexpr uint16_t kBareThreadPort = 2099;
constexpr uint16_t kBareControllerPort = 9099;
constexpr uint8_t kController = 0x80;  // the controller's own address in its frames

// The 15-byte number packet that the driver sends TWP screen 1 for A001 at window 3: the bare
// servers answer with bytes of the same size.
const std::vector<uint8_t> kNumberPacket = {0xE1, 0x21, 0x01, 0x01, 0x07, 0x00, 0x05, 0x03,
                                            0x01, 0x41, 0x00, 0x01, 0x80, 0xFF, 0xFF};

std::string Goal(bool met, const std::string& what) { return what + (met ? ": met" : ": missed"); }

std::string NetworkGroup(int group, int ack, const char* ip = "127.0.0.1") {
  return "[Wireless" + std::to_string(group) + "]\nEnabled=1\nConnectType=2\nIP=" + ip +
         "\nHasWirelessACK=" + std::to_string(ack) + "\n";
}

std::string SerialGroup(int group, int port, int ack) {
  return "[Wireless" + std::to_string(group) +
         "]\nEnabled=1\nConnectType=1\nComPort=" + std::to_string(port) +
         "\nHasWirelessACK=" + std::to_string(ack) + "\n";
}

// TWP screen `screen` in group `group`, serving window `window`.
std::string Screen(int screen, int group, int window) {
  return "[Twp" + std::to_string(screen) + "]\nEnabled=1\nGroupNo=" + std::to_string(group) +
         "\nNoInGroup=" + std::to_string(screen) + "\nShowWindows=" + std::to_string(window) + "\n";
}

// Waits (bounded) until a port accepts connections.
bool WaitForPort(uint16_t port, unsigned timeout_ms) {
  const int64_t deadline = NowNs() + static_cast<int64_t>(timeout_ms) * 1000000;
  while (NowNs() < deadline) {
    int fd = Connect(port);
    if (fd >= 0) {
      Close(fd);
      return true;
    }
    SleepMs(20);
  }
  return false;
}

// One poll over TCP: connect, send the prefixed frame, read the answer up to its terminator
// (without waiting for the close). `latency_ns` is the time from the last byte written to the
// first byte read, or -1 when nothing came.
std::vector<uint8_t> TcpPoll(uint16_t port, int64_t* latency_ns, bool wait_for_close = false) {
  static const std::vector<uint8_t> poll = WithPrefix(ControllerFrame(kController, kCmdPoll));
  if (latency_ns) *latency_ns = -1;
  int fd = Connect(port);
  if (fd < 0) return {};
  std::vector<uint8_t> answer;
  if (SendAll(fd, poll.data(), poll.size()) == 0) {
    const int64_t sent = NowNs();
    int64_t first = 0;
    answer = RecvFrame(fd, 3000, &first);
    if (wait_for_close && !answer.empty()) RecvUntilClosed(fd, 3000);
    if (latency_ns && first) *latency_ns = first - sent;
  }
  Close(fd);
  return answer;
}

// One poll over a serial line's controller end.
std::vector<uint8_t> SerialPoll(int master, int64_t* latency_ns) {
  static const std::vector<uint8_t> poll = ControllerFrame(kController, kCmdPoll);
  if (latency_ns) *latency_ns = -1;
  if (SendAll(master, poll.data(), poll.size()) != 0) {
    // A pseudo-terminal is no socket: send() fails on it, write() does not.
    if (write(master, poll.data(), poll.size()) != static_cast<ssize_t>(poll.size())) return {};
  }
  const int64_t sent = NowNs();
  int64_t first = 0;
  std::vector<uint8_t> answer = RecvFrame(master, 3000, &first);
  if (latency_ns && first) *latency_ns = first - sent;
  return answer;
}

// Runs `calls` calls of `call` spread over `callers` threads that start together; the
// duration of each is returned, failed calls counted in `failures`.
std::vector<int64_t> RunCallers(int callers, int calls, const std::function<int()>& call,
                                std::atomic<int>* failures) {
  std::vector<std::vector<int64_t>> per(static_cast<size_t>(callers));
  std::latch start(callers);
  std::vector<std::thread> threads;
  for (int c = 0; c < callers; ++c) {
    threads.emplace_back([&, c] {
      const int mine = calls / callers + (c < calls % callers ? 1 : 0);
      per[static_cast<size_t>(c)].reserve(static_cast<size_t>(mine));
      start.arrive_and_wait();
      for (int i = 0; i < mine; ++i) {
        const int64_t t0 = NowNs();
        const int r = call();
        const int64_t t1 = NowNs();
        if (r != 0) {
          failures->fetch_add(1);
        } else {
          per[static_cast<size_t>(c)].push_back(t1 - t0);
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  std::vector<int64_t> all;
  for (auto& p : per) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// ---------------------------------------------------------------------------------------------
// 1. Request round trip: ShowCallInfo to a group that does not acknowledge (the reply comes as
// soon as the packet is queued) beside a bare exchange of the same sizes.
int RoundTrip() {
  Driver driver;
  if (!LoadDriver("[Log]\nLogLevel=0\n" + NetworkGroup(1, 0) + Screen(1, 1, 3), &driver)) return 1;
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
  if (!StartBareServer(&loop) || !StartBareServer(&threaded) || !StartBareServer(&logged)) {
    Note("round trip: the bare servers could not listen on 2097-2099");
    return 1;
  }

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

  // Warm-up: the first call waits for the request server; caches and thread stacks settle.
  std::atomic<int> ignored{0};
  RunCallers(1, 200, show, &ignored);
  RunCallers(1, 200, bare_loop, &ignored);
  RunCallers(1, 200, bare_thread, &ignored);
  RunCallers(1, 200, bare_logged, &ignored);

  const int64_t deadline = NowNs() + 60LL * 1000000000;
  for (int callers : {1, 8}) {
    const int total = callers == 1 ? 2016 : 2400;  // whole chunks, at least 2000
    constexpr int kChunks = 12;  // interleaved, so drift of the machine hits all alike
    std::vector<int64_t> d, l, t, g;
    std::atomic<int> df{0}, lf{0}, tf{0}, gf{0};
    struct Contender {
      std::function<int()> call;
      std::vector<int64_t>* samples;
      std::atomic<int>* failures;
    };
    const Contender contenders[] = {
        {show, &d, &df}, {bare_loop, &l, &lf}, {bare_thread, &t, &tf}, {bare_logged, &g, &gf}};
    for (int k = 0; k < kChunks && NowNs() < deadline; ++k) {
      // Each chunk starts with another contender, so none always follows the same one.
      for (int j = 0; j < 4; ++j) {
        const Contender& c = contenders[(k + j) % 4];
        auto got = RunCallers(callers, total / kChunks, c.call, c.failures);
        c.samples->insert(c.samples->end(), got.begin(), got.end());
      }
    }
    const Stats sd = Summarise(d), sl = Summarise(l), st = Summarise(t), sg = Summarise(g);
    const double median_goal = callers == 1 ? 1.10 : 1.25;
    const std::string median_goal_text =
        callers == 1 ? "≤ 1.10× thread/conn" : "≤ 1.25× thread/conn";
    const std::string who = "Round trip, " + std::to_string(callers) +
                            (callers == 1 ? " caller" : " callers") + " (" +
                            std::to_string(sd.count) + " calls)";
    Row(who + ": median", Us(sd.median_us),
        "thread/conn " + Us(st.median_us) + "; accept loop " + Us(sl.median_us) +
            "; thread/conn + 4 log lines " + Us(sg.median_us),
        Ratio(sd.median_us, st.median_us) + " (" + Ratio(sd.median_us, sl.median_us) + ")",
        Goal(sd.median_us <= median_goal * st.median_us, median_goal_text));
    Row(who + ": p99", Us(sd.p99_us),
        "thread/conn " + Us(st.p99_us) + "; accept loop " + Us(sl.p99_us) +
            "; thread/conn + 4 log lines " + Us(sg.p99_us),
        Ratio(sd.p99_us, st.p99_us) + " (" + Ratio(sd.p99_us, sl.p99_us) + ")",
        callers == 1 ? "—" : Goal(sd.p99_us <= 1.5 * st.p99_us, "≤ 1.5× thread/conn"));
    if (df.load() || lf.load() || tf.load())
      Note("round trip, " + std::to_string(callers) + " callers: failed calls: driver " +
           std::to_string(df.load()) + ", accept loop " + std::to_string(lf.load()) +
           ", thread/conn " + std::to_string(tf.load()));
  }
  StopBareServer(&loop);
  StopBareServer(&threaded);
  StopBareServer(&logged);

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
  Note(
      "round trip: each call writes 4 log lines (one write each to a file the driver keeps "
      "open); the logging baseline opens, appends and closes under one lock, which costs " +
      Us(sa.median_us) + " median, " + Us(sa.p99_us) + " p99 here");
  RemoveFolder(driver);
  return 0;
}

// ---------------------------------------------------------------------------------------------
// 2. Poll to wire: a controller's poll arrives, the oldest queued packet goes back. Measured
// from the controller's side, over TCP (group 1) and over a pseudo-terminal (group 2).

// A bare controller-link responder on a pseudo-terminal's slave: reads a frame up to FF FF,
// writes a 15-byte packet. Blocking (poll) or polling every 10 ms with non-blocking reads, as
// the driver's serial link reads its port.
struct PtyResponder {
  Pty pty;
  bool sleep_poll = false;
  std::atomic<bool> stop{false};
  std::thread thread;
};

void RunResponder(PtyResponder* r) {
  int fd = open(r->pty.slave.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return;
  std::vector<uint8_t> got;
  uint8_t b[256];
  while (!r->stop.load()) {
    ssize_t n = read(fd, b, r->sleep_poll ? 1 : sizeof b);
    if (n <= 0) {
      if (r->sleep_poll) {
        SleepMs(10);
      } else {
        pollfd p{fd, POLLIN, 0};
        poll(&p, 1, 100);
      }
      continue;
    }
    got.insert(got.end(), b, b + n);
    const size_t k = got.size();
    if (k >= 2 && got[k - 1] == 0xFF && got[k - 2] == 0xFF) {
      got.clear();
      if (write(fd, kNumberPacket.data(), kNumberPacket.size()) < 0) break;
    }
  }
  close(fd);
}

// The driver with group 1 on TCP and group 2 on a pseudo-terminal (`line`), TWP screen 1 in
// group 1 serving window 3 and screen 2 in group 2 serving window 4, and both controllers
// opened (their first poll is answered by the open reply). False, with a note naming `measure`,
// when the driver cannot be had; a controller that was not opened is only noted.
bool LoadTwoLinkDriver(const std::string& measure, Pty* line, Driver* driver) {
  if (!OpenPty(line)) {
    Note(measure + ": no pseudo-terminal on this machine");
    return false;
  }
  constexpr int kSerialPort = 2;
  setenv("DEVICEDRIVER_COM2", line->slave.c_str(), 1);
  if (!LoadDriver("[Log]\nLogLevel=0\n" + NetworkGroup(1, 0) + SerialGroup(2, kSerialPort, 0) +
                      Screen(1, 1, 3) + Screen(2, 2, 4),
                  driver))
    return false;
  if (!WaitForPort(kControllerPort, 5000)) {
    Note(measure + ": the driver's controller port 9002 never listened");
    return false;
  }
  int opened = 0;
  for (int i = 0; i < 50 && opened != 3; ++i) {
    if (!(opened & 1) && CommandOf(TcpPoll(kControllerPort, nullptr)) == kCmdOpenReply) opened |= 1;
    if (!(opened & 2) && CommandOf(SerialPoll(line->master, nullptr)) == kCmdOpenReply) opened |= 2;
    if (opened != 3) SleepMs(100);
  }
  if (opened != 3)
    Note(measure + ": a controller was not opened (mask " + std::to_string(opened) + ")");
  return true;
}

int PollToWire() {
  Pty line;
  Driver driver;
  if (!LoadTwoLinkDriver("poll to wire", &line, &driver)) return 1;
  BareServer bare;
  bare.port = kBareControllerPort;
  bare.reply = kNumberPacket;
  bare.thread_per_connection = true;
  bare.pause_ms = 100;  // as the driver pauses after a send
  PtyResponder blocking, polling;
  polling.sleep_poll = true;
  if (!StartBareServer(&bare) || !OpenPty(&blocking.pty) || !OpenPty(&polling.pty)) {
    Note("poll to wire: the baselines could not start");
    return 1;
  }
  blocking.thread = std::thread(RunResponder, &blocking);
  polling.thread = std::thread(RunResponder, &polling);

  constexpr int kBatch = 100;  // calls queued before each run of polls (the queue holds 200)
  constexpr int kSamples = 2000;
  std::vector<int64_t> tcp, tcp_bare, pty, pty_blocking, pty_polling;
  int unexpected_tcp = 0, unexpected_pty = 0, failed_calls = 0;
  std::string unexpected;  // what the first few odd answers were
  auto odd = [&](const char* link, int batch, int index, const std::vector<uint8_t>& a) {
    if (unexpected.size() > 300) return;
    unexpected += std::string(unexpected.empty() ? "" : "; ") + link + " batch " +
                  std::to_string(batch) + " poll " + std::to_string(index) + ": " +
                  (a.empty() ? std::string("nothing")
                             : "command " + std::to_string(CommandOf(a)) + ", " +
                                   std::to_string(a.size()) + " bytes");
  };
  int batch = 0;
  const int64_t deadline = NowNs() + 60LL * 1000000000;
  auto ok = [](const std::vector<uint8_t>& a) { return CommandOf(a) == kCmdTwpNumber; };
  while ((tcp.size() < kSamples || pty.size() < kSamples) && NowNs() < deadline) {
    for (int i = 0; i < kBatch; ++i) {
      if (driver.ShowCallInfo(1, "A001", "3", "1", 0) != 0) ++failed_calls;
      if (driver.ShowCallInfo(2, "A001", "4", "1", 0) != 0) ++failed_calls;
    }
    ++batch;
    for (int i = 0; i < kBatch; ++i) {
      int64_t ns = -1;
      // The two TCP polls take turns at going first, so neither always finds the other's
      // connection thread just started.
      const bool bare_first = i % 2 == 1;
      if (bare_first && ok(TcpPoll(kBareControllerPort, &ns)) && ns >= 0) tcp_bare.push_back(ns);
      std::vector<uint8_t> a = TcpPoll(kControllerPort, &ns);
      if (ok(a) && ns >= 0) {
        tcp.push_back(ns);
      } else {
        ++unexpected_tcp;
        odd("TCP", batch, i, a);
      }
      if (!bare_first && ok(TcpPoll(kBareControllerPort, &ns)) && ns >= 0) tcp_bare.push_back(ns);
      a = SerialPoll(line.master, &ns);
      if (ok(a) && ns >= 0) {
        pty.push_back(ns);
      } else {
        ++unexpected_pty;
        odd("serial", batch, i, a);
      }
      if (ok(SerialPoll(blocking.pty.master, &ns)) && ns >= 0) pty_blocking.push_back(ns);
      if (ok(SerialPoll(polling.pty.master, &ns)) && ns >= 0) pty_polling.push_back(ns);
    }
  }
  const Stats st = Summarise(tcp), sb = Summarise(tcp_bare), sp = Summarise(pty),
              sk = Summarise(pty_blocking), sq = Summarise(pty_polling);
  const std::string tcp_who = "Poll to wire, TCP (" + std::to_string(st.count) + " polls)";
  Row(tcp_who + ": median", Us(st.median_us), "bare thread/conn " + Us(sb.median_us),
      Ratio(st.median_us, sb.median_us), "—");
  Row(tcp_who + ": p99", Us(st.p99_us), "bare thread/conn " + Us(sb.p99_us),
      Ratio(st.p99_us, sb.p99_us), Goal(st.p99_us < 1000.0, "p99 < 1 ms"));
  const std::string pty_who =
      "Poll to wire, pseudo-terminal (" + std::to_string(sp.count) + " polls)";
  Row(pty_who + ": median", Us(sp.median_us),
      "bare 10 ms poll loop " + Us(sq.median_us) + "; bare blocking read " + Us(sk.median_us),
      Ratio(sp.median_us, sq.median_us) + " (" + Ratio(sp.median_us, sk.median_us) + ")", "—");
  Row(pty_who + ": p99", Us(sp.p99_us),
      "bare 10 ms poll loop " + Us(sq.p99_us) + "; bare blocking read " + Us(sk.p99_us),
      Ratio(sp.p99_us, sq.p99_us) + " (" + Ratio(sp.p99_us, sk.p99_us) + ")",
      Goal(sp.p99_us < 1000.0, "p99 < 1 ms"));
  if (unexpected_tcp || unexpected_pty || failed_calls)
    Note("poll to wire: polls without the expected packet: TCP " + std::to_string(unexpected_tcp) +
         ", serial " + std::to_string(unexpected_pty) + "; failed calls " +
         std::to_string(failed_calls) + " (" + unexpected + ")");

  blocking.stop = true;
  polling.stop = true;
  blocking.thread.join();
  polling.thread.join();
  StopBareServer(&bare);
  RemoveFolder(driver);
  return 0;
}

// ---------------------------------------------------------------------------------------------
// 3. Capacity: 800 callers waiting at once (200 per group, controllers silent, every group
// acknowledging) plus 1000 idle connections on the request port. The same load is then put on
// a bare thread-per-connection server that waits and times out the same way.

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

CapacityFigures RunCapacity(const std::function<int(int)>& call, uint16_t idle_port, bool paced) {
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
    Note("capacity: " + std::to_string(run->my_threads.load()) +
         " caller or connector threads still running after 20 s (" + std::to_string(f.answered) +
         " callers answered)");
    std::fflush(stdout);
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

int Capacity() {
  RaiseDescriptorLimit();
  std::string ini = "[Log]\nLogLevel=0\n";
  for (int g = 1; g <= 4; ++g) {
    const std::string ip = "127.0.0." + std::to_string(100 + g);  // nobody connects from there
    ini += NetworkGroup(g, 1, ip.c_str()) + Screen(g, g, g);
  }
  Driver driver;
  if (!LoadDriver(ini, &driver)) return 1;
  if (!WaitForPort(kRequestPort, 5000)) {
    Note("capacity: the request port never listened");
    return 1;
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
    Note("capacity: the bare server could not listen");
    return 1;
  }
  auto bare_call = [](int) {
    // The exported function's mapping: a reply other than "0" is 402004.
    return BareExchange(kBareThreadPort) < 0 ? -1 : DD_RESULT_FAILED;
  };
  // Paced first (every connection is taken in turn; this is the load held at once), then the
  // same load as one burst against both servers' listen backlog of 256.
  const CapacityFigures real = RunCapacity(show, kRequestPort, true);
  SleepMs(300);
  const CapacityFigures base = RunCapacity(bare_call, kBareThreadPort, true);
  SleepMs(300);
  const CapacityFigures real_burst = RunCapacity(show, kRequestPort, false);
  SleepMs(300);
  const CapacityFigures base_burst = RunCapacity(bare_call, kBareThreadPort, false);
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
    Note("capacity: the bare server could not listen again");
    return 1;
  }
  const CapacityFigures wide_burst = RunCapacity(bare_call, kBareThreadPort, false);
  StopBareServer(&wide);

  const bool all = real.answered == kWaitingCallers && real.failed == kWaitingCallers;
  Row("Capacity: 800 waiting callers answered (started over 0.8 s)", Answers(real), Answers(base),
      "—", Goal(all, "every caller, 402004 after ~5 s"));
  Row("Capacity: 1000 idle connections on the request port (opened over 1 s)", IdleFate(real),
      IdleFate(base), "—", "—");
  const long real_threads = real.peak_server_threads - real.before_server_threads;
  const long base_threads = base.peak_server_threads - base.before_server_threads;
  Row("Capacity: server threads at the peak",
      std::to_string(real_threads) + " more than idle (" +
          std::to_string(real.before_server_threads) + " idle)",
      std::to_string(base_threads) + " more",
      Ratio(static_cast<double>(real_threads), static_cast<double>(base_threads)), "—");
  const long real_rss = real.peak.rss_kib - real.before.rss_kib;
  const long base_rss = base.peak.rss_kib - base.before.rss_kib;
  Row("Capacity: resident memory growth at the peak",
      Mib(real_rss) + " (peak " + Mib(real.peak.rss_kib) + ")",
      Mib(base_rss) + " (peak " + Mib(base.peak.rss_kib) + ")",
      Ratio(static_cast<double>(real_rss), static_cast<double>(base_rss)), "—");
  const long real_vm = real.peak_usable_kib - (real.before.vm_kib - real.before.reserved_kib);
  const long base_vm = base.peak_usable_kib - (base.before.vm_kib - base.before.reserved_kib);
  Row("Capacity: usable address space growth at the peak (64-bit; VmSize " + Mib(real.peak.vm_kib) +
          " with reserves)",
      Mib(real_vm), Mib(base_vm), Ratio(static_cast<double>(real_vm), static_cast<double>(base_vm)),
      "—");
  const bool all_burst =
      real_burst.answered == kWaitingCallers && real_burst.failed == kWaitingCallers;
  Row("Capacity, all at once: 800 waiting callers answered", Answers(real_burst),
      Answers(base_burst) + " (backlog 4096: " + Answers(wide_burst) + ")", "—",
      Goal(all_burst, "every caller, 402004 after ~5 s"));
  Row("Capacity, all at once: 1000 idle connections", IdleFate(real_burst),
      IdleFate(base_burst) + " (backlog 4096: " + IdleFate(wide_burst) + ")", "—", "—");
  for (const CapacityFigures* f : {&real, &real_burst}) {
    const char* how = f == &real ? "paced" : "all at once";
    if (f->other || f->idle_bytes || f->idle_refused || f->idle_closed != f->idle_connected ||
        f->idle_connected != kIdleConnections)
      Note(std::string("capacity, ") + how +
           ": callers answered otherwise than 402004: " + std::to_string(f->other) +
           (f->other ? " (" + f->other_codes + ")" : "") + "; idle connections made " +
           std::to_string(f->idle_connected) + " of " + std::to_string(kIdleConnections) +
           ", failed " + std::to_string(f->idle_refused) + ", closed by the driver " +
           std::to_string(f->idle_closed) + ", given bytes " + std::to_string(f->idle_bytes));
  }
  RemoveFolder(driver);
  return 0;
}

// ---------------------------------------------------------------------------------------------
// 4. Idle cost: four serial links on four pseudo-terminals, nothing arriving, for 10 s. Beside
// them, four bare loops that poll a pseudo-terminal the way the links must (one non-blocking
// read, 10 ms sleep).

struct BareIdleLoop {
  Pty pty;
  std::atomic<bool> stop{false};
  std::atomic<bool> ready{false};
  clockid_t clock{};
  long tid = 0;
  std::thread thread;
};

// Context switches (voluntary and not) of every thread of this process, by thread id: each
// time a thread sleeps and runs again counts one, so their sum over a window is its wake-ups.
std::vector<std::pair<long, long>> ContextSwitches() {
  std::vector<std::pair<long, long>> out;
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return out;
  while (dirent* e = readdir(tasks)) {
    if (e->d_name[0] == '.') continue;
    const std::string path = std::string("/proc/self/task/") + e->d_name + "/status";
    FILE* f = std::fopen(path.c_str(), "r");
    if (f == nullptr) continue;
    long total = 0;
    char line[256];
    long n = 0;
    while (std::fgets(line, sizeof line, f)) {
      if (std::sscanf(line, "voluntary_ctxt_switches: %ld", &n) == 1 ||
          std::sscanf(line, "nonvoluntary_ctxt_switches: %ld", &n) == 1)
        total += n;
    }
    std::fclose(f);
    out.emplace_back(std::atol(e->d_name), total);
  }
  closedir(tasks);
  return out;
}

// Wake-ups of the threads not in `mine` between two readings (a thread that started in the
// window counts from 0; one that ended in it is lost, which an idle driver does not do).
long WakeupsBetween(const std::vector<std::pair<long, long>>& before,
                    const std::vector<std::pair<long, long>>& after,
                    const std::vector<long>& mine) {
  long sum = 0;
  for (const auto& [tid, count] : after) {
    if (std::find(mine.begin(), mine.end(), tid) != mine.end()) continue;
    long start = 0;
    for (const auto& [t, c] : before)
      if (t == tid) start = c;
    sum += count - start;
  }
  return sum;
}

double ClockSeconds(clockid_t c) {
  timespec t{};
  clock_gettime(c, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

int IdleCost() {
  constexpr int kLinks = 4;
  constexpr unsigned kWindowMs = 10000;
  Pty lines[kLinks];
  std::string ini = "[Log]\nLogLevel=0\n";
  for (int i = 0; i < kLinks; ++i) {
    if (!OpenPty(&lines[i])) {
      Note("idle cost: no pseudo-terminal on this machine");
      return 1;
    }
    const std::string name = "DEVICEDRIVER_COM" + std::to_string(i + 1);
    setenv(name.c_str(), lines[i].slave.c_str(), 1);
    ini += SerialGroup(i + 1, i + 1, 0);
  }
  Driver driver;
  if (!LoadDriver(ini, &driver)) return 1;
  // Every link proves itself alive by opening its controller.
  int alive = 0;
  for (int i = 0; i < kLinks; ++i) {
    for (int tries = 0; tries < 30; ++tries) {
      if (CommandOf(SerialPoll(lines[i].master, nullptr)) == kCmdOpenReply) {
        ++alive;
        break;
      }
      SleepMs(100);
    }
  }
  if (alive != kLinks) Note("idle cost: only " + std::to_string(alive) + " of 4 links answered");

  BareIdleLoop loops[kLinks];
  for (auto& l : loops) {
    if (!OpenPty(&l.pty)) return 1;
    l.thread = std::thread([&l] {
      pthread_getcpuclockid(pthread_self(), &l.clock);
      l.tid = static_cast<long>(gettid());
      int fd = open(l.pty.slave.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
      l.ready = true;
      uint8_t b;
      while (!l.stop.load()) {
        if (fd < 0 || read(fd, &b, 1) <= 0) SleepMs(10);
      }
      if (fd >= 0) close(fd);
    });
  }
  for (auto& l : loops)
    while (!l.ready.load()) SleepMs(1);
  SleepMs(500);  // the open replies' workers finish their 100 ms pause

  double loop_start[kLinks];
  for (int i = 0; i < kLinks; ++i) loop_start[i] = ClockSeconds(loops[i].clock);
  std::vector<long> mine = {static_cast<long>(gettid())};
  for (auto& l : loops) mine.push_back(l.tid);
  const auto switches_start = ContextSwitches();
  const double process_start = ProcessCpuSeconds();
  const double main_start = ThreadCpuSeconds();
  const int64_t wall_start = NowNs();
  SleepMs(kWindowMs);
  const double wall = static_cast<double>(NowNs() - wall_start) / 1e9;
  const auto switches_end = ContextSwitches();
  long loop_wakeups = 0;
  for (const auto& [tid, count] : switches_end) {
    if (tid == mine[0] || std::find(mine.begin(), mine.end(), tid) == mine.end()) continue;
    for (const auto& [t, c] : switches_start)
      if (t == tid) loop_wakeups += count - c;
  }
  const long driver_wakeups = WakeupsBetween(switches_start, switches_end, mine);
  const double main_used = ThreadCpuSeconds() - main_start;
  double loops_used = 0;
  for (int i = 0; i < kLinks; ++i) loops_used += ClockSeconds(loops[i].clock) - loop_start[i];
  const double process_used = ProcessCpuSeconds() - process_start;
  for (auto& l : loops) {
    l.stop = true;
    l.thread.join();
  }
  double driver_used = process_used - main_used - loops_used;
  if (driver_used < 0) driver_used = 0;
  const double per_link = driver_used / kLinks / wall * 100.0;
  const double bare_per_link = loops_used / kLinks / wall * 100.0;
  Row("Idle cost: CPU per idle serial link (4 links, " + Fixed(wall, 1) + " s)",
      Fixed(per_link, 3) + "% of a core", "bare 10 ms poll loop " + Fixed(bare_per_link, 3) + "%",
      Ratio(per_link, bare_per_link), Goal(per_link < 0.05, "< 0.05% per link"));
  const double per_link_wakeups = static_cast<double>(driver_wakeups) / kLinks / wall;
  const double bare_wakeups = static_cast<double>(loop_wakeups) / kLinks / wall;
  Row("Idle cost: wake-ups per second per idle serial link", Fixed(per_link_wakeups, 1),
      "bare 10 ms poll loop " + Fixed(bare_wakeups, 1), Ratio(per_link_wakeups, bare_wakeups), "—");
  RemoveFolder(driver);
  return 0;
}

// ---------------------------------------------------------------------------------------------
// 5. Delivery: one group's controller polls as fast as its link allows while callers keep the
// queue filled; packets counted over a bounded time. Over TCP (group 1) and over a
// pseudo-terminal (group 2). The baselines answer every poll with a packet of the same size,
// first while the same eight callers make the same calls to a bare request server (so that
// both sides share the machine with the same callers), then with nobody calling.

struct DeliveryFigures {
  long packets = 0;
  long empty = 0;
  double seconds = 0;
  double rate() const { return seconds > 0 ? packets / seconds : 0; }
};

// Polls for `duration_ms` (at most `max_polls` times) with `poll`, which returns the answer.
DeliveryFigures Deliver(const std::function<std::vector<uint8_t>()>& poll, unsigned duration_ms,
                        long max_polls, std::atomic<long>* delivered) {
  DeliveryFigures f;
  const int64_t start = NowNs();
  const int64_t deadline = start + static_cast<int64_t>(duration_ms) * 1000000;
  for (long i = 0; i < max_polls && NowNs() < deadline; ++i) {
    if (CommandOf(poll()) == kCmdTwpNumber) {
      ++f.packets;
      if (delivered) delivered->fetch_add(1);
    } else {
      ++f.empty;
    }
  }
  f.seconds = static_cast<double>(NowNs() - start) / 1e9;
  return f;
}

// Eight callers that keep at most 150 packets waiting (below the queue's 200, so none is
// dropped) for whichever group is fed: the driver's group 1 or 2, or the bare request server.
struct Feeders {
  static constexpr int kCount = 8;
  static constexpr long kWaiting = 150;
  Driver* driver = nullptr;
  std::atomic<int> fed{0};  // 1, 2: the driver's group; kFeedBare; 0: nobody
  std::atomic<long> queued{0}, delivered{0};
  std::atomic<bool> stop{false};
  std::atomic<int> failed_calls{0};
  std::vector<std::thread> threads;
  static constexpr int kFeedBare = 9;

  void Start() {
    for (int k = 0; k < kCount; ++k) {
      threads.emplace_back([this] {
        while (!stop.load()) {
          const int group = fed.load();
          if (group == 0 || queued.load() - delivered.load() >= kWaiting) {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            continue;
          }
          queued.fetch_add(1);
          const int r = group == kFeedBare
                            ? (BareExchange(kBareThreadPort) < 0 ? -1 : 0)
                            : driver->ShowCallInfo(group, "A001", group == 1 ? "3" : "4", "1", 0);
          if (r != 0) {
            queued.fetch_sub(1);
            failed_calls.fetch_add(1);
          }
        }
      });
    }
  }
  // Feeds `group` from now on, with the counts started afresh; waits (bounded) until the
  // queue holds what the callers keep waiting.
  void Feed(int group) {
    fed = 0;
    SleepMs(5);  // calls under way finish
    queued = 0;
    delivered = 0;
    fed = group;
    for (int i = 0; i < 400 && queued.load() < kWaiting; ++i) SleepMs(5);
  }
  void Stop() {
    stop = true;
    for (auto& t : threads) t.join();
  }
};

int Delivery() {
  Pty line;
  Driver driver;
  if (!LoadTwoLinkDriver("delivery", &line, &driver)) return 1;

  BareServer bare_tcp;  // the bare controller server
  bare_tcp.port = kBareControllerPort;
  bare_tcp.reply = kNumberPacket;
  bare_tcp.thread_per_connection = true;
  bare_tcp.pause_ms = 100;  // as the driver pauses after a send
  BareServer bare_requests;  // what the callers call while a baseline runs
  bare_requests.port = kBareThreadPort;
  bare_requests.reply.assign(kReplyOk, kReplyOk + kReplyBytes);
  bare_requests.request_bytes = kShowRequestBytes;
  bare_requests.thread_per_connection = true;
  PtyResponder bare_pty;  // a bare blocking reader on a pseudo-terminal
  if (!StartBareServer(&bare_tcp) || !StartBareServer(&bare_requests) ||
      !OpenPty(&bare_pty.pty)) {
    Note("delivery: the baselines could not start");
    return 1;
  }
  bare_pty.thread = std::thread(RunResponder, &bare_pty);

  Feeders feeders;
  feeders.driver = &driver;
  feeders.Start();
  auto tcp = [](uint16_t port, bool wait_for_close) {
    return [port, wait_for_close] { return TcpPoll(port, nullptr, wait_for_close); };
  };
  auto serial = [](int master) { return [master] { return SerialPoll(master, nullptr); }; };
  std::atomic<long>* counted = &feeders.delivered;

  struct Measure {
    const char* what;
    DeliveryFigures driver, loaded, alone;
  } measures[] = {{"TCP, controller reads up to FF FF", {}, {}, {}},
                  {"pseudo-terminal", {}, {}, {}},
                  {"TCP, controller waits for the close", {}, {}, {}}};
  feeders.Feed(1);
  measures[0].driver = Deliver(tcp(kControllerPort, false), 2500, 20000, counted);
  feeders.Feed(2);
  measures[1].driver = Deliver(serial(line.master), 2500, 20000, counted);
  feeders.Feed(Feeders::kFeedBare);
  measures[0].loaded = Deliver(tcp(kBareControllerPort, false), 2500, 20000, counted);
  measures[1].loaded = Deliver(serial(bare_pty.pty.master), 2500, 20000, counted);
  feeders.Feed(0);
  measures[0].alone = Deliver(tcp(kBareControllerPort, false), 2500, 20000, nullptr);
  measures[1].alone = Deliver(serial(bare_pty.pty.master), 2500, 20000, nullptr);
  feeders.Feed(1);
  measures[2].driver = Deliver(tcp(kControllerPort, true), 2000, 100, counted);
  feeders.Feed(0);
  measures[2].loaded = Deliver(tcp(kBareControllerPort, true), 2000, 100, nullptr);
  feeders.Stop();
  bare_pty.stop = true;
  bare_pty.thread.join();
  StopBareServer(&bare_tcp);
  StopBareServer(&bare_requests);

  long empty = 0;
  for (int k = 0; k < 2; ++k) {
    const Measure& m = measures[k];
    empty += m.driver.empty;
    Row(std::string("Delivery to one group, ") + m.what + " (" + std::to_string(m.driver.packets) +
            " packets)",
        Fixed(m.driver.rate(), 0) + " packets/s",
        "bare, same callers " + Fixed(m.loaded.rate(), 0) + " packets/s; bare alone " +
            Fixed(m.alone.rate(), 0) + " packets/s",
        Ratio(m.driver.rate(), m.loaded.rate()) + " (" +
            Ratio(m.driver.rate(), m.alone.rate()) + ")",
        Goal(m.driver.rate() >= m.loaded.rate(), "≥ bare, same callers"));
  }
  const Measure& slow = measures[2];
  empty += slow.driver.empty;
  Row(std::string("Delivery to one group, ") + slow.what + " (" +
          std::to_string(slow.driver.packets) + " packets)",
      Fixed(slow.driver.rate(), 1) + " packets/s",
      "bare, 100 ms pause " + Fixed(slow.loaded.rate(), 1) + " packets/s",
      Ratio(slow.driver.rate(), slow.loaded.rate()),
      Goal(std::lround(slow.driver.rate() * 10) >= std::lround(slow.loaded.rate() * 10),
           "≥ bare (at 0.1 packets/s)"));
  if (empty || feeders.failed_calls.load())
    Note("delivery: polls answered without a packet: " + std::to_string(empty) +
         "; failed calls " + std::to_string(feeders.failed_calls.load()));
  RemoveFolder(driver);
  return 0;
}

// ---------------------------------------------------------------------------------------------
// For a profiler: only the driver's round trip, `callers` threads making `calls` calls in all,
// with the median and p99 on stderr. Not part of the table.
int ProfileRoundTrip(int callers, int calls) {
  Driver driver;
  if (!LoadDriver("[Log]\nLogLevel=0\n" + NetworkGroup(1, 0) + Screen(1, 1, 3), &driver)) return 1;
  auto show = [&] { return driver.ShowCallInfo(1, "A001", "3", "1", 0); };
  std::atomic<int> failures{0};
  RunCallers(1, 200, show, &failures);
  const Stats s = Summarise(RunCallers(callers, calls, show, &failures));
  std::fprintf(stderr, "driver round trip, %d callers, %zu calls: median %s, p99 %s, failed %d\n",
               callers, s.count, Us(s.median_us).c_str(), Us(s.p99_us).c_str(), failures.load());
  RemoveFolder(driver);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string which = argc > 1 ? argv[1] : "";
  int r = 64;
  if (which == "roundtrip") {
    r = RoundTrip();
  } else if (which == "poll") {
    r = PollToWire();
  } else if (which == "capacity") {
    r = Capacity();
  } else if (which == "idle") {
    r = IdleCost();
  } else if (which == "delivery") {
    r = Delivery();
  } else if (which == "profile-roundtrip") {
    const int callers = argc > 2 ? std::atoi(argv[2]) : 1;
    const int calls = argc > 3 ? std::atoi(argv[3]) : 5000;
    r = ProfileRoundTrip(callers < 1 ? 1 : callers, calls < 1 ? 1 : calls);
  } else {
    std::fprintf(stderr,
                 "usage: dd_bench roundtrip|poll|capacity|idle|delivery|profile-roundtrip "
                 "[callers] [calls]\n");
  }
  std::fflush(stdout);
  std::fflush(stderr);
  // The driver's threads never stop; leave without running destructors under them.
  _exit(r);
}
