// The network controller link: the message checks, identification by remote address, one
// frame per connection with its answer, and the listener on port 9002.
#include "wireless/network_link.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/accept_loop.h"
#include "core/device_tables.h"
#include "link_capture.h"
#include "platform/platform.h"
#include "tables_fixture.h"
#include "test_support.h"
#include "wireless/frame.h"
#include "driver/link_startup.h"

using namespace dd;  // the driver's own names, as its code uses them

using namespace testing_support;

namespace {

const std::vector<uint8_t> kOpenReplyTo80 = Hex("80 21 01 01 15 00 05 01 61 00 00 00 D1 FF FF");
// A poll of controller 0x80, the smallest frame. It and the queued packet (data the driver
// hands on unread) are built, checksum and all, by the frame builder rather than typed in.
const std::vector<uint8_t> kPoll = MakeFrame(0x21, 0x80, kCmdPoll, {});
const std::vector<uint8_t> kPacket =
    MakeFrame(0xC3, 0x21, kCmdLineNumber, {0x05, 0x01, 0x41, 0x00, 0x01});

// The 4-digit prefix and the frame as it goes on the wire.
std::vector<uint8_t> Message(const std::vector<uint8_t>& wire) {
  return testing_support::LengthPrefixed(wire);
}

std::vector<uint8_t> Text(const char* s) { return std::vector<uint8_t>(s, s + std::strlen(s)); }

std::vector<uint8_t> Join(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(CheckNetworkMessage, Table) {
  const auto poll10 = kPoll;  // the smallest frame
  auto too_long = poll10;
  too_long[6] = 0x01;  // the length field one too high
  auto bad_checksum = poll10;
  bad_checksum[7] = 0x00;
  // One payload byte 0xFF travels as FD FB: the prefix counts 12 bytes, the field 1.
  const auto stuffed = Hex("21 80 01 01 01 00 01 FD FB 5E FF FF");
  struct Case {
    const char* name;
    std::vector<uint8_t> message;
    int result;
    int unstuffed;  // message length after unstuffing
  };
  const Case cases[] = {
      {"10-byte frame", Join(Text("0010"), poll10), kNetworkOk, 14},
      {"length field one too high", Join(Text("0010"), too_long), kNack1, 14},
      {"wrong checksum is not looked at", Join(Text("0010"), bad_checksum), kNetworkOk, 14},
      {"stuffed pair counted once", Join(Text("0012"), stuffed), kNetworkOk, 13 + 2},
      {"prefix alone", Text("0000"), kNack3, 4},
      {"nine frame bytes", Join(Text("0009"), Hex("21 80 01 01 01 00 A1 FF FF")), kNack2, 13},
      {"two stuffed pairs shrink a frame below the minimum",
       Join(Text("0010"), Hex("21 80 01 FD FB FD FB 00 FF FF")), kNack2, 14 - 2},
      {"no terminator", Join(Text("0010"), Hex("21 80 01 01 01 00 00 A1 FF 00")), kNack2, 14},
      {"escape before the terminator", Join(Text("0011"), Hex("21 80 01 01 01 00 00 A1 FD FF FF")),
       kNack2, 14},
      {"short message", Text("00"), kNack3, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> m = c.message;  // exact size, so over-reads show under ASan
    int unstuffed = -99;
    EXPECT_EQ(CheckNetworkMessage(m.data(), static_cast<int>(m.size()), &unstuffed), c.result);
    EXPECT_EQ(unstuffed, c.unstuffed);
  }
}

class NetworkLinkTest : public testing_support::TablesFixture {
 protected:
  void SetUp() override {
    StartSockets();
    TablesFixture::SetUp();
    Network(1, "127.0.0.1");
  }
  static void Network(int group, const char* ip, uint8_t connect_type = 2) {
    WirelessConfig& w = DeviceTables.Wireless[group - 1];
    w.Enabled = 1;
    w.ConnectType = connect_type;
    std::snprintf(w.IP, sizeof w.IP, "%s", ip);
  }
  // One connection: the controller's end writes `sent` (and, with `end`, closes its sending
  // side), the connection body runs, its end is closed as the accept loop does, and the test
  // reads everything written back.
  std::vector<uint8_t> Connection(const std::vector<uint8_t>& sent, int* result, bool end = true) {
    plat::Socket pair[2];
    if (plat::TcpPair(pair) != 0) {
      ADD_FAILURE() << "no loopback pair";
      return {};
    }
    EXPECT_EQ(plat::SendAll(pair[1], sent.data(), sent.size()), 0);
    if (end) plat::ShutdownSend(pair[1]);
    *result = HandleControllerConnection(pair[0]);
    EXPECT_TRUE(StillOpen(pair[0])) << "the body closed its connection";
    plat::CloseSocket(pair[0]);
    const auto answer = ReadUntilClosed(pair[1]);
    plat::CloseSocket(pair[1]);
    return answer;
  }
  std::string Log() const { return LogText(dir_.path()); }
};

TEST_F(NetworkLinkTest, IdentificationByRemoteAddress) {
  FreshTables(dir_.path());
  Network(1, "10.0.0.9");
  Network(2, "127.0.0.1", 1);  // a serial controller carrying the address
  Network(3, "127.0.0.1");
  Network(4, "127.0.0.1");     // same address as 3: the lower section wins
  EXPECT_EQ(FindNetworkGroup("127.0.0.1"), 3);
  EXPECT_EQ(FindNetworkGroup("10.0.0.9"), 1);
  EXPECT_EQ(FindNetworkGroup("10.0.0.90"), 0);
  EXPECT_EQ(FindNetworkGroup("127.0.0.10"), 0);
  EXPECT_EQ(FindNetworkGroup(""), 0);
  DeviceTables.Wireless[2].Enabled = 0;
  EXPECT_EQ(FindNetworkGroup("127.0.0.1"), 4);
  // A controller whose IP was left empty never matches an address that could not be told.
  Network(1, "");
  EXPECT_EQ(FindNetworkGroup(""), 0);
}

TEST_F(NetworkLinkTest, UnknownAddressIsClosedWithoutAnAnswer) {
  Network(1, "10.1.2.3");
  DeviceTables.Wireless[0].Opened = 1;
  Queue(1, kPacket);
  DeviceTables.LogLevel = 1;
  int result = 0;
  EXPECT_TRUE(Connection(Message(kPoll), &result).empty());
  EXPECT_EQ(result, -1);
  EXPECT_EQ(Slot(1, 0).State, kStateQueued);
  EXPECT_NE(Log().find("[Proc_Wireless_Socket]网络模块IP(127.0.0.1)没有在配置文件中设置，不做处理"),
            std::string::npos);
}

TEST_F(NetworkLinkTest, PollGetsTheOpenReplyOnTheConnection) {
  int result = -9;
  EXPECT_EQ(HexOf(Connection(Message(kPoll), &result)), HexOf(kOpenReplyTo80));
  EXPECT_EQ(result, 0);
  EXPECT_EQ(DeviceTables.Wireless[0].Opened, 1);
}

TEST_F(NetworkLinkTest, TheDispatcherGetsTheUnstuffedFrameAndItsLength) {
  // An acknowledgement settles the sent entry, which then holds the frame as dispatched.
  DeviceTables.Line[0].GroupNo = 1;
  DeviceTables.Line[0].NoInGroup = 1;
  Queue(1, kPacket, 1, 0xC1, 1, 2, 0xA1);
  Slot(1, 0).State = kStateSent;
  const auto frame = MakeFrame(0x21, 0xC1, kCmdAck, {0xFD, 0x00});
  int result = -9;
  Connection(Message(Stuff(frame)), &result);
  EXPECT_EQ(result, 0);
  ASSERT_EQ(Slot(1, 0).State, kStateAnswered);
  EXPECT_EQ(HexOf(Slot(1, 0).Data, Slot(1, 0).DataLen), HexOf(frame));
}

TEST_F(NetworkLinkTest, SmallestFrameIsDispatchedWithLengthTen) {
  DeviceTables.Line[0].GroupNo = 1;
  DeviceTables.Line[0].NoInGroup = 1;
  Queue(1, kPacket, 1, 0xC1, 1, 2, 0xA1);
  Slot(1, 0).State = kStateSent;
  int result = -9;
  Connection(Join(Text("0010"), Hex("21 C1 01 01 61 00 00 81 FF FF")), &result);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(Slot(1, 0).DataLen, 10);
}

// Rejected frames: the NACK word in the log at every level, and the group's next packet still
// goes out before the connection is closed.
TEST_F(NetworkLinkTest, RejectedFramesStillReleaseOnePacket) {
  struct Case {
    const char* name;
    std::vector<uint8_t> message;
    const char* line;
  };
  const Case cases[] = {
      {"length field one too high", Join(Text("0010"), Hex("21 80 01 01 01 00 01 A0 FF FF")),
       "[Proc_Wireless_Socket]接收无线数据包错误 NACK1"},
      {"too short", Join(Text("0005"), Hex("21 80 01 FF FF")),
       "[Proc_Wireless_Socket]接收无线数据包错误 NACK2"},
      {"nothing after the prefix", Text("0000"), "[Proc_Wireless_Socket]接收无线数据包错误 NACK3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DeviceTables.Wireless[0].Opened = 1;
    Queue(1, kPacket);
    int result = 0;
    EXPECT_EQ(HexOf(Connection(c.message, &result)), HexOf(kPacket));
    EXPECT_EQ(result, -1);
    EXPECT_EQ(QueueLength(1), 0);
    EXPECT_NE(Log().find(c.line), std::string::npos);
  }
}

TEST_F(NetworkLinkTest, WrongChecksumIsDispatched) {
  DeviceTables.Wireless[0].Opened = 1;
  Queue(1, kPacket);
  int result = -9;
  EXPECT_EQ(HexOf(Connection(Join(Text("0010"), Hex("21 80 01 01 01 00 00 00 FF FF")), &result)),
            HexOf(kPacket));
  EXPECT_EQ(result, 0);
}

TEST_F(NetworkLinkTest, MessageDumpAtLevelTwo) {
  DeviceTables.LogLevel = 2;
  int result = 0;
  Connection(Join(Text("0010"), kPoll), &result);
  EXPECT_NE(Log().find("[Proc_Wireless_Socket]接收无线数据包，长度=14\n"
                       "30 30 31 30 21 80 01 01 01 00 00 A0 FF FF "),
            std::string::npos);
}

// A controller that sends only the prefix: after the 2 s silence its group's next packet
// still goes out and the failure is logged.
TEST_F(NetworkLinkTest, PrefixAloneGetsTheNextPacketAfterTheWait) {
  DeviceTables.Wireless[0].Opened = 1;
  Queue(1, kPacket);
  int result = 0;
  EXPECT_EQ(HexOf(Connection(Text("0010"), &result, false)), HexOf(kPacket));
  EXPECT_EQ(result, -2);
  EXPECT_NE(Log().find("[Proc_Wireless_Socket]线程接收无线数据包失败：-2"), std::string::npos);
}

TEST_F(NetworkLinkTest, AFailedAnswerLeavesTheConnectionToItsOwner) {
  // The controller has gone before the answer: whatever the send does, the thread ends
  // cleanly and the entry is settled as sent or failed, never sent twice.
  DeviceTables.Wireless[0].Opened = 1;
  Queue(1, kPacket, 1);
  plat::Socket pair[2];
  ASSERT_EQ(plat::TcpPair(pair), 0);
  const auto m = Join(Text("0010"), kPoll);
  ASSERT_EQ(plat::SendAll(pair[1], m.data(), m.size()), 0);
  plat::CloseSocket(pair[1]);
  EXPECT_EQ(HandleControllerConnection(pair[0]), 0);
  // The failed send only marked the link: its socket is left for the loop to close, once.
  EXPECT_TRUE(StillOpen(pair[0]));
  plat::CloseSocket(pair[0]);
  EXPECT_NE(Slot(1, 0).State, kStateQueued);
}

// The listener proper, only when port 9002 is free here (other suites may run at once).
TEST_F(NetworkLinkTest, ListenerServesControllersOnPort9002) {
  const plat::Socket probe = plat::TcpListen("127.0.0.1", kControllerPort, 1);
  if (probe == plat::kInvalidSocket) GTEST_SKIP() << "port 9002 is in use";
  plat::CloseSocket(probe);

  Network(2, "127.0.0.1");  // a second network group: still one listener
  StartControllerLinks();
  EXPECT_EQ(DeviceTables.NetworkListenerStarted, 1);
  plat::Socket c = plat::kInvalidSocket;
  for (int i = 0; i < 200 && c == plat::kInvalidSocket; ++i) {
    c = plat::TcpConnect("127.0.0.1", kControllerPort);
    if (c == plat::kInvalidSocket) plat::SleepMs(10);
  }
  ASSERT_NE(c, plat::kInvalidSocket);
  const auto m = Join(Text("0010"), kPoll);
  ASSERT_EQ(plat::SendAll(c, m.data(), m.size()), 0);
  EXPECT_EQ(HexOf(ReadUntilClosed(c)), HexOf(kOpenReplyTo80));
  plat::CloseSocket(c);
  EXPECT_NE(Log().find("[ServiceWirelessSocket]网络无线服务启动..."), std::string::npos);
  // Let the connection thread finish before the tables are reset.
  plat::SleepMs(200);
}

}  // namespace
