// The frame dispatcher: the answer each command byte gets, the per-group open reply, and the
// log line of every command.
#include "wireless/dispatcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "core/device_tables.h"
#include "link_capture.h"
#include "tables_fixture.h"
#include "test_support.h"
#include "timed_line.h"
#include "wireless/oper_queue.h"
#include "wireless/frame.h"

using namespace dd;  // the driver's own names, as its code uses them

using namespace testing_support;

namespace {

// D1 is the XOR of the twelve bytes before it, so a reply to another address needs another
// checksum: 80 gives D1 and 81 gives D0.
const std::vector<uint8_t> kOpenReplyTo80 = Hex("80 21 01 01 15 00 05 01 61 00 00 00 D1 FF FF");
// Queued packets are data the driver hands on unread; they are built, checksum and all, by the
// frame builder rather than typed in.
const std::vector<uint8_t> kFirst =
    MakeFrame(0xC3, 0x21, kCmdLineNumber, {0x05, 0x01, 0x41, 0x00, 0x01});
const std::vector<uint8_t> kSecond =
    MakeFrame(0xC1, 0x21, kCmdLineNumber, {0x01, 0x01, 0x41, 0x00, 0x02});

// The controller's side of the line: the frame goes to 0x21 and carries no data, and source is the
// address an open reply has to go back to.
std::vector<uint8_t> FromController(uint8_t command, uint8_t source = 0x80) {
  return MakeFrame(0x21, source, command, {});
}

class DispatcherTest : public testing_support::TablesFixture {
 protected:
  // Runs one frame through DispatchFrame on a link that captures the output and returns just those
  // bytes; an empty result means no answer. A test that needs a failing link calls Capture itself.
  std::vector<uint8_t> Dispatch(uint8_t group, const std::vector<uint8_t>& frame) {
    return Capture([&](Link& l) {
             DispatchFrame(group, frame.data(), l, static_cast<uint16_t>(frame.size()));
           }).bytes;
  }
  std::string Log() const { return LogText(dir_.path()); }
};

TEST_F(DispatcherTest, FirstPollGetsTheOpenReplyThenPacketsOnePerFrame) {
  Queue(1, kFirst);
  Queue(1, kSecond);
  const auto poll = FromController(kCmdPoll);
  EXPECT_EQ(HexOf(Dispatch(1, poll)), HexOf(kOpenReplyTo80));
  EXPECT_EQ(DeviceTables.Wireless[0].Opened, 1);
  // The open reply took the place of a packet, so both are still queued for the following polls.
  EXPECT_EQ(QueueLength(1), 2);
  EXPECT_EQ(HexOf(Dispatch(1, poll)), HexOf(kFirst));
  EXPECT_EQ(HexOf(Dispatch(1, poll)), HexOf(kSecond));
  // An opened controller's poll with nothing queued is not answered at all.
  EXPECT_TRUE(Dispatch(1, poll).empty());
}

TEST_F(DispatcherTest, GroupsAreOpenedIndependently) {
  Queue(2, kFirst);
  EXPECT_EQ(HexOf(Dispatch(1, FromController(kCmdPoll))), HexOf(kOpenReplyTo80));
  // Wireless is indexed from 0 and groups from 1, so this is group 2: it stays closed, and its own
  // first poll gets an open reply although a packet is waiting.
  EXPECT_EQ(DeviceTables.Wireless[1].Opened, 0);
  // The open reply is addressed to the poll's sender.
  EXPECT_EQ(HexOf(Dispatch(2, FromController(kCmdPoll, 0x81))),
            HexOf(Hex("81 21 01 01 15 00 05 01 61 00 00 00 D0 FF FF")));
  EXPECT_EQ(HexOf(Dispatch(2, FromController(kCmdPoll, 0x81))), HexOf(kFirst));
}

TEST_F(DispatcherTest, OpenRequestIsAnsweredEveryTimeAndReleasesNothing) {
  Queue(3, kFirst);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    // From the second round on the group is already open, yet the reply is the same and the packet
    // stays queued; unlike a poll, this command does not hand one out.
    EXPECT_EQ(HexOf(Dispatch(3, FromController(kCmdOpenRequest))), HexOf(kOpenReplyTo80));
    EXPECT_EQ(DeviceTables.Wireless[2].Opened, 1);
    EXPECT_EQ(Slot(3, 0).State, kStateQueued);
  }
}

// The group counts as opened only once its open reply went out: a reply that failed leaves the
// next poll to get one.
TEST_F(DispatcherTest, OpenedIsSetOnlyOnceTheOpenReplyWentOut) {
  const auto poll = FromController(kCmdPoll);
  const Captured c = Capture(
      [&](Link& l) { DispatchFrame(1, poll.data(), l, static_cast<uint16_t>(poll.size())); },
      true);
  EXPECT_TRUE(c.failed);
  EXPECT_EQ(DeviceTables.Wireless[0].Opened, 0);
  Queue(1, kFirst);
  EXPECT_EQ(HexOf(Dispatch(1, poll)), HexOf(kOpenReplyTo80));
  EXPECT_EQ(DeviceTables.Wireless[0].Opened, 1);
}

