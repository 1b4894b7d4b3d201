// A serial line that stops taking bytes while its controller keeps polling (a USB adapter whose
// far end hangs): the line's own group queues its calls at once, a network group keeps
// answering as before, also beside a call shown by both groups, the driver's threads stay few,
// and the packets queued meanwhile go out in order once the line drains.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "controller_sim.h"
#include "driver_host.h"
#include "platform/platform.h"
#include "serial_peer.h"
#include "test_support.h"
#include "timed_line.h"

using namespace system_support;
using testing_support::HexOf;
using testing_support::TempDir;
using testing_support::LineTiming;
using testing_support::NameOf;
using testing_support::TimedLine;

namespace {

const std::string kOpenReply80 = "80 21 01 01 15 00 05 01 61 00 00 00 D1 FF FF";
const std::string kOpenReply81 = "81 21 01 01 15 00 05 01 61 00 00 00 D0 FF FF";
// TWP screen 1 (bus address 0xE1): A001 for window 9, A002 for window 3, A003 for window 9.
const std::string kA001 = "E1 21 01 01 07 00 05 09 01 41 00 01 8A FF FF";
const std::string kA002 = "E1 21 01 01 07 00 05 03 01 41 00 02 83 FF FF";
const std::string kA003 = "E1 21 01 01 07 00 05 09 01 41 00 03 88 FF FF";

const char kSerialStarted[] = "[ServiceWirelessCom]第[1]组无线服务启动";

// Group 1 on the serial line without acknowledgements, group 2 a network controller with them;
// window 3 is shown on a screen of each, window 9 on none (a call for it reaches the addressed
// screen alone).
std::string Config(int port) {
  return "[Log]\r\nLogLevel=1\r\n"
         "[Wireless1]\r\nEnabled=1\r\nConnectType=1\r\nComPort=" + std::to_string(port) +
         "\r\nHasWirelessACK=0\r\nReconnectSeconds=1\r\n"
         "[Wireless2]\r\nEnabled=1\r\nConnectType=2\r\nIP=127.0.0.1\r\nHasWirelessACK=1\r\n"
         "[Twp1]\r\nEnabled=1\r\nGroupNo=1\r\nNoInGroup=1\r\nShowWindows=3\r\n"
         "[Twp2]\r\nEnabled=1\r\nGroupNo=2\r\nNoInGroup=2\r\nShowWindows=3\r\n";
}

// Runs until stopped: polls as the network controller and acknowledges every packet for
// screen 0xE2, as a healthy group does.
class NetworkController {
 public:
  NetworkController()
      : thread_([this] {
          const std::vector<uint8_t> poll = ControllerFrame(0x21, 0x81, 0x01);
          for (int i = 0; i < 3000 && !stop_; ++i) {
            std::vector<uint8_t> got = TcpExchange(poll, 1000);
            if (got.empty()) plat::SleepMs(10);
            // The answer to an acknowledgement is the group's next packet, if any.
            for (int k = 0; k < 20 && !got.empty() && got[0] == 0xE2; ++k)
              got = TcpExchange(ControllerFrame(0x21, 0xE2, 0x61), 1000);
          }
        }) {}
  ~NetworkController() {
    stop_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The controller on the stalled line: a poll every few milliseconds, for as long as it runs.
class FastPoller {
 public:
  explicit FastPoller(SerialPeer& line)
      : thread_([this, &line] {
          const std::vector<uint8_t> poll = ControllerFrame(0x21, 0x80, 0x01);
          for (int i = 0; i < 4000 && !stop_; ++i) {
            line.Write(poll);
            plat::SleepMs(5);
          }
        }) {}
  ~FastPoller() { Stop(); }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

long long MsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start)
      .count();
}

}  // namespace

// On an instant line and on one with a real line's timing.
class Stall : public testing::TestWithParam<LineTiming> {};

INSTANTIATE_TEST_SUITE_P(Lines, Stall, testing::Values(LineTiming::kInstant, LineTiming::kTimed),
                         [](const testing::TestParamInfo<LineTiming>& p) { return NameOf(p.param); });

TEST_P(Stall, AStalledSerialLineHoldsUpNothingButItself) {
  SerialPeer line;
  int port = 0;
  if (!line.Open(&port)) GTEST_SKIP() << "no serial line on this machine";
  if (GetParam() == LineTiming::kTimed) line.Pace(TimedLine::kBaud);
  TempDir dir;
  testing_support::WriteFileBytes(dir.file("DeviceDriverConf.ini"), Config(port));
  DriverApi api;
  ASSERT_TRUE(LoadDriver(dir.path(), &api));
  ASSERT_TRUE(WaitForLog(dir.path(), "PDJ", kSerialStarted, 5000));
  ASSERT_TRUE(line.Write(ControllerFrame(0x21, 0x80, 0x01)));
  ASSERT_EQ(HexOf(line.ReadFrame(3000)), kOpenReply80);
  plat::SleepMs(400);  // the controller counts as opened after the open reply's pause
  ASSERT_EQ(HexOf(PollUntilAnswer(0x81, 5000)), kOpenReply81);
  plat::SleepMs(300);
  const int idle_threads = plat::ThreadCount();

  if (!line.Stall()) GTEST_SKIP() << "this line cannot be stalled here";
  FastPoller poller(line);
  NetworkController network;
  int most_threads = idle_threads;
  auto sample = [&] { most_threads = std::max(most_threads, plat::ThreadCount()); };

  // Group 1 acknowledges nothing: its calls return as soon as they are queued.
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(api.ShowCallInfo(1, "A001", "9", "1", 0), 0);
  const long long own_ms = MsSince(start);
  EXPECT_LT(own_ms, 2000) << "a call for the stalled group waited for its line";
  plat::SleepMs(500);  // the line's writer is stuck by now
  sample();

  // A call shown by both groups (its group-2 screen waits for the acknowledgement) and, while
  // it is on its way, one for group 2 alone.
  start = std::chrono::steady_clock::now();
  std::future<int> both = std::async(std::launch::async, [&] { return api.ShowCallInfo(1, "A002", "3", "1", 0); });
  const int alone = api.ShowCallInfo(2, "B001", "9", "1", 0);
  const long long alone_ms = MsSince(start);
  ASSERT_EQ(both.wait_for(std::chrono::seconds(8)), std::future_status::ready);
  EXPECT_EQ(both.get(), 0);
  EXPECT_EQ(alone, 0);
  EXPECT_LT(alone_ms, 4000) << "group 2's call waited for group 1";
  EXPECT_EQ(api.ShowCallInfo(1, "A003", "9", "1", 0), 0);

  // Some seconds of polls on the stalled line: a thread per poll would show here.
  for (int i = 0; i < 60; ++i) {
    sample();
    plat::SleepMs(50);
  }
  poller.Stop();
  std::printf("threads: %d idle, at most %d during the stall; the stalled group's call took %lld ms, "
              "the other group's %lld ms beside a call of both\n",
              idle_threads, most_threads, own_ms, alone_ms);
  // The test's own controllers and caller are 3 of them; frame workers that start and end
  // within a poll or two make the rest, more of them at once under a sanitizer. A thread per
  // poll waiting for the line would be hundreds.
  EXPECT_LE(most_threads, idle_threads + 16)
      << "threads grew from " << idle_threads << " to " << most_threads << " during the stall";

  // The line drains: the write that waited goes out, then group 1's other packets, one per
  // poll, in the order of the calls.
  ASSERT_TRUE(line.Drain());
  std::vector<std::string> frames;
  std::vector<uint8_t> pending = line.ReadFor(500);
  for (int i = 0; i < 20 && frames.size() < 3; ++i) {
    for (size_t k = 1; k < pending.size(); ++k) {
      if (pending[k - 1] != 0xFF || pending[k] != 0xFF) continue;
      frames.push_back(HexOf(std::vector<uint8_t>(pending.begin(), pending.begin() + k + 1)));
      pending.erase(pending.begin(), pending.begin() + k + 1);
      k = 0;
    }
    if (frames.size() >= 3) break;
    ASSERT_TRUE(line.Write(ControllerFrame(0x21, 0x80, 0x01)));
    const std::vector<uint8_t> more = line.ReadFor(300);
    pending.insert(pending.end(), more.begin(), more.end());
  }
  EXPECT_EQ(frames, (std::vector<std::string>{kA001, kA002, kA003}));
  const std::string pdj = ReadLog(dir.path(), "PDJ");
  EXPECT_NE(pdj.find("[ServiceWirelessCom]第[1]组串口[" + std::to_string(port) +
                     "]发送未完成，开始丢弃应答"),
            std::string::npos);
}
