// Reply matching: which sent entry an acknowledgement or a status reply settles, and that every
// answer releases the group's next packet.
#include "wireless/matching.h"

#include <gtest/gtest.h>

#include <vector>

#include "core/device_tables.h"
#include "link_capture.h"
#include "tables_fixture.h"
#include "test_support.h"
#include "wireless/answers.h"
#include "wireless/frame.h"
#include "wireless/oper_queue.h"

using namespace dd;  // the driver's own names, as its code uses them

using namespace testing_support;

namespace {

// Queued packets are data the driver hands on unread; they are built, checksum and all, by the
// frame builder rather than typed in.
const std::vector<uint8_t> kPacket =
    MakeFrame(0xC3, 0x21, kCmdLineNumber, {0x05, 0x01, 0x41, 0x00, 0x01});
const std::vector<uint8_t> kNext =
    MakeFrame(0xC1, 0x21, kCmdLineNumber, {0x01, 0x01, 0x41, 0x00, 0x02});

// An acknowledgement from `source`, as the controller passes it on.
std::vector<uint8_t> Ack(uint8_t source) { return MakeFrame(0x21, source, kCmdAck, {0x00}); }
// A status reply from `source` with `data_length` data bytes (the sixth one `flag`).
std::vector<uint8_t> Status(uint8_t source, size_t data_length = 8, uint8_t flag = 0) {
  std::vector<uint8_t> data(data_length, 0x11);
  if (data_length > 5) data[5] = flag;
  return MakeFrame(0x21, source, kCmdStatusReply, data);
}

class MatchingTest : public testing_support::TablesFixture {
 protected:
  void SetUp() override {
    TablesFixture::SetUp();
    // Line screen 4 is number 3 of group 2; TWP screen 2 is number 1 of group 1.
    DeviceTables.Line[3].GroupNo = 2;
    DeviceTables.Line[3].NoInGroup = 3;
    DeviceTables.Twp[1].GroupNo = 1;
    DeviceTables.Twp[1].NoInGroup = 1;
  }
  // Puts a sent entry into the queue; returns its position.
  int Sent(uint8_t group, uint8_t address, uint8_t index, uint8_t type, uint8_t command,
           uint8_t state = kStateSent) {
    Queue(group, kPacket, 1, address, index, type, command);
    const int position = QueueLength(group) - 1;
    Slot(group, position).State = state;
    return position;
  }
  // Calls `handler` on `frame` for `group`, then releases the next packet as the dispatcher does
  // after every answer, and returns what went back to the controller.
  using Handler = void (*)(const uint8_t*, uint16_t, uint8_t);
  std::vector<uint8_t> Answer(Handler handler, const std::vector<uint8_t>& frame, uint8_t group) {
    return Capture([&](Link& l) {
             handler(frame.data(), static_cast<uint16_t>(frame.size()), group);
             ReturnOperMsg(l, group);
           }).bytes;
  }
  bool Signalled(uint8_t group, int position) {
    return plat::EventWait(Slot(group, position).Event, 0) == plat::kWaitSignalled;
  }
  std::string Log() const { return LogText(dir_.path()); }
};

TEST_F(MatchingTest, LookupsTakeTheFirstRecordOfGroupAndNumber) {
  DeviceTables.Line[0].GroupNo = 1;  // like an unconfigured record: group 1, number 1
  DeviceTables.Line[0].NoInGroup = 1;
  DeviceTables.Line[6].GroupNo = 1;  // a configured screen with the same numbers
  DeviceTables.Line[6].NoInGroup = 1;
  EXPECT_EQ(FindLineScreen(1, 1), 1);
  EXPECT_EQ(FindLineScreen(3, 2), 4);
  EXPECT_EQ(FindLineScreen(3, 1), 0);
  EXPECT_EQ(FindLineScreen(4, 2), 0);
  DeviceTables.Twp[11].GroupNo = 3;
  DeviceTables.Twp[11].NoInGroup = 15;
  EXPECT_EQ(FindTwpScreen(15, 3), 12);
  EXPECT_EQ(FindTwpScreen(1, 1), 2);
  EXPECT_EQ(FindTwpScreen(1, 2), 0);
}

TEST_F(MatchingTest, AckSettlesTheFirstSentEntryOfTheScreenWhateverItsCommand) {
  DeviceTables.LogLevel = 1;
  Sent(2, 0xC3, 4, 2, kCmdStatusQuery, kStateQueued);    // not sent yet: goes out now
  Sent(2, 0xC3, 4, 2, kCmdStatusQuery, kStateAnswered);  // already answered
  Sent(2, 0xC3, 4, 2, kCmdStatusQuery, kStateSendFailed);
  Sent(2, 0xC3, 5, 2, kCmdLineText);                     // another index
  Sent(2, 0xC4, 4, 2, kCmdLineText);                     // another address
  const int first = Sent(2, 0xC3, 4, 2, kCmdLineText);
  const int second = Sent(2, 0xC3, 4, 2, kCmdLineNumber);
  Queue(2, kNext);  // released by the answer
  const uint32_t serial = Slot(2, first).SerialNo;
  const auto ack = Ack(0xC3);

  // Position 0 is the entry still queued (kPacket): it goes out first, and is now a sent
  // entry for the screen, nearer the front than the others.
  EXPECT_EQ(HexOf(Answer(MatchAcknowledgement, ack, 2)), HexOf(kPacket));
  EXPECT_EQ(Slot(2, 0).State, kStateSent);
  Slot(2, 0).State = kStateSendFailed;
  EXPECT_EQ(Slot(2, first).State, kStateAnswered);
  EXPECT_TRUE(Signalled(2, first));
  EXPECT_EQ(Slot(2, first).DataLen, ack.size());
  EXPECT_EQ(HexOf(Slot(2, first).Data, Slot(2, first).DataLen), HexOf(ack));
  EXPECT_EQ(Slot(2, first).Data[ack.size()], 0);  // the rest of Data is cleared
  EXPECT_EQ(Slot(2, second).State, kStateSent);
  EXPECT_FALSE(Signalled(2, second));
  EXPECT_EQ(Slot(2, 1).State, kStateAnswered);
  EXPECT_EQ(Slot(2, 2).State, kStateSendFailed);
  EXPECT_EQ(Slot(2, 3).State, kStateSent);
  EXPECT_EQ(Slot(2, 4).State, kStateSent);
  char line[160];
  std::snprintf(line, sizeof line, "[ProcWirelessACK]第[2]组返回无线ACK，队列位置[%d]，队列流水号[%u]",
                first, serial);
  EXPECT_NE(Log().find(line), std::string::npos);

  // A second answer from the same screen settles the next one and releases the next packet.
  EXPECT_EQ(HexOf(Answer(MatchAcknowledgement, ack, 2)), HexOf(kNext));
  EXPECT_EQ(Slot(2, second).State, kStateAnswered);
  EXPECT_TRUE(Signalled(2, second));
}

TEST_F(MatchingTest, StatusReplySettlesOnlyAStatusQueryOfTheExpectedType) {
  const int data_query = Sent(2, 0xC3, 4, 2, kCmdLineText);   // not a status query
  const int twp_type = Sent(2, 0xC3, 4, 3, kCmdStatusQuery);  // wrong type
  const int right = Sent(2, 0xC3, 4, 2, kCmdStatusQuery);
  const auto reply = Status(0xC3);
  EXPECT_TRUE(Answer(MatchStatusReply, reply, 2).empty());
  EXPECT_EQ(Slot(2, data_query).State, kStateSent);
  EXPECT_EQ(Slot(2, twp_type).State, kStateSent);
  EXPECT_EQ(Slot(2, right).State, kStateAnswered);
  EXPECT_TRUE(Signalled(2, right));
  EXPECT_EQ(HexOf(Slot(2, right).Data, Slot(2, right).DataLen), HexOf(reply));
}

TEST_F(MatchingTest, StatusReplyFromATwpScreen) {
  DeviceTables.LogLevel = 1;
  const int p = Sent(1, 0xE1, 2, 3, kCmdStatusQuery);
  EXPECT_TRUE(Answer(MatchStatusReply, Status(0xE1), 1).empty());
  EXPECT_EQ(Slot(1, p).State, kStateAnswered);
  EXPECT_NE(
      Log().find("[DeviceStatusVersion]第[1]组返回设备状态版本信息，队列位置[0]，队列流水号[1]"),
      std::string::npos);
}

// The ends of the TWP address range: NoInGroup 0 (0xE0) and 15 (0xEF), the last one there is,
// are answered like any other; an entry still being written is not.
TEST_F(MatchingTest, TwpScreensAtBothEndsOfTheirRangeAreMatched) {
  struct Case {
    uint8_t number;
    uint8_t state;  // of the entry when the answer comes
    uint8_t after;
  };
  const Case cases[] = {
      {0, kStateSent, kStateAnswered},
      {15, kStateSent, kStateAnswered},
      {15, kStateWriting, kStateWriting},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "NoInGroup " << int(c.number) << ", state " << int(c.state));
    DrainQueues();
    FreshTables(dir_.path());
    DeviceTables.Twp[11].GroupNo = 3;
    DeviceTables.Twp[11].NoInGroup = c.number;
    const uint8_t address = static_cast<uint8_t>(kTwpBusBase + c.number);
    for (auto handler : {MatchAcknowledgement, MatchStatusReply}) {
      const int p = Sent(3, address, 12, kDeviceTypeTwp, kCmdStatusQuery, c.state);
      const auto frame = handler == MatchAcknowledgement ? Ack(address) : Status(address);
      Answer(handler, frame, 3);
      EXPECT_EQ(Slot(3, p).State, c.after);
      EXPECT_EQ(Signalled(3, p), c.after == kStateAnswered);
    }
  }
  EXPECT_EQ(Log().find("图文屏地址[0xEF]"), std::string::npos);
}

