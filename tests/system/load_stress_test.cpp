// Load on the real library: 200 callers at once on four groups while simulated controllers
// poll over TCP port 9002 (one group per loopback source address) and acknowledge where their
// group does. Every call must get an answer, every packet must reach its controller exactly
// once, and the driver must come back to its idle thread count afterwards.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "controller_sim.h"
#include "driver_host.h"
#include "fault_support.h"
#include "platform/platform.h"
#include "test_support.h"

using namespace system_support;
using namespace fault_support;
using testing_support::HexOf;
using testing_support::TempDir;

namespace {

constexpr int kGroups = 4;
constexpr int kCallers = 200;
constexpr int kPollersPerGroup = 2;
// Groups 1 and 3 acknowledge (their callers wait for the screen), 2 and 4 do not.
constexpr std::array<int, kGroups> kAck = {1, 0, 1, 0};
const std::array<const char*, kGroups> kGroupIp = {"127.0.0.1", "127.0.0.2", "127.0.0.3",
                                                   "127.0.0.4"};

// Group g has TWP screen g (bus address 0xE0 + g) for window 10 + g.
std::string LoadConfig() {
  std::string ini = "[Log]\r\nLogLevel=0\r\n";
  for (int g = 1; g <= kGroups; ++g) {
    ini += "[Wireless" + std::to_string(g) + "]\r\nEnabled=1\r\nConnectType=2\r\nIP=" +
           kGroupIp[g - 1] + "\r\nHasWirelessACK=" + std::to_string(kAck[g - 1]) + "\r\n";
    ini += "[Twp" + std::to_string(g) + "]\r\nEnabled=1\r\nGroupNo=" + std::to_string(g) +
           "\r\nNoInGroup=" + std::to_string(g) + "\r\nShowWindows=" + std::to_string(10 + g) +
           "\r\n";
  }
  return ini;
}

int GroupOf(int caller) { return caller % kGroups + 1; }
char LetterOf(int group) { return static_cast<char>('A' + group - 1); }

// What the controllers received: per group, how often each ticket number arrived.
struct Deliveries {
  std::mutex lock;
  std::array<std::map<int, int>, kGroups> seen;
  std::array<int, kGroups> opened{};
  int unexpected = 0;
  std::string first_unexpected;

