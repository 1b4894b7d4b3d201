// The frame dispatcher: the answer each command byte gets, the per-group open reply, and the
// log line of every command.
#include "wireless/dispatcher.h"

#include <gtest/gtest.h>

#include <vector>

#include "core/device_tables.h"
#include "link_capture.h"
#include "tables_fixture.h"
#include "test_support.h"
#include "wireless/frame.h"

using namespace dd;  // the driver's own names, as its code uses them

using namespace testing_support;

namespace {

const std::vector<uint8_t> kOpenReplyTo80 = Hex("80 21 01 01 15 00 05 01 61 00 00 00 D1 FF FF");
// Queued packets are data the driver hands on unread; they are built, checksum and all, by the
// frame builder rather than typed in.
const std::vector<uint8_t> kFirst =
    MakeFrame(0xC3, 0x21, kCmdLineNumber, {0x05, 0x01, 0x41, 0x00, 0x01});
const std::vector<uint8_t> kSecond =
    MakeFrame(0xC1, 0x21, kCmdLineNumber, {0x01, 0x01, 0x41, 0x00, 0x02});

std::vector<uint8_t> FromController(uint8_t command, uint8_t source = 0x80) {
  return MakeFrame(0x21, source, command, {});
}

class DispatcherTest : public testing_support::TablesFixture {
 protected:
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
  EXPECT_EQ(QueueLength(1), 2);
  EXPECT_EQ(HexOf(Dispatch(1, poll)), HexOf(kFirst));
  EXPECT_EQ(HexOf(Dispatch(1, poll)), HexOf(kSecond));
  // An opened controller's poll with nothing queued is not answered at all.
  EXPECT_TRUE(Dispatch(1, poll).empty());
}

TEST_F(DispatcherTest, GroupsAreOpenedIndependently) {
  Queue(2, kFirst);
  EXPECT_EQ(HexOf(Dispatch(1, FromController(kCmdPoll))), HexOf(kOpenReplyTo80));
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
  struct Case {
    std::vector<uint8_t> frame;
    int level;
    const char* line;
  };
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
  EXPECT_TRUE(Capture([&](Link& l) { DispatchFrame(1, poll.data(), l, 9); }).bytes.empty());
  EXPECT_TRUE(Dispatch(0, poll).empty());
  EXPECT_TRUE(Dispatch(5, poll).empty());
  EXPECT_EQ(DeviceTables.Wireless[0].Opened, 0);
  EXPECT_EQ(Slot(1, 0).State, kStateQueued);
}

}  // namespace