// Answers that settle nothing: each still releases exactly one queued packet.
TEST_F(MatchingTest, AnswersThatSettleNothingStillReleaseOnePacket) {
  DeviceTables.Line[0].GroupNo = 1;  // screen 1: number 1 of group 1 ...
  DeviceTables.Line[0].NoInGroup = 1;
  DeviceTables.Line[6].GroupNo = 1;  // ... and screen 7 too, so 7 is never found
  DeviceTables.Line[6].NoInGroup = 1;
  struct Case {
    const char* name;
    bool status;  // MatchStatusReply rather than MatchAcknowledgement
    std::vector<uint8_t> frame;
    uint8_t address, index, type, command;  // the sent entry that must stay unsettled
  };
  const Case cases[] = {
      {"wired acknowledgement", false, MakeFrame(0x21, 0x21, kCmdAck, {}), 0x21, 0, 2, kCmdLineText},
      // Queued entries of screen 1 bear 0xC1 and type 2, so 0x61 names none of them.
      {"ack from 0x60-0x7E", false, Ack(0x61), 0xC1, 1, 2, kCmdLineText},
      {"status from 0x60-0x7E, flag 0", true, Status(0x61, 8, 0), 0xC1, 1, 2, kCmdStatusQuery},
      {"status from 0x60-0x7E, flag 1", true, Status(0x61, 8, 1), 0xC1, 1, 2, kCmdStatusQuery},
      {"address outside every range", false, Ack(0x90), 0x90, 0, 2, kCmdLineText},
      {"line screen not in the group", false, Ack(0xC5), 0xC5, 0, 2, kCmdLineText},
      {"duplicate numbers: the later record is shadowed", false, Ack(0xC1), 0xC1, 7, 2,
       kCmdLineText},
      {"status data shorter than 8", true, Status(0xC1, 7), 0xC1, 1, 2, kCmdStatusQuery},
      {"ack frame of one byte", false, {0xC1}, 0xC1, 1, 2, kCmdLineText},
      {"status frame cut in the header", true, {0x21, 0xC1, 1, 1, 0x68}, 0xC1, 1, 2,
       kCmdStatusQuery},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (int q = QueueLength(1); q > 0; --q) {
      int32_t state = -1;
      PopupOperCommand(1, Slot(1, 0).SerialNo, &state);
    }
    const int p = Sent(1, c.address, c.index, c.type, c.command);
    Queue(1, kNext);
    Queue(1, kPacket);
    const auto sent = Answer(c.status ? MatchStatusReply : MatchAcknowledgement, c.frame, 1);
    EXPECT_EQ(HexOf(sent), HexOf(kNext));
    EXPECT_EQ(Slot(1, p).State, kStateSent);
    EXPECT_FALSE(Signalled(1, p));
  }
}

