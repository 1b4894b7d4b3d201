// Idle cost: four serial links on four pseudo-terminals, nothing arriving, for 10 s. Beside
// them, four bare loops that poll a pseudo-terminal the way the links must (one non-blocking
// read, 10 ms sleep).
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "measures.h"
#include "wireless/frame.h"

namespace bench {

using namespace dd;  // the driver's own names, as its code uses them

namespace {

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

}  // namespace

Figures IdleCost() {
  Figures out;
  constexpr int kLinks = 4;
  constexpr unsigned kWindowMs = 10000;
  Pty lines[kLinks];
  std::string ini = "[Log]\nLogLevel=0\n";
  for (int i = 0; i < kLinks; ++i) {
    if (!OpenPty(&lines[i])) {
      return out.Fail("idle cost: no pseudo-terminal on this machine");
    }
    NameSerialDevice(i + 1, lines[i].slave_path);
    ini += SerialGroup(i + 1, i + 1, 0);
  }
  Driver driver;
  if (!LoadDriver(ini, &driver)) return out.Fail();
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
  if (alive != kLinks)
    out.Note("idle cost: only " + std::to_string(alive) + " of 4 links answered");

  BareIdleLoop loops[kLinks];
  for (auto& l : loops) {
    if (!OpenPty(&l.pty)) return out.Fail();
    l.thread = std::thread([&l] {
      pthread_getcpuclockid(pthread_self(), &l.clock);
      l.tid = static_cast<long>(gettid());
      int fd = open(l.pty.slave_path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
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
  out.Row("Idle cost: CPU per idle serial link (4 links, " + Fixed(wall, 1) + " s)",
          Fixed(per_link, 3) + "% of a core",
          "bare 10 ms poll loop " + Fixed(bare_per_link, 3) + "%", Ratio(per_link, bare_per_link),
          Goal(per_link < 0.05, "< 0.05% per link"));
  const double per_link_wakeups = static_cast<double>(driver_wakeups) / kLinks / wall;
  const double bare_wakeups = static_cast<double>(loop_wakeups) / kLinks / wall;
  out.Row("Idle cost: wake-ups per second per idle serial link", Fixed(per_link_wakeups, 1),
          "bare 10 ms poll loop " + Fixed(bare_wakeups, 1), Ratio(per_link_wakeups, bare_wakeups),
          "—");
  RemoveFolder(driver);
  return out;
}

}  // namespace bench
