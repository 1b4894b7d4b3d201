// The two answers to a controller: the open reply and the next queued packet, with the
// settling of the queue entry after its send.
#include "wireless/answers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <functional>
#include <set>
#include <thread>
#include <vector>

#include "core/device_tables.h"
#include "link_capture.h"
#include "os_reason_lines.h"
#include "tables_fixture.h"
#include "test_support.h"
#include "timed_line.h"
#include "wireless/frame.h"
#include "wireless/matching.h"
#include "wireless/oper_queue.h"

using namespace dd;  // the driver's own names, as its code uses them

using namespace testing_support;

namespace {

// A queue-number packet from the packet builders' examples.
// Queued packets are data the driver hands on unread; they are built, checksum and all, by the
// frame builder rather than typed in.
const std::vector<uint8_t> kLineNumber =
    MakeFrame(0xC3, 0x21, kCmdLineNumber, {0x05, 0x01, 0x41, 0x00, 0x01});
const std::vector<uint8_t> kStatusQuery =
    MakeFrame(0xE1, 0x21, kCmdStatusQuery, {0x02, 0x00, 0x00, 0x00, 0x00});
const std::vector<uint8_t> kOpenReplyTo80 = Hex("80 21 01 01 15 00 05 01 61 00 00 00 D1 FF FF");

class AnswersTest : public testing_support::TablesFixture {
 protected:
  std::string Log() const { return LogText(dir_.path()); }
  // Log text written since the last Mark (queue set-up logs lines of its own).
  void Mark() { mark = Log().size(); }
  std::string NewLog() const { return Log().substr(mark); }
  size_t mark = 0;
};

TEST_F(AnswersTest, OpenReplyIsAddressedToTheSenderAndWrittenUnchanged) {
  DeviceTables.LogLevel = 2;
  const auto poll = MakeFrame(0x21, 0x80, kCmdPoll, {});
  const Captured c = Capture([&](Link& link) { SendOpenReply(link, poll.data(), 1); });
  EXPECT_EQ(HexOf(c.bytes), HexOf(kOpenReplyTo80));
  EXPECT_FALSE(c.failed);
  EXPECT_TRUE(c.left_open);
  EXPECT_NE(
      Log().find("[KaiTong]发送无线数据包『开通』：80 21 01 01 15 00 05 01 61 00 00 00 D1 FF FF "),
      std::string::npos);
}

TEST_F(AnswersTest, OpenReplyTakesNoQueuedPacketAndLogsNothingBelowLevelTwo) {
  DeviceTables.LogLevel = 1;
  Queue(1, kLineNumber);
  Mark();
  const auto poll = MakeFrame(0x21, 0x80, kCmdPoll, {});
  const Captured c = Capture([&](Link& link) { SendOpenReply(link, poll.data(), 1); });
  EXPECT_EQ(HexOf(c.bytes), HexOf(kOpenReplyTo80));
  EXPECT_EQ(QueueLength(1), 1);
  EXPECT_EQ(Slot(1, 0).State, kStateQueued);
  EXPECT_EQ(NewLog(), "");
}

// Once a send on a connection has failed, nothing more goes out on it, even where the socket
// would take it again: a later packet must not reach the controller behind a cut-off one.
TEST_F(AnswersTest, ALinkMarkedFailedIsNotWrittenAgain) {
  Queue(1, kLineNumber);
  int written = 0;
  const Captured c = Capture([&](Link& link) {
    link.Failed = true;
    written = LinkWrite(link, kLineNumber.data(), static_cast<int>(kLineNumber.size()));
    ReturnOperMsg(link, 1);
  });
  EXPECT_EQ(written, kLinkFailed);
  EXPECT_TRUE(c.bytes.empty()) << HexOf(c.bytes);
  EXPECT_TRUE(c.left_open);
}

TEST_F(AnswersTest, FailedOpenReplyMarksTheLinkFailedLeavesItsSocketAndIsNotLogged) {
  DeviceTables.LogLevel = 1;
  const auto poll = MakeFrame(0x21, 0x80, kCmdPoll, {});
  const Captured c = Capture([&](Link& link) { SendOpenReply(link, poll.data(), 1); }, true);
  EXPECT_TRUE(c.failed);
  EXPECT_TRUE(c.left_open);
  EXPECT_TRUE(c.bytes.empty());
  EXPECT_EQ(Log(), "");
}

// Nothing to send: no bytes, and at levels 0 and 1 no log line.
TEST_F(AnswersTest, NothingQueuedSendsNothing) {
  struct Case {
    const char* name;
    std::vector<uint8_t> states;  // states of the entries already in the queue
  };
  const Case cases[] = {
      {"empty queue", {}},
      {"sent, answered and failed entries only", {kStateSent, kStateAnswered, kStateSendFailed}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FreshTables(dir_.path());
    DeviceTables.LogLevel = 1;
    for (size_t i = 0; i < c.states.size(); ++i) {
      Queue(1, kLineNumber, 1);
      Slot(1, static_cast<int>(i)).State = c.states[i];
    }
    Mark();
    const Captured got = Capture([](Link& link) { ReturnOperMsg(link, 1); });
    EXPECT_TRUE(got.bytes.empty());
    EXPECT_EQ(QueueLength(1), static_cast<int>(c.states.size()));
    for (size_t i = 0; i < c.states.size(); ++i) EXPECT_EQ(Slot(1, (int)i).State, c.states[i]);
    EXPECT_EQ(NewLog(), "");
  }
}

TEST_F(AnswersTest, SendsTheFirstQueuedEntryPassingOverOthers) {
  DeviceTables.LogLevel = 2;
  Queue(1, kStatusQuery, 1);
  Slot(1, 0).State = kStateSent;
  Queue(1, kLineNumber, 1);
  const Captured c = Capture([](Link& link) { ReturnOperMsg(link, 1); });
  EXPECT_EQ(HexOf(c.bytes), HexOf(kLineNumber));
  EXPECT_EQ(Slot(1, 1).State, kStateSent);
  const std::string log = Log();
  EXPECT_NE(
      log.find("[ReturnOperMsg]发送数据包到第[1]组无线控制器，当前队列长度[2]，当前队列位置[1]\n"
               "C3 21 01 01 05 00 05 05 01 41 00 01 A6 FF FF "),
      std::string::npos);
  EXPECT_NE(log.find("[ReturnOperMsg]发送结果：成功"), std::string::npos);
}

TEST_F(AnswersTest, OneEntryPerCallInQueueOrder) {
  const auto second = MakeFrame(0xC1, 0x21, kCmdLineNumber, {0x01, 0x01, 0x41, 0x00, 0x02});
  Queue(2, kLineNumber);
  Queue(2, second);
  EXPECT_EQ(HexOf(Capture([](Link& l) { ReturnOperMsg(l, 2); }).bytes), HexOf(kLineNumber));
  EXPECT_EQ(HexOf(Capture([](Link& l) { ReturnOperMsg(l, 2); }).bytes), HexOf(second));
  EXPECT_TRUE(Capture([](Link& l) { ReturnOperMsg(l, 2); }).bytes.empty());
}

// What happens to the entry after its send attempt, by WaitAck and the send's outcome.
TEST_F(AnswersTest, EntryAfterItsSend) {
  struct Case {
    const char* name;
    int32_t wait_ack;
    bool failing;
    bool stays;
    uint8_t state;    // when it stays
    bool signalled;   // its event
  };
  const Case cases[] = {
      {"no answer expected, sent", 0, false, false, 0, false},
      {"no answer expected, failed", 0, true, false, 0, false},
      {"answer expected, sent", 1, false, true, kStateSent, false},
      {"answer expected, failed", 1, true, true, kStateSendFailed, true},
      // Nobody waits for an entry marked other than 1, so the link removes it.
      {"unusual WaitAck, sent", 2, false, false, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FreshTables(dir_.path());
    DeviceTables.LogLevel = 0;
    Queue(3, kLineNumber, c.wait_ack);
    const plat::Event event = Slot(3, 0).Event;
    Mark();
    const Captured got = Capture([](Link& l) { ReturnOperMsg(l, 3); }, c.failing);
    EXPECT_EQ(got.failed, c.failing);
    EXPECT_TRUE(got.left_open);
    EXPECT_EQ(HexOf(got.bytes), c.failing ? "" : HexOf(kLineNumber));
    ASSERT_EQ(QueueLength(3), c.stays ? 1 : 0);
    if (c.stays) {
      EXPECT_EQ(Slot(3, 0).State, c.state);
      EXPECT_EQ(plat::EventWait(event, 0),
                c.signalled ? plat::kWaitSignalled : plat::kWaitTimedOut);
    }
    // A failure is written at every level, a success only from level 1.
    const std::string log = NewLog();
    EXPECT_EQ(log.find("[ReturnOperMsg]发送结果：失败") != std::string::npos, c.failing);
    if (c.failing) {
      // The send to a connection whose sending side is shut: the system's reason follows.
      EXPECT_TRUE(testing_support::EndsWithOsReason(log, "[ReturnOperMsg]发送结果：失败")) << log;
    }
    EXPECT_EQ(log.find("[ReturnOperMsg]发送结果：成功"), std::string::npos);
    if (c.stays) {
      int32_t state = -1;
      PopupOperCommand(3, Slot(3, 0).SerialNo, &state);
    }
  }
}

TEST_F(AnswersTest, FailedSerialWriteMarksTheEntryFailed) {
  Queue(1, kLineNumber, 1);
  Link serial{kLinkSerial, 250, false};  // a port nobody opened
  ReturnOperMsg(serial, 1);
  EXPECT_EQ(Slot(1, 0).State, kStateSendFailed);
  EXPECT_EQ(plat::EventWait(Slot(1, 0).Event, 0), plat::kWaitSignalled);
}

TEST_F(AnswersTest, LongPacketIsDumpedWhole) {
  DeviceTables.LogLevel = 2;
  std::vector<uint8_t> packet(kOperDataBytes, 0x5A);
  packet[kOperDataBytes - 1] = 0xA5;
  Queue(1, packet);
  EXPECT_EQ(Capture([](Link& l) { ReturnOperMsg(l, 1); }).bytes.size(), packet.size());
  std::string dump;
  for (size_t i = 0; i + 1 < packet.size(); ++i) dump += "5A ";
  dump += "A5 ";
  EXPECT_NE(Log().find("当前队列位置[0]\n" + dump), std::string::npos);
}

TEST_F(AnswersTest, GroupsOutsideOneToFourAreIgnored) {
  for (uint8_t group : {0, 5, 255}) {
    EXPECT_TRUE(Capture([&](Link& l) { ReturnOperMsg(l, group); }).bytes.empty());
  }
}

// Runs `work` on a thread of its own and says whether it finished within `limit_ms`; the
// thread is joined either way (by the caller's release of whatever holds it).
class Background {
 public:
  explicit Background(std::function<void()> work)
      : thread_([this, work = std::move(work)] {
          work();
          done_ = true;
        }) {}
  ~Background() { Join(); }
  bool FinishesWithin(int limit_ms) {
    for (int waited = 0; waited < limit_ms && !done_; waited += 5) plat::SleepMs(5);
    return done_;
  }
  bool done() const { return done_; }
  void Join() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// A write to a line that does not drain holds no lock of its group: pushes, removals and the
// matching of an answer all go on while it waits, and an answer that came meanwhile is not
// turned into a failure when the write at last fails.
TEST_F(AnswersTest, AWriteThatDoesNotDrainHoldsUpNothingElseOfItsGroup) {
  TwpConfig& screen = *TwpOf(1);
  screen.Enabled = 1;
  screen.GroupNo = 1;
  screen.NoInGroup = 1;
  // Read under the group's lock: the writer's thread changes the entries too.
  auto locked = [](auto read) {
    std::lock_guard<plat::Lock> guard(QueueOf(1)->Lock);
    return read();
  };
  StalledLink stalled;
  ASSERT_TRUE(stalled.ok());
  const uint32_t first = Queue(1, kStatusQuery, 1, 0xE1, 1, 3, kCmdStatusQuery);
  Queue(1, kLineNumber, 1);
  Background writer([&] { ReturnOperMsg(stalled.link(), 1); });
  // Time for the first entry to be taken for the write (which cannot end). Not waited for by
  // looking at the queue: a writer that held the group's lock would hold up this thread too.
  plat::SleepMs(100);

  Background others([&] {
    Queue(1, kLineNumber, 0);
    int32_t state = -1;
    const uint32_t second = locked([] { return Slot(1, 1).SerialNo; });
    EXPECT_EQ(PopupOperCommand(1, second, &state), kPopupRemoved);
    const auto reply = MakeFrame(0x21, 0xE1, kCmdStatusReply, {1, 2, 3, 4, 5, 0, 7, 8});
    Capture([&](Link& l) {
      MatchStatusReply(reply.data(), static_cast<uint16_t>(reply.size()), 1);
      ReturnOperMsg(l, 1);
    });
  });
  const bool went_on = others.FinishesWithin(3000);
  EXPECT_FALSE(writer.done()) << "the write was expected to wait for the line";
  stalled.Release();
  writer.Join();
  others.Join();
  EXPECT_TRUE(went_on) << "the group's queue was held while a write waited for its line";
  ASSERT_GE(QueueLength(1), 1);
  EXPECT_EQ(Slot(1, 0).SerialNo, first);
  // The reply came while the packet was being written, so it was not this packet's answer; the
  // write then failed.
  EXPECT_EQ(Slot(1, 0).State, kStateSendFailed);
}

// Concurrent calls for one group each send a different entry: none twice, none lost.
TEST_F(AnswersTest, ConcurrentCallsNeverSendOneEntryTwice) {
  constexpr int kEntries = 12;
  for (int i = 0; i < kEntries; ++i) {
    std::vector<uint8_t> p = kLineNumber;
    p[11] = static_cast<uint8_t>(i);  // a distinct packet per entry
    Queue(4, p, 1);
  }
  std::vector<std::vector<uint8_t>> got(kEntries + 2);
  std::vector<std::thread> threads;
  for (int t = 0; t < kEntries + 2; ++t)
    threads.emplace_back([&, t] { got[t] = Capture([](Link& l) { ReturnOperMsg(l, 4); }).bytes; });
  for (auto& th : threads) th.join();
  std::multiset<int> sent;
  int empty = 0;
  for (const auto& g : got) {
    if (g.empty()) {
      ++empty;
      continue;
    }
    ASSERT_EQ(g.size(), kLineNumber.size());
    sent.insert(g[11]);
  }
  EXPECT_EQ(empty, 2);
  EXPECT_EQ(std::set<int>(sent.begin(), sent.end()).size(), static_cast<size_t>(kEntries));
  EXPECT_EQ(sent.size(), static_cast<size_t>(kEntries));
  for (int i = 0; i < kEntries; ++i) EXPECT_EQ(Slot(4, i).State, kStateSent);
}

// ---------------------------------------------------------------------------------------------
// Deliveries on a serial line, instant and with a real line's timing.

class DeliveryOnLineTest : public testing_support::TablesFixture,
                           public testing::WithParamInterface<LineTiming> {
 protected:
  static constexpr int kPort = 41;
  void SetUp() override {
    TablesFixture::SetUp();
    line_ = std::make_unique<TimedLine>(kPort, GetParam());
    // Line screen 1 is screen 3 of group 1: bus address 0xC3, the address of kLineNumber.
    LineOf(1)->GroupNo = 1;
    LineOf(1)->NoInGroup = 3;
  }
  void TearDown() override {
    line_.reset();
    TablesFixture::TearDown();
  }
  // The screen's acknowledgement, matched as a controller link delivers it (the packet it then
  // releases goes to a link of its own).
  static void Acknowledge() {
    const auto ack = MakeFrame(0x21, 0xC3, kCmdAck, {});
    Capture([&](Link& l) {
      MatchAcknowledgement(ack.data(), static_cast<uint16_t>(ack.size()), 1);
      ReturnOperMsg(l, 1);
    });
  }
  static uint8_t StateAt(int position) {
    std::lock_guard<plat::Lock> guard(QueueOf(1)->Lock);
    return QueueOf(1)->Length > position ? Slot(1, position).State : 0xEE;
  }
  std::unique_ptr<TimedLine> line_;
};

// An acknowledgement that comes while the packet is being written (a late or repeated one) is
// not its answer: it settles nothing, and the packet's own answer, after the write, does.
TEST_P(DeliveryOnLineTest, AnAnswerDuringTheWriteIsNotThePacketsAnswer) {
  Queue(1, kLineNumber, kHandlerWaits, 0xC3, 1);
  line_->Stall();
  Background writer([&] {
    Link link = line_->link();
    ReturnOperMsg(link, 1);
  });
  ASSERT_TRUE(line_->WaitForWrite());
  Acknowledge();
  EXPECT_EQ(StateAt(0), kStateWriting);
  line_->Resume();
  writer.Join();
  EXPECT_EQ(line_->Output(), HexOf(kLineNumber));
  EXPECT_EQ(StateAt(0), kStateSent);
  Acknowledge();
  EXPECT_EQ(StateAt(0), kStateAnswered);
}

// A write the line never took (stalled past the write bound) sent nothing: an answer during it
// does not make its caller hear 0, and the entry, also one nobody waits for, stays queued and
// goes out once the line drains.
TEST_P(DeliveryOnLineTest, AStalledWriteStaysQueuedAndGoesOutOnceTheLineDrains) {
  for (int32_t wait_ack : {kHandlerWaits, 0}) {
    SCOPED_TRACE(wait_ack == kHandlerWaits ? "a caller waits" : "nobody waits");
    const std::string before = line_->Output();
    Queue(1, kLineNumber, wait_ack, 0xC3, 1);
    line_->Stall();
    Background writer([&] {
      Link link = line_->link();
      ReturnOperMsg(link, 1);
    });
    ASSERT_TRUE(line_->WaitForWrite());
    Acknowledge();
    writer.Join();  // the write gives up after the bound
    EXPECT_EQ(line_->Output(), before) << "bytes went out on a stalled line";
    ASSERT_EQ(QueueLength(1), 1);
    EXPECT_EQ(StateAt(0), kStateQueued);

    line_->Resume();
    Link link = line_->link();
    ReturnOperMsg(link, 1);
    EXPECT_EQ(line_->Output(), before + (before.empty() ? "" : " ") + HexOf(kLineNumber));
    if (wait_ack == kHandlerWaits) {
      EXPECT_EQ(StateAt(0), kStateSent);
      int32_t state = -1;
      EXPECT_EQ(PopupOperCommand(1, Slot(1, 0).SerialNo, &state), kPopupRemoved);
    }
    EXPECT_EQ(QueueLength(1), 0) << "an entry nobody waits for was left after its send";
  }
}

// A packet takes its time on the line: the write returns only once its bytes went out.
TEST_P(DeliveryOnLineTest, AWriteEndsOnceItsBytesWentOut) {
  const std::vector<uint8_t> big =
      MakeFrame(0xC3, 0x21, kCmdLineText, std::vector<uint8_t>(526, 0x41));  // 536 bytes
  Queue(1, big, 0, 0xC3, 1);
  Link link = line_->link();
  const auto start = std::chrono::steady_clock::now();
  ReturnOperMsg(link, 1);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(line_->Output(), HexOf(big));
  // The pause after a send comes on top of the line's time.
  EXPECT_GE(ms, line_->TimeFor(big.size()) + static_cast<int>(kSendPauseMs));
}

// A healthy line at 38400 baud is busy 140 ms with a long packet, so a controller polling on a
// 50 ms timer meets it busy again and again: those drops are counted at level 2, never shouted
// at every level as the start of a stalled line.
TEST_P(DeliveryOnLineTest, PollsMeetingABusyHealthyLineAreNotShouted) {
  DeviceTables.LogLevel = 2;
  const std::vector<uint8_t> big =
      MakeFrame(0xC3, 0x21, kCmdLineText, std::vector<uint8_t>(526, 0x41));  // 536 bytes
  constexpr int kPackets = 6;
  for (int i = 0; i < kPackets; ++i) Queue(1, big, 0, 0xC3, 1);
  const auto poll = MakeFrame(0x21, 0x80, kCmdPoll, {});
  std::vector<std::thread> polls;
  for (int i = 0; i < 40 && (i < 10 || QueueLength(1) > 0); ++i) {
    polls.emplace_back([&] {
      Link link = line_->link();
      ReturnOperMsg(link, 1);
    });
    plat::SleepMs(50);
  }
  for (auto& t : polls) t.join();
  EXPECT_EQ(QueueLength(1), 0);
  EXPECT_EQ(line_->Output().size(), (HexOf(big).size() + 1) * kPackets - 1);
  const std::string log = LogText(dir_.path());
  EXPECT_EQ(CountOf(log, "发送未完成，开始丢弃应答"), 0u);
  std::printf("%s line: %zu polls, %zu dropped answers\n", NameOf(GetParam()), polls.size(),
              CountOf(log, "发送未完成，丢弃本次应答"));
}

INSTANTIATE_TEST_SUITE_P(Lines, DeliveryOnLineTest,
                         testing::Values(LineTiming::kInstant, LineTiming::kTimed),
                         [](const testing::TestParamInfo<LineTiming>& p) { return NameOf(p.param); });

}  // namespace