TEST_F(MatchingTest, TwpAddressNotInTheGroupIsLoggedAtEveryLevel) {
  DeviceTables.LogLevel = 0;
  const int p = Sent(1, 0xE5, 2, 3, kCmdStatusQuery);
  Queue(1, kNext);
  EXPECT_EQ(HexOf(Answer(MatchAcknowledgement, Ack(0xE5), 1)), HexOf(kNext));
  EXPECT_EQ(Slot(1, p).State, kStateSent);
  EXPECT_NE(Log().find("[ProcWirelessACK]图文屏地址[0xE5]在第[1]组中没有设置"), std::string::npos);
  EXPECT_TRUE(Answer(MatchStatusReply, Status(0xE5), 1).empty());
  EXPECT_NE(Log().find("[DeviceStatusVersion]图文屏地址[0xE5]在第[1]组中没有设置"),
            std::string::npos);
  EXPECT_EQ(Slot(1, p).State, kStateSent);
}

TEST_F(MatchingTest, AnswerLongerThanDataIsStoredCut) {
  const int p = Sent(2, 0xC3, 4, 2, kCmdLineText);
  std::vector<uint8_t> payload(3000);
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 7);
  const auto ack = MakeFrame(0x21, 0xC3, kCmdAck, payload);
  Answer(MatchAcknowledgement, ack, 2);
  ASSERT_EQ(Slot(2, p).State, kStateAnswered);
  EXPECT_EQ(Slot(2, p).DataLen, kOperDataBytes);
  EXPECT_EQ(HexOf(Slot(2, p).Data, kOperDataBytes), HexOf(ack.data(), kOperDataBytes));
}

TEST_F(MatchingTest, GroupsDoNotShareEntries) {
  const int p = Sent(1, 0xC3, 4, 2, kCmdLineText);  // screen 4 is in group 2, not 1
  Answer(MatchAcknowledgement, Ack(0xC3), 2);
  EXPECT_EQ(Slot(1, p).State, kStateSent);
}

}  // namespace
