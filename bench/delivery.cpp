// Delivery: one group's controller polls as fast as its link allows while callers keep the
// queue filled; packets counted over a bounded time. Over TCP (group 1) and over a
// pseudo-terminal (group 2). The baselines answer every poll with a packet of the same size,
// first while the same eight callers make the same calls to a bare request server (so that
// both sides share the machine with the same callers), then with nobody calling.
#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "measures.h"
#include "wireless/frame.h"

namespace bench {

using namespace dd;  // the driver's own names, as its code uses them

namespace {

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

}  // namespace

Figures Delivery() {
  Figures out;
  Pty line;
  Driver driver;
  if (!LoadTwoLinkDriver("delivery", &line, &driver, &out)) return out.Fail();

  BareServer bare_tcp;  // the bare controller server
  bare_tcp.port = kBareControllerPort;
  bare_tcp.reply = kNumberPacket;
  bare_tcp.thread_per_connection = true;
  bare_tcp.pause_ms = 100;   // as the driver pauses after a send
  BareServer bare_requests;  // what the callers call while a baseline runs
  bare_requests.port = kBareThreadPort;
  bare_requests.reply.assign(kReplyOk, kReplyOk + kReplyBytes);
  bare_requests.request_bytes = kShowRequestBytes;
  bare_requests.thread_per_connection = true;
  PtyResponder bare_pty;  // a bare blocking reader on a pseudo-terminal
  if (!StartBareServer(&bare_tcp) || !StartBareServer(&bare_requests) || !OpenPty(&bare_pty.pty)) {
    return out.Fail("delivery: the baselines could not start");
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
    out.Row(std::string("Delivery to one group, ") + m.what + " (" +
                std::to_string(m.driver.packets) + " packets)",
            Fixed(m.driver.rate(), 0) + " packets/s",
            "bare, same callers " + Fixed(m.loaded.rate(), 0) + " packets/s; bare alone " +
                Fixed(m.alone.rate(), 0) + " packets/s",
            Ratio(m.driver.rate(), m.loaded.rate()) + " (" +
                Ratio(m.driver.rate(), m.alone.rate()) + ")",
            Goal(m.driver.rate() >= m.loaded.rate(), "≥ bare, same callers"));
  }
  const Measure& slow = measures[2];
  empty += slow.driver.empty;
  out.Row(std::string("Delivery to one group, ") + slow.what + " (" +
              std::to_string(slow.driver.packets) + " packets)",
          Fixed(slow.driver.rate(), 1) + " packets/s",
          "bare, 100 ms pause " + Fixed(slow.loaded.rate(), 1) + " packets/s",
          Ratio(slow.driver.rate(), slow.loaded.rate()),
          Goal(std::lround(slow.driver.rate() * 10) >= std::lround(slow.loaded.rate() * 10),
               "≥ bare (at 0.1 packets/s)"));
  if (empty || feeders.failed_calls.load())
    out.Note("delivery: polls answered without a packet: " + std::to_string(empty) +
             "; failed calls " + std::to_string(feeders.failed_calls.load()));
  RemoveFolder(driver);
  return out;
}

}  // namespace bench