TEST_F(DispatcherTest, UnknownCommandIsLoggedAtEveryLevelAndReleasesAPacket) {
  DeviceTables.LogLevel = 0;
  DeviceTables.Wireless[0].Opened = 0;  // unknown frames do not open a controller
  Queue(1, kFirst);
  EXPECT_EQ(HexOf(Dispatch(1, FromController(0x05))), HexOf(kFirst));
  EXPECT_EQ(DeviceTables.Wireless[0].Opened, 0);
  // The command is printed in two places with a blank for a missing digit: 0x05 becomes 0X 5,
  // while 0xA2 fills both.
  EXPECT_NE(Log().find("[tran_proc_wireless]收到无线控制器『0X 5』命令，组号[1]"),
            std::string::npos);
  Dispatch(4, FromController(0xA2));
  EXPECT_NE(Log().find("[tran_proc_wireless]收到无线控制器『0XA2』命令，组号[4]"),
            std::string::npos);
}

TEST_F(DispatcherTest, AcknowledgementAndStatusReplyReleaseOnePacketEach) {
  DeviceTables.Wireless[0].Opened = 1;
  Queue(1, kFirst);
  Queue(1, kSecond);
  EXPECT_EQ(HexOf(Dispatch(1, FromController(kCmdAck, 0xC9))), HexOf(kFirst));
  EXPECT_EQ(HexOf(Dispatch(1, FromController(kCmdStatusReply, 0xC9))), HexOf(kSecond));
}

// Each command's log line and the lowest level that writes it.
TEST_F(DispatcherTest, LogLineOfEachCommandAtItsLevel) {
  // level is the lowest LogLevel at which the line appears: 1 means absent at 0 and present at 1
  // and 2.
  struct Case {
    std::vector<uint8_t> frame;
    int level;
    const char* line;
  };
  // The first two cases send the same poll, because a poll to a closed group writes both lines. An
  // acknowledgement counts as wired when both addresses are 0x21; a 0x22 on either side makes it
  // wireless.
  const Case cases[] = {
      {FromController(kCmdPoll), 2, "[tran_proc_wireless]收到无线控制器『轮询』命令，组号[2]"},
      {FromController(kCmdPoll), 2, "[tran_proc_wireless]轮询时发送『开通』响应命令，组号[2]"},
      {FromController(kCmdOpenRequest), 2, "[tran_proc_wireless]收到无线控制器『开通』命令，组号[2]"},
      {MakeFrame(0x21, 0x21, kCmdAck, {}), 1, "[tran_proc_wireless]收到有线通信『通信ACK』命令，组号[2]"},
      {MakeFrame(0x22, 0x21, kCmdAck, {}), 1, "[tran_proc_wireless]收到无线通信『通信ACK』命令，组号[2]"},
      {MakeFrame(0x21, 0x22, kCmdAck, {}), 1, "[tran_proc_wireless]收到无线通信『通信ACK』命令，组号[2]"},
      {FromController(kCmdStatusReply), 1,
       "[tran_proc_wireless]收到无线控制器『状态版本』响应命令，组号[2]"},
      {FromController(0x00), 0, "[tran_proc_wireless]收到无线控制器『0X 0』命令，组号[2]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    for (int level = 0; level <= 2; ++level) {
      TempDir own;
      // A new folder and new tables for each level: an old log would still hold the line, and a
      // group left open would not write the open reply line again.
      FreshTables(own.path());
      DeviceTables.LogLevel = static_cast<uint16_t>(level);
      Dispatch(2, c.frame);
      EXPECT_EQ(LogText(own.path()).find(c.line) != std::string::npos, level >= c.level)
          << "level " << level;
    }
  }
}

TEST_F(DispatcherTest, FramesWithoutAHeaderOrAGroupAreIgnored) {
  DeviceTables.LogLevel = 2;
  Queue(1, kFirst);
  const auto poll = FromController(kCmdPoll);
  // The buffer holds the whole frame and only the stated length is short, so the length alone
  // decides.
  EXPECT_TRUE(Capture([&](Link& l) { DispatchFrame(1, poll.data(), l, 9); }).bytes.empty());
  EXPECT_TRUE(Dispatch(0, poll).empty());
  EXPECT_TRUE(Dispatch(5, poll).empty());
  EXPECT_EQ(DeviceTables.Wireless[0].Opened, 0);
  EXPECT_EQ(Slot(1, 0).State, kStateQueued);
}

// ---------------------------------------------------------------------------------------------
// Open replies on a serial line that is busy writing, instant and with a real line's timing.

