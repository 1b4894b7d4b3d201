// Threads that fail: an allocation failure anywhere in a request handler or a controller
// connection loses that request or connection only, with one log line, and the next one is
// served; a thread body that throws ends its own thread, never the process.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

#include "core/accept_loop.h"
#include "core/device_tables.h"
#include "core/log.h"
#include "core/thread_guard.h"
#include "failing_new.h"
#include "handling/handler.h"
#include "link_capture.h"
#include "tables_fixture.h"
#include "test_support.h"
#include "wireless/network_link.h"

using namespace dd;  // the driver's own names, as its code uses them

namespace {

using testing_support::FailAllocationAfter;
using testing_support::FailEveryAllocationAfter;
using testing_support::Hex;

constexpr char kRequestFailure[] =
    "[Proc_OperateDevice_Socket]设备操作处理线程异常结束，本次请求失败";
constexpr char kControllerFailure[] = "[Proc_Wireless_Socket]网络连接处理线程异常结束，连接关闭";
constexpr char kShowCall[] = "0025" "3" "8" "0001" "1" "0004" "A001" "0001" "5" "0001" "1";
constexpr char kReplyOk[] = "0009" "0000" "0001" "0";
constexpr char kReplyFailed[] = "0009" "0000" "0001" "1";

// Every allocation a connection's work makes is failed in turn; this bounds the count.
constexpr int kMostAllocations = 400;

int Occurrences(const std::string& text, const std::string& part) {
  return static_cast<int>(testing_support::CountOf(text, part));
}

class ThreadFailureTest : public testing_support::TablesFixture {
 protected:
  void SetUp() override {
    testing_support::StartSockets();
    TablesFixture::SetUp();
    InstallThreadFailureReporter();  // the library entry does this at load
  }
  std::string Log() const {
    return testing_support::ReadFileBytes(
        LogFileName(LogFolder(), kLogPdj, ToUtc8(plat::UtcNow())));
  }
  // Runs `body` on a fresh loopback connection after `sent`, with the allocation after
  // `fail_after` more failing (negative: none), and returns what the peer got until closed.
  static std::string Exchange(ConnectionBody body, const std::string& sent, int fail_after,
                              bool* failed) {
    plat::Socket pair[2];
    if (plat::TcpPair(pair) != 0) {
      ADD_FAILURE() << "no loopback pair";
      return {};
    }
    EXPECT_EQ(plat::SendAll(pair[1], sent.data(), sent.size()), 0);
    plat::ShutdownSend(pair[1]);
    FailAllocationAfter(fail_after);
    body(pair[0]);
    *failed = testing_support::AllocationFailed();
    FailAllocationAfter(-1);
    // The accept loop closes the connection, whichever way its body ended.
    EXPECT_TRUE(testing_support::StillOpen(pair[0])) << "the body closed its connection";
    plat::CloseSocket(pair[0]);
    const std::vector<uint8_t> got = testing_support::ReadUntilClosed(pair[1]);
    plat::CloseSocket(pair[1]);
    return std::string(got.begin(), got.end());
  }
  // One Exchange with the allocation after `fail_after` more failing: what the peer got,
  // whether the failure happened and how many `failure_line`s it added to the log.
  struct Attempt {
    std::string got;
    bool failed;
    int lines;
  };
  Attempt TryWithFailure(ConnectionBody body, const std::string& sent, int fail_after,
                         const char* failure_line) const {
    const int lines_before = Occurrences(Log(), failure_line);
    Attempt a{};
    a.got = Exchange(body, sent, fail_after, &a.failed);
    a.lines = Occurrences(Log(), failure_line) - lines_before;
    return a;
  }
};

TEST_F(ThreadFailureTest, AFailedAllocationInAHandlerLosesThatRequestOnly) {
  testing_support::EnableTwpScreen(1, 1, 1, 2);
  int thrown = 0;
  int n = 0;
  for (; n < kMostAllocations; ++n) {
    SCOPED_TRACE(n);
    const Attempt a = TryWithFailure(HandleRequestConnection, kShowCall, n, kRequestFailure);
    if (!a.failed) {
      // The request needed fewer allocations: it went through untouched.
      EXPECT_EQ(a.got, kReplyOk);
      EXPECT_EQ(a.lines, 0);
      break;
    }
    // Either the failure was an answer of its own ("1", or "0" when it hit nothing that
    // matters), or the thread gave up: the caller's connection is closed without a reply.
    if (a.got.empty()) {
      ++thrown;
      EXPECT_EQ(a.lines, 1);
    } else {
      EXPECT_TRUE(a.got == kReplyOk || a.got == kReplyFailed) << a.got;
      EXPECT_EQ(a.lines, 0);
    }
    // The next call is served.
    bool failed = false;
    EXPECT_EQ(Exchange(HandleRequestConnection, kShowCall, -1, &failed), kReplyOk);
    testing_support::DrainQueues();
  }
  EXPECT_LT(n, kMostAllocations);
  EXPECT_GT(thrown, 0) << "no allocation failure reached the thread's guard";
}

TEST_F(ThreadFailureTest, AFailedAllocationInAControllerConnectionLosesThatConnectionOnly) {
  WirelessConfig& w = DeviceTables.Wireless[0];
  w.Enabled = 1;
  w.ConnectType = kConnectNetwork;
  std::snprintf(w.IP, sizeof w.IP, "127.0.0.1");
  DeviceTables.LogLevel = 2;  // the frame dump allocates too
  const std::vector<uint8_t> poll = Hex("30 30 31 30 21 80 01 01 01 00 00 A1 FF FF");
  const std::string message(poll.begin(), poll.end());
  const std::vector<uint8_t> open_reply = Hex("80 21 01 01 15 00 05 01 61 00 00 00 D1 FF FF");
  const std::string answer(open_reply.begin(), open_reply.end());
  int thrown = 0;
  int n = 0;
  for (; n < kMostAllocations; ++n) {
    SCOPED_TRACE(n);
    const Attempt a = TryWithFailure(HandleControllerConnection, message, n, kControllerFailure);
    if (!a.failed) {
      EXPECT_EQ(a.got, answer);
      EXPECT_EQ(a.lines, 0);
      break;
    }
    // A lost connection is closed with at most what was already sent, and one line.
    EXPECT_TRUE(a.got.empty() || a.got == answer);
    EXPECT_LE(a.lines, 1);
    if (a.lines == 1) ++thrown;
    DeviceTables.Wireless[0].Opened = 0;
    bool failed = false;
    EXPECT_EQ(Exchange(HandleControllerConnection, message, -1, &failed), answer);
    DeviceTables.Wireless[0].Opened = 0;
  }
  EXPECT_LT(n, kMostAllocations);
  EXPECT_GT(thrown, 0) << "no allocation failure reached the thread's guard";
}

// A body that throws ends its own thread: the failure note is logged once and the next thread
// starts and runs as usual.
struct Marker {
  plat::Event done;
  std::atomic<bool> ran{false};
};

int Throwing(void* /*unused*/) { throw std::bad_alloc(); }

int Marking(void* argument) {
  Marker* run = static_cast<Marker*>(argument);
  run->ran = true;
  plat::EventSignal(run->done);
  return 0;
}

TEST_F(ThreadFailureTest, AThreadWhoseBodyThrowsEndsAloneWithItsLine) {
  const char* const note = "[ServiceWirelessCom]无线数据包处理线程异常结束，数据包丢弃";
  ASSERT_TRUE(plat::StartThread(Throwing, nullptr, plat::kSmallStack, note));
  ASSERT_TRUE(plat::StartThread(Throwing, nullptr, plat::kSmallStack));  // no note of its own
  const std::string unnamed = "[StartThread]线程异常结束";
  for (int i = 0; i < 1000 && (Occurrences(Log(), note) < 1 || Occurrences(Log(), unnamed) < 1);
       ++i) {
    plat::SleepMs(5);
  }
  EXPECT_EQ(Occurrences(Log(), note), 1);
  EXPECT_EQ(Occurrences(Log(), unnamed), 1);

  Marker run;
  run.done = plat::EventCreate();
  ASSERT_NE(run.done, nullptr);
  ASSERT_TRUE(plat::StartThread(Marking, &run, plat::kSmallStack, note));
  EXPECT_EQ(plat::EventWait(run.done, 10000), plat::kWaitSignalled);
  EXPECT_TRUE(run.ran.load());
  plat::EventClose(run.done);
  EXPECT_EQ(Occurrences(Log(), note), 1);
}

// Memory that has run out for good: the failure line itself needs no allocation, whether the
// day file is already open or must be named and opened first, and whether the line is written
// by the thread's guard or called directly.
int ThrowingOutOfMemory(void* argument) {
  Marker* run = static_cast<Marker*>(argument);
  run->ran = true;
  FailEveryAllocationAfter(0);
  throw std::bad_alloc();
}

TEST_F(ThreadFailureTest, TheFailureLineIsWrittenWhenMemoryHasRunOutForGood) {
  const struct {
    const char* line;
    bool file_open;  // a line was written before, so the day file is open and named
  } cases[] = {
      {"[Test]out of memory, file open", true},
      {"[Test]out of memory, file to be opened", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    CloseLogFiles();
    if (c.file_open) LogF(kLogPdj, "[Test]before");
    FailEveryAllocationAfter(0);
    LogThreadFailure(c.line);
    const bool failed = testing_support::AllocationFailed();
    FailAllocationAfter(-1);
    EXPECT_FALSE(failed) << "the line allocated";
    EXPECT_EQ(Occurrences(Log(), c.line), 1);
  }

  // The same from a thread whose body ran out of memory and threw.
  CloseLogFiles();
  const char* const note = "[Test]a thread that ran out of memory";
  Marker run;
  ASSERT_TRUE(plat::StartThread(ThrowingOutOfMemory, &run, plat::kSmallStack, note));
  for (int i = 0; i < 1000 && Occurrences(Log(), note) < 1; ++i) plat::SleepMs(5);
  EXPECT_TRUE(run.ran.load());
  EXPECT_EQ(Occurrences(Log(), note), 1);
}

}  // namespace