  void Take(int group, const std::vector<uint8_t>& answer, bool* got_packet) {
    *got_packet = false;
    for (const std::vector<uint8_t>& f : SplitFrames(answer)) {
      std::lock_guard<std::mutex> guard(lock);
      const uint8_t bus = static_cast<uint8_t>(0xE0 + group);
      if (f.size() == 15 && f[4] == 0x15) {
        ++opened[group - 1];
      } else if (f.size() == 15 && f[0] == bus && f[4] == 0x07 && f[7] == 10 + group &&
                 f[9] == static_cast<uint8_t>(LetterOf(group))) {
        ++seen[group - 1][(f[10] << 8) | f[11]];
        *got_packet = true;
      } else {
        if (unexpected++ == 0) first_unexpected = HexOf(f);
      }
    }
  }
};

// One simulated controller of a group: polls, and where the group acknowledges, answers each
// packet with the screen's acknowledgement (whose answer may carry the next packet).
void ControllerLoop(int group, Deliveries* deliveries, const std::atomic<bool>* stop) {
  const char* ip = kGroupIp[group - 1];
  const std::vector<uint8_t> poll = ControllerFrame(0x21, 0x80, 0x01);
  const std::vector<uint8_t> ack = ControllerFrame(0x21, static_cast<uint8_t>(0xE0 + group), 0x61);
  while (!stop->load()) {
    bool got = false;
    deliveries->Take(group, TcpExchangeFrom(ip, poll, 1500), &got);
    // A bounded chain of acknowledgements, each of which may release the next packet.
    for (int chain = 0; got && kAck[group - 1] == 1 && chain < 100 && !stop->load(); ++chain)
      deliveries->Take(group, TcpExchangeFrom(ip, ack, 1500), &got);
    if (!got) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// One burst: `count` callers numbered from `first` start together while the controllers
// poll; returns when every call has ended and the packets of the groups nobody waits on have
// been collected (bounded), with the controllers stopped. The results are indexed by caller.
std::vector<int> RunBurst(DriverApi& api, Deliveries& deliveries, int first, int count,
                          std::chrono::milliseconds* calls_took) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> controllers;
  for (int g = 1; g <= kGroups; ++g)
    for (int k = 0; k < kPollersPerGroup; ++k)
      controllers.emplace_back(ControllerLoop, g, &deliveries, &stop);

  std::atomic<bool> go{false};
  std::vector<int> results(static_cast<size_t>(first + count), 12345);
  std::vector<std::thread> callers;
  callers.reserve(static_cast<size_t>(count));
  for (int i = first; i < first + count; ++i) {
    callers.emplace_back([&, i] {
      while (!go.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      const int g = GroupOf(i);
      const std::string ticket = std::string(1, LetterOf(g)) + std::to_string(i);
      const std::string window = std::to_string(10 + g);
      results[i] = api.ShowCallInfo(g, ticket.c_str(), window.c_str(), "1", 0);
    });
  }
  auto started = std::chrono::steady_clock::now();
  go.store(true);
  // Every call ends on its own: at most a 5 s wait for the screen, then the 6 s reply wait.
  for (std::thread& t : callers) t.join();
  *calls_took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - started);

  // Let the controllers collect what is still queued for the groups nobody waits on.
  auto all_delivered = [&] {
    std::lock_guard<std::mutex> guard(deliveries.lock);
    for (int i = first; i < first + count; ++i) {
      const int g = GroupOf(i);
      if (kAck[g - 1] == 0 && results[i] == 0 && deliveries.seen[g - 1].count(i) == 0)
        return false;
    }
    return true;
  };
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (!all_delivered() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  stop.store(true);
  for (std::thread& t : controllers) t.join();
  return results;
}

}  // namespace

TEST(LoadStress, TwoHundredCallersOnFourGroupsAreAllAnswered) {
  plat::SocketStartup();
  TempDir dir;
  testing_support::WriteFileBytes(dir.file("DeviceDriverConf.ini"), LoadConfig());
  DriverApi api;
  ASSERT_TRUE(LoadDriver(dir.path(), &api));
  ASSERT_TRUE(WaitForLog(dir.path(), "PDJ", "[ServiceWirelessSocket]网络无线服务启动...", 5000));

  // Each group's controller is opened before the load, from its own address.
  Deliveries deliveries;
  for (int g = 1; g <= kGroups; ++g) {
    std::vector<uint8_t> open = ControllerFrame(0x21, 0x80, 0x01);
    ASSERT_TRUE(PollFromUntil(kGroupIp[g - 1], open, 5000, [&](const std::vector<uint8_t>& a) {
      return a.size() == 15 && a[4] == 0x15;
    })) << "group " << g << " was not opened (is " << kGroupIp[g - 1] << " usable?)";
  }
  // A small burst first: what the system makes once, when a lock is first contended (a
  // Windows mutex's event) or a thread first started, is then part of the idle level, and
  // only what grows with the number of calls counts as left behind.
  constexpr int kWarmUpFirst = 1000;
  constexpr int kWarmUpCallers = 40;
  std::chrono::milliseconds calls_took{};
  std::vector<int> warm = RunBurst(api, deliveries, kWarmUpFirst, kWarmUpCallers, &calls_took);
  for (int i = kWarmUpFirst; i < kWarmUpFirst + kWarmUpCallers; ++i)
    EXPECT_TRUE(warm[i] == 0 || warm[i] == 402004) << "warm-up caller " << i << " got " << warm[i];
  Resources idle = QuietCounts();
  const uint64_t idle_memory = ResidentBytes();

  std::vector<int> results = RunBurst(api, deliveries, 0, kCallers, &calls_took);

  int answered_ok = 0, answered_failed = 0;
  std::string lost;  // callers that got no answer at all, with their codes
  int lost_count = 0;
  for (int i = 0; i < kCallers; ++i) {
    const int g = GroupOf(i);
    // 0, or 402004 when the screen's acknowledgement did not come in time; anything else
    // (-2 to -5) means the call got no answer.
    if (results[i] != 0 && results[i] != 402004) {
      ++lost_count;
      lost += " " + std::to_string(i) + ":" + std::to_string(results[i]);
      continue;
    }
    if (kAck[g - 1] == 0) {
      EXPECT_EQ(results[i], 0) << "caller " << i << " (group " << g << ") was refused";
    }
    (results[i] == 0 ? answered_ok : answered_failed)++;
    std::lock_guard<std::mutex> guard(deliveries.lock);
    const auto& seen = deliveries.seen[g - 1];
    auto it = seen.find(i);
    if (results[i] == 0) {
      EXPECT_TRUE(it != seen.end()) << "caller " << i << " succeeded but its packet never arrived";
    }
    if (it != seen.end()) {
      EXPECT_EQ(it->second, 1) << "caller " << i << "'s packet was sent twice";
    }
  }
  // -4 is the caller's 6 s reply wait running out. Seen here when the burst overflows the
  // request port's accept queue: the kernel drops the handshakes it cannot queue and retries
  // them with back-off, past the caller's wait.
  EXPECT_EQ(lost_count, 0) << lost_count << " of " << kCallers
                           << " calls got no reply (caller:code):" << lost;
  {
    std::lock_guard<std::mutex> guard(deliveries.lock);
    EXPECT_EQ(deliveries.unexpected, 0) << "first unexpected frame: " << deliveries.first_unexpected;
    for (int g = 1; g <= kGroups; ++g) {
      EXPECT_EQ(deliveries.opened[g - 1], 0) << "group " << g << " was opened again";
      for (const auto& [number, times] : deliveries.seen[g - 1])
        EXPECT_EQ(GroupOf(number), g) << "ticket " << number << " reached group " << g;
    }
  }
  // Timed-out acknowledgements are allowed under load, but most calls must go through.
  EXPECT_GE(answered_ok, kCallers / 2) << answered_failed << " calls failed; the calls took "
                                       << calls_took.count() << " ms";

  // Threads exactly; handles with a slack of two: a lock first contended in this burst gets
  // its event only then (Windows mutexes make it lazily, seen under Wine), while anything
  // left behind per call would show as tens.
  constexpr int kLazyHandles = 2;
  bool settled = false;
  Resources now = WaitForSettle(idle, 15000, &settled, 0, kLazyHandles);
  EXPECT_TRUE(settled) << "after the load: idle " << Describe(idle) << ", now " << Describe(now);

  // Memory comes back to the idle level: what a call holds is freed with it. The allocator
  // and the thread library keep some of what they were given for reuse (per-thread arenas,
  // cached stacks), hence the slack; memory left behind per call would show as far more.
  constexpr uint64_t kMemorySlack = 24u << 20;
  const uint64_t after_memory = ResidentBytes();
  std::printf("resident memory: idle %.1f MiB, after the load %.1f MiB\n",
              static_cast<double>(idle_memory) / (1 << 20),
              static_cast<double>(after_memory) / (1 << 20));
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The sanitizers keep freed memory on purpose (quarantine, shadow and thread histories).
  const bool measurable = false;
#else
  const bool measurable = idle_memory > 0 && after_memory > 0;
#endif
  if (measurable) {
    EXPECT_LE(after_memory, idle_memory + kMemorySlack)
        << "idle " << idle_memory << " bytes, after the load " << after_memory;
  }
}