class OpenOnLineTest : public testing_support::TablesFixture,
                       public testing::WithParamInterface<LineTiming> {
 protected:
  static constexpr int kPort = 42;
  void SetUp() override {
    TablesFixture::SetUp();
    line_ = std::make_unique<TimedLine>(kPort, GetParam());
  }
  void TearDown() override {
    line_.reset();
    TablesFixture::TearDown();
  }
  // A frame dispatched as a serial frame worker does, on a thread of its own.
  std::thread Deliver(const std::vector<uint8_t>& frame) {
    return std::thread([this, frame] {
      Link link = line_->link();
      DispatchFrame(1, frame.data(), link, static_cast<uint16_t>(frame.size()));
    });
  }
  static uint8_t Opened() { return std::atomic_ref<uint8_t>(DeviceTables.Wireless[0].Opened).load(); }
  std::unique_ptr<TimedLine> line_;
};

// A controller that asks to be opened while the line writes a packet and another delivery
// waits for it (the one an acknowledgement released) gets its open reply all the same, and the
// group counts as opened only once that reply went out.
TEST_P(OpenOnLineTest, AnOpenAskedForDuringAWriteIsAnsweredAndOpensOnceWritten) {
  struct Case {
    const char* name;
    uint8_t opened;   // before
    uint8_t command;  // the frames that ask to be opened
  };
  const Case cases[] = {
      {"polls of an unopened controller", 0, kCmdPoll},
      {"a restarted controller's open request", 1, kCmdOpenRequest},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string before = line_->Output();
    DeviceTables.Wireless[0].Opened = c.opened;
    Queue(1, kFirst);
    Queue(1, kSecond);
    line_->Stall();
    // An acknowledgement releases the first packet, whose write waits for the line; a second
    // one's delivery waits for the line in turn.
    std::thread writing = Deliver(MakeFrame(0x21, 0x21, kCmdAck, {}));
    ASSERT_TRUE(line_->WaitForWrite());
    std::thread waiting = Deliver(MakeFrame(0x21, 0x21, kCmdAck, {}));
    for (int i = 0; i < 500 && !DeliveryWaits(kPort); ++i) plat::SleepMs(2);
    ASSERT_TRUE(DeliveryWaits(kPort)) << "the second delivery did not wait for the line";
    std::atomic_ref<uint8_t>(DeviceTables.Wireless[0].Opened).store(c.opened);
    std::vector<std::thread> asking;
    for (int i = 0; i < 3; ++i) asking.push_back(Deliver(FromController(c.command)));
    for (auto& t : asking) t.join();  // coalesced: they return at once
    if (c.opened == 0) {
      EXPECT_EQ(Opened(), 0) << "opened before its open reply went out";
    }
    line_->Resume();
    writing.join();
    waiting.join();
    const std::string out = line_->Output().substr(before.size());
    EXPECT_NE(out.find(HexOf(kFirst)), std::string::npos);
    EXPECT_NE(out.find(HexOf(kOpenReplyTo80)), std::string::npos) << "no open reply: " << out;
    EXPECT_EQ(Opened(), 1);
    DrainQueues();
  }
}

// Polls of an unopened controller on a stalled line: one open reply writes, one waits, the rest
// are owed and return at once, so the worker threads stay few; the reply goes out once the line
// drains.
TEST_P(OpenOnLineTest, OpenRepliesOnAStalledLineHoldFewThreads) {
  constexpr int kPolls = 30;
  line_->Stall();
  std::atomic<int> in_flight{0};
  std::vector<std::thread> polls;
  for (int i = 0; i < kPolls; ++i) {
    in_flight.fetch_add(1);
    polls.emplace_back([this, &in_flight] {
      const auto poll = FromController(kCmdPoll);
      Link link = line_->link();
      DispatchFrame(1, poll.data(), link, static_cast<uint16_t>(poll.size()));
      in_flight.fetch_sub(1);
    });
  }
  // Well within the write bound, after which the stalled write would give up.
  int most_left = kPolls;
  for (int waited = 0; waited < 1500 && in_flight.load() > 2; waited += 10) plat::SleepMs(10);
  most_left = in_flight.load();
  EXPECT_LE(most_left, 2) << "deliveries held on a stalled line";
  EXPECT_EQ(Opened(), 0);
  line_->Resume();
  for (auto& t : polls) t.join();
  EXPECT_EQ(Opened(), 1);
  const std::string out = line_->Output();
  EXPECT_EQ(out.substr(0, HexOf(kOpenReplyTo80).size()), HexOf(kOpenReplyTo80));
  EXPECT_LE(CountOf(out, HexOf(kOpenReplyTo80)), 2u);
}

INSTANTIATE_TEST_SUITE_P(Lines, OpenOnLineTest,
                         testing::Values(LineTiming::kInstant, LineTiming::kTimed),
                         [](const testing::TestParamInfo<LineTiming>& p) { return NameOf(p.param); });

}  // namespace
