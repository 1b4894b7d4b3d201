// Faults from callers and controllers against the real library: silent and cut-off requests,
// random bytes, format characters, short, garbled, oversized and cut-off controller frames,
// line noise and a line that hangs up. After each the driver must still serve a normal call
// and deliver its packet, and hold no more threads and descriptors (handles) than before.
#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "controller_sim.h"
#include "driver_host.h"
#include "fault_support.h"
#include "platform/platform.h"
#include "serial_peer.h"
#include "test_support.h"

using namespace system_support;
using namespace fault_support;
using testing_support::Hex;
using testing_support::HexOf;
using testing_support::TempDir;

namespace {

const std::string kOpenReply80 = "80 21 01 01 15 00 05 01 61 00 00 00 D1 FF FF";
// TWP screen 1 (bus address 0xE1), ticket A001, window 3.
const std::string kNumberA001E1 = "E1 21 01 01 07 00 05 03 01 41 00 01 80 FF FF";

// Group 1 on the network without acknowledgement: screen 1 (window 3, number packets) and
// screen 2 (window 4, text packets of its newest row, wide enough for a whole line).
const std::string kBaseConfig =
    "[Log]\r\nLogLevel=2\r\n"
    "[Wireless1]\r\nEnabled=1\r\nConnectType=2\r\nIP=127.0.0.1\r\nHasWirelessACK=0\r\n"
    "[Twp1]\r\nEnabled=1\r\nGroupNo=1\r\nNoInGroup=1\r\nShowWindows=3\r\n"
    "[Twp2]\r\nEnabled=1\r\nGroupNo=1\r\nNoInGroup=2\r\nShowWindows=4\r\nShowTicketStyle=3\r\n"
    "Width=16\r\n";

// Group 2 on a serial line, screen 3 for window 5.
std::string SerialGroup(int port) {
  return "[Wireless2]\r\nEnabled=1\r\nConnectType=1\r\nComPort=" + std::to_string(port) +
         "\r\nHasWirelessACK=0\r\n"
         "[Twp3]\r\nEnabled=1\r\nGroupNo=2\r\nNoInGroup=3\r\nShowWindows=5\r\n";
}

// The number packet the driver queues for a TWP screen: ticket letter code, letter, number.
std::vector<uint8_t> NumberPacket(uint8_t bus, uint8_t window, char letter, uint16_t number) {
  return ControllerFrame(bus, 0x21, 0x07,
                         {window, static_cast<uint8_t>(letter - 0x40), static_cast<uint8_t>(letter),
                          static_cast<uint8_t>(number >> 8), static_cast<uint8_t>(number & 0xFF)});
}

std::vector<uint8_t> Poll(uint8_t source) { return ControllerFrame(0x21, source, 0x01); }

size_t Count(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
  return n;
}

class Faults : public testing::Test {
 protected:
  void SetUp() override { plat::SocketStartup(); }

  // Loads the driver, opens group 1's controller, runs one call through the whole road (so
  // whatever the system makes lazily exists) and takes the resource baseline.
  void Start(const std::string& extra = "") {
    testing_support::WriteFileBytes(dir_.file("DeviceDriverConf.ini"), kBaseConfig + extra);
    ASSERT_TRUE(LoadDriver(dir_.path(), &api_));
    ASSERT_TRUE(WaitForLog(dir_.path(), "PDJ", "[ServiceDevice]设备操作服务启动...", 5000));
    ASSERT_TRUE(WaitForLog(dir_.path(), "PDJ", "[ServiceWirelessSocket]网络无线服务启动...", 5000));
    ASSERT_EQ(HexOf(PollUntilAnswer(0x80, 5000)), kOpenReply80);
    ASSERT_EQ(api_.ShowCallInfo(1, "A000", "3", "1", 0), 0);
    ASSERT_EQ(PollUntilAnswer(0x80, 5000), NumberPacket(0xE1, 3, 'A', 0));
    baseline_ = QuietCounts();
  }

  // The driver still answers a normal call, delivers its packet on the next polls, and has
  // come back to the baseline's threads and handles. (No SCOPED_TRACE in these cases: on
  // Windows it starts a googletest watcher thread that lives as long as the main thread.)
  void ExpectStillServes() {
    EXPECT_EQ(api_.ShowCallInfo(1, "A001", "3", "1", 0), 0) << "a normal call after the fault";
    const std::vector<uint8_t> expected = Hex(kNumberA001E1);
    EXPECT_TRUE(PollFromUntil(nullptr, Poll(0x80), 8000,
                              [&](const std::vector<uint8_t>& a) { return a == expected; }))
        << "the packet of the normal call after the fault was not delivered";
    bool settled = false;
    Resources now = WaitForSettle(baseline_, 10000, &settled);
    EXPECT_TRUE(settled) << "left behind: before the fault " << Describe(baseline_)
                         << ", after it " << Describe(now);
  }

  std::string Pdj() { return ReadLog(dir_.path(), "PDJ"); }

  // Waits (bounded) until the PDJ log holds `needle` at least `times` times: a handler closes
  // its connection before it writes its line.
  bool WaitForPdjCount(const std::string& needle, size_t times) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (Count(Pdj(), needle) < times) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
  }

  TempDir dir_;
  DriverApi api_;
  Resources baseline_;
};

}  // namespace

TEST_F(Faults, NumberPacketHelperMatchesTheWireBytes) {
  EXPECT_EQ(HexOf(NumberPacket(0xE1, 3, 'A', 1)), kNumberA001E1);
}

// ---------------------------------------------------------------------------------------------
// Callers on port 2011.

TEST_F(Faults, SilentCallersAreClosedAfterTheReceiveWaitWhileOthersAreServed) {
  Start();
  constexpr int kSilent = 20;
  std::vector<plat::Socket> silent;
  for (int i = 0; i < kSilent; ++i) {
    plat::Socket s = plat::TcpConnect("127.0.0.1", kRequestPort);
    ASSERT_NE(s, plat::kInvalidSocket);
    silent.push_back(s);
  }
  // The server goes on accepting while the silent ones wait.
  EXPECT_EQ(api_.ShowCallInfo(1, "A002", "3", "1", 0), 0);
  for (plat::Socket s : silent) {
    Received r = ReadUntilClosed(s, 6000);
    EXPECT_TRUE(r.closed) << "a silent connection was never closed";
    EXPECT_TRUE(r.bytes.empty()) << "a silent connection got " << HexOf(r.bytes);
    plat::CloseSocket(s);
  }
  EXPECT_TRUE(WaitForPdjCount("[Proc_OperateDevice_Socket]接收的数据数据长度不足!", kSilent));
  ExpectStillServes();
}

// An application that calls from short-lived threads of its own: each call's waits leave
// nothing behind in the library once its thread has ended (under Wine a waiting call keeps one
// event for its thread, which must go with the thread).
TEST_F(Faults, CallsFromThreadsThatEndLeaveNothingBehind) {
  Start();
  constexpr int kThreads = 24;
  std::vector<int> results(kThreads, -1);
  for (int round = 0; round < 3; ++round) {
    std::vector<std::thread> callers;
    for (int i = 0; i < kThreads / 3; ++i) {
      const int slot = round * (kThreads / 3) + i;
      callers.emplace_back([this, &results, slot] {
        results[static_cast<size_t>(slot)] = api_.ShowCallInfo(1, "A002", "3", "1", 0);
      });
    }
    for (std::thread& t : callers) t.join();
  }
  for (int r : results) EXPECT_EQ(r, 0);
  ExpectStillServes();
}

TEST_F(Faults, IncompleteRequestsAreClosedWithoutAReply) {
  Start();
  struct Case {
    const char* what;
    std::string bytes;
    bool end_sending;  // the caller ends its side after the bytes
  };
  const std::vector<Case> cases = {
      {"two prefix characters", "00", false},
      {"the prefix alone", "0025", false},
      {"half a request", "00253800011000", false},
      {"half a request, then the caller ends its side", "00253800011000", true},
      {"a prefix of 9999 with a short body", "99993800011", false},
      {"a negative prefix", "-001", true},
      {"nothing, then the caller ends its side", "", true},
  };
  std::vector<plat::Socket> sockets;
  for (const Case& c : cases) {
    plat::Socket s = plat::TcpConnect("127.0.0.1", kRequestPort);
    ASSERT_NE(s, plat::kInvalidSocket) << c.what;
    if (!c.bytes.empty()) plat::SendAll(s, c.bytes.data(), c.bytes.size());
    if (c.end_sending) plat::ShutdownSend(s);
    sockets.push_back(s);
  }
  // While they wait for the rest of their requests, a whole call is answered at once: none of
  // them keeps the listener through its wait (each lasts the 2 s receive gap).
  const auto call_start = std::chrono::steady_clock::now();
  EXPECT_EQ(api_.ShowCallInfo(1, "A002", "3", "1", 0), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - call_start, std::chrono::milliseconds(1500))
      << "a call waited for the incomplete requests";
  for (size_t i = 0; i < cases.size(); ++i) {
    Received r = ReadUntilClosed(sockets[i], 6000);
    EXPECT_TRUE(r.closed) << cases[i].what << ": never closed";
    EXPECT_TRUE(r.bytes.empty()) << cases[i].what << ": got " << AsText(r.bytes);
    plat::CloseSocket(sockets[i]);
  }
  EXPECT_TRUE(WaitForPdjCount("[Proc_OperateDevice_Socket]接收的数据数据长度不足!", cases.size()));
  ExpectStillServes();
}

TEST_F(Faults, APrefixOf9999IsCutTo2047BytesAndHandled) {
  Start();
  // A whole show-call request for screen 1, ticket B999, window 3, then filler up to 2047.
  std::string request = "9999" "38" "0001" "1" "0004" "B999" "0001" "3" "0001" "1";
  request.resize(4 + 2047, 'x');
  Received r = RequestExchange(request, false, 4000);
  EXPECT_EQ(AsText(r.bytes), "0009000000010");
  EXPECT_TRUE(r.closed);
  EXPECT_EQ(HexOf(PollUntilAnswer(0x80, 5000)), HexOf(NumberPacket(0xE1, 3, 'B', 999)));
  ExpectStillServes();
}

TEST_F(Faults, RandomBytesOnTheRequestPortGetAReplyOrNone) {
  Start();
  std::mt19937 rng(20112011u);
  const std::string alphabet = "0123456789389%s#*-+ \x80\xA0\xFF";
  struct Sent {
    std::string bytes;
    bool framed;  // its prefix announces exactly the body that follows
    plat::Socket socket;
  };
  std::vector<Sent> sent;
  for (int i = 0; i < 24; ++i) {
    Sent m;
    m.framed = i % 2 == 0;
    size_t length = rng() % 120;
    std::string body;
    for (size_t k = 0; k < length; ++k) {
      // Mostly characters the parser looks at, some arbitrary bytes.
      body += rng() % 4 == 0 ? static_cast<char>(rng() & 0xFF)
                                : alphabet[rng() % alphabet.size()];
    }
    if (m.framed) {
      if (body.size() >= 2) {
        body[0] = "23"[rng() % 2];
        body[1] = "89"[rng() % 2];
      }
      m.bytes = testing_support::LengthPrefixed(body);
    } else {
      m.bytes = body;
    }
    m.socket = plat::TcpConnect("127.0.0.1", kRequestPort);
    ASSERT_NE(m.socket, plat::kInvalidSocket);
    plat::SendAll(m.socket, m.bytes.data(), m.bytes.size());
    plat::ShutdownSend(m.socket);
    sent.push_back(m);
  }
  for (Sent& m : sent) {
    // Long enough for a request that happens to be a status query waiting for its answer.
    Received r = ReadUntilClosed(m.socket, 8000);
    plat::CloseSocket(m.socket);
    EXPECT_TRUE(r.closed) << "never closed after " << HexOf(std::vector<uint8_t>(m.bytes.begin(), m.bytes.end()));
    if (m.framed) {
      EXPECT_TRUE(IsReply(r.bytes))
          << "a complete message got " << AsText(r.bytes) << " for "
          << HexOf(std::vector<uint8_t>(m.bytes.begin(), m.bytes.end()));
    } else {
      EXPECT_TRUE(r.bytes.empty() || IsReply(r.bytes)) << "got " << AsText(r.bytes);
    }
  }
  ExpectStillServes();
}

TEST_F(Faults, FormatCharactersInATicketAreKeptLiterally) {
  Start();
  // Screen 1 shows number packets, which take only a ticket starting with a letter or digit.
  EXPECT_EQ(api_.ShowCallInfo(1, "%s%n%x", "3", "1", 0), 402004);
  EXPECT_NE(Pdj().find("[Proc_OperateDevice_Socket]接收数据包：0027380001" "10006%s%n%x0001" "30001" "1"),
            std::string::npos);
  EXPECT_NE(ReadLog(dir_.path(), "TWP").find("[ShowCallInfo]iAddr=[1]，pNumber=[%s%n%x]"),
            std::string::npos);
  // Screen 2 shows its newest row as text: the ticket travels as it was given.
  EXPECT_EQ(api_.ShowCallInfo(2, "%s%n%x", "4", "1", 0), 0);
  std::vector<uint8_t> packet = PollUntilAnswer(0x80, 5000);
  ASSERT_FALSE(packet.empty());
  EXPECT_EQ(packet[0], 0xE2);
  EXPECT_NE(AsText(packet).find("%s%n%x"), std::string::npos) << HexOf(packet);
  ExpectStillServes();
}

// ---------------------------------------------------------------------------------------------
// Controllers on port 9002.

TEST_F(Faults, AControllerSendingOnlyAPrefixStillGetsTheNextPacket) {
  Start();
  struct Case {
    const char* what;
    const char* bytes;
    const char* logged;
    uint16_t ticket;
  };
  const Case cases[] = {
      {"the prefix alone", "0015", "[Proc_Wireless_Socket]线程接收无线数据包失败：-2", 1},
      {"half the prefix", "00", "[Proc_Wireless_Socket]线程接收无线数据包失败：-1", 2},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(api_.ShowCallInfo(1, ("B00" + std::to_string(c.ticket)).c_str(), "3", "1", 0), 0);
    plat::Socket s = plat::TcpConnect("127.0.0.1", kControllerPort);
    ASSERT_NE(s, plat::kInvalidSocket);
    plat::SendAll(s, c.bytes, std::strlen(c.bytes));
    // After the 2-second receive wait the waiting packet goes out on this connection.
    Received r = ReadUntilClosed(s, 5000);
    plat::CloseSocket(s);
    EXPECT_EQ(HexOf(r.bytes), HexOf(NumberPacket(0xE1, 3, 'B', c.ticket))) << c.what;
    EXPECT_TRUE(r.closed) << c.what;
    EXPECT_TRUE(WaitForLog(dir_.path(), "PDJ", c.logged, 2000)) << c.what;
  }
  ExpectStillServes();
}

TEST_F(Faults, GarbageFromTheControllerIsRejectedAndServingGoesOn) {
  Start();
  std::mt19937 rng(90029002u);
  for (int i = 0; i < 24; ++i) {
    std::string wire;
    size_t length = 1 + rng() % 60;
    std::string body;
    for (size_t k = 0; k < length; ++k) body += static_cast<char>(rng() & 0xFF);
    switch (i % 3) {
      case 0: {  // a prefix that matches the garbage
        wire = testing_support::LengthPrefixed(body);
        break;
      }
      case 1:  // a prefix of letters (read as 0)
        wire = "zq!?" + body;
        break;
      default: {  // a frame's shape, terminator included, with a garbled length field
        body += "\xFF\xFF";
        wire = testing_support::LengthPrefixed(body);
        break;
      }
    }
    plat::Socket s = plat::TcpConnect("127.0.0.1", kControllerPort);
    ASSERT_NE(s, plat::kInvalidSocket);
    plat::SendAll(s, wire.data(), wire.size());
    plat::ShutdownSend(s);
    Received r = ReadUntilClosed(s, 4000);
    plat::CloseSocket(s);
    EXPECT_TRUE(r.closed) << "garbage " << i << " left open";
    // Nothing is queued: whatever comes back can only be a whole frame (an open reply).
    if (!r.bytes.empty()) {
      ASSERT_GE(r.bytes.size(), 2u);
      EXPECT_EQ(r.bytes[r.bytes.size() - 1], 0xFF);
      EXPECT_EQ(r.bytes[r.bytes.size() - 2], 0xFF);
    }
  }
  EXPECT_TRUE(WaitForPdjCount("[Proc_Wireless_Socket]接收无线数据包错误 NACK", 1));
  // A rejected frame still releases the next waiting packet.
  ASSERT_EQ(api_.ShowCallInfo(1, "B003", "3", "1", 0), 0);
  EXPECT_EQ(HexOf(TcpExchange(Hex("21 80 01 01 01 00 07 A0 FF FF"), 3000)),
            HexOf(NumberPacket(0xE1, 3, 'B', 3)));
  ExpectStillServes();
}

TEST_F(Faults, OversizedFramesAreCutAt2047BytesAndRejected) {
  Start();
  struct Case {
    size_t frame_bytes;
    uint16_t ticket;
  };
  const Case cases[] = {{3000, 4}, {5000, 5}};
  for (const Case& c : cases) {
    const std::string what = "a frame of " + std::to_string(c.frame_bytes) + " bytes";
    ASSERT_EQ(api_.ShowCallInfo(1, ("B00" + std::to_string(c.ticket)).c_str(), "3", "1", 0), 0);
    std::vector<uint8_t> frame = ControllerFrame(0x21, 0x80, 0x01,
                                                 std::vector<uint8_t>(c.frame_bytes - 10, 0x11));
    ASSERT_EQ(frame.size(), c.frame_bytes);
    // Cut to 2047 bytes the frame has no terminator: rejected, and the packet still goes out.
    EXPECT_EQ(HexOf(TcpExchange(frame, 4000)), HexOf(NumberPacket(0xE1, 3, 'B', c.ticket)))
        << what;
    const std::string head =
        "[Proc_Wireless_Socket]接收无线数据包，长度=" + std::to_string(c.frame_bytes + 4);
    ASSERT_TRUE(WaitForLog(dir_.path(), "PDJ", head, 2000)) << what;
    // The dump holds every received byte: the prefix and 2047 frame bytes.
    std::string pdj = Pdj();
    size_t at = pdj.find(head);
    size_t dump = pdj.find('\n', at) + 1;
    size_t end = pdj.find('\n', dump);
    std::string hex = pdj.substr(dump, end - dump);
    if (!hex.empty() && hex.back() == '\r') hex.pop_back();
    EXPECT_EQ(Count(hex, " "), 4u + 2047u) << what << ": dump of " << hex.size() << " characters";
  }
  EXPECT_TRUE(WaitForPdjCount("[Proc_Wireless_Socket]接收无线数据包错误 NACK2", 2));
  ExpectStillServes();
}

TEST_F(Faults, AFrameCutOffMidwayReleasesTheNextPacket) {
  Start();
  const std::vector<uint8_t> poll = Poll(0x80);
  for (bool end_sending : {true, false}) {
    const char* what = end_sending ? "the controller ends its side" : "the controller goes quiet";
    const uint16_t ticket = end_sending ? 6 : 7;
    ASSERT_EQ(api_.ShowCallInfo(1, ("B00" + std::to_string(ticket)).c_str(), "3", "1", 0), 0);
    plat::Socket s = plat::TcpConnect("127.0.0.1", kControllerPort);
    ASSERT_NE(s, plat::kInvalidSocket) << what;
    std::vector<uint8_t> wire = {'0', '0', '1', '0'};
    wire.insert(wire.end(), poll.begin(), poll.begin() + 6);
    plat::SendAll(s, wire.data(), wire.size());
    if (end_sending) plat::ShutdownSend(s);
    Received r = ReadUntilClosed(s, 5000);
    plat::CloseSocket(s);
    EXPECT_EQ(HexOf(r.bytes), HexOf(NumberPacket(0xE1, 3, 'B', ticket))) << what;
    EXPECT_TRUE(r.closed) << what;
  }
  EXPECT_TRUE(WaitForPdjCount("[Proc_Wireless_Socket]线程接收无线数据包失败：-2", 2));
  ExpectStillServes();
}

// ---------------------------------------------------------------------------------------------
// The serial line.

TEST_F(Faults, LineNoiseOnTheSerialLineIsDropped) {
  SerialPeer line;
  int port = 0;
  if (!line.Open(&port)) GTEST_SKIP() << "no serial line on this machine";
  Start(SerialGroup(port));
  ASSERT_TRUE(WaitForLog(dir_.path(), "PDJ", "[ServiceWirelessCom]第[2]组无线服务启动", 5000));
  std::mt19937 rng(77007700u);
  auto noise = [&](size_t count) {
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i < count; ++i) bytes.push_back(static_cast<uint8_t>(rng() % 0xFF));
    return bytes;  // never 0xFF: the terminator comes only where the test puts it
  };
  const std::vector<uint8_t> terminator = {0xFF, 0xFF};
  // Noise ended by a terminator; a burst longer than the receive buffer; short "frames";
  // a frame whose checksum is wrong; a poll with noise in front of it.
  std::vector<std::vector<uint8_t>> chunks = {noise(600), terminator, noise(5000), terminator,
                                              Hex("01 FF FF"), Hex("21 80 01 01 01 00 FF FF"),
                                              Hex("21 80 01 01 01 00 00 5A FF FF")};
  std::vector<uint8_t> noisy_poll = noise(3);
  std::vector<uint8_t> poll = Poll(0x80);
  noisy_poll.insert(noisy_poll.end(), poll.begin(), poll.end());
  chunks.push_back(noisy_poll);
  for (const auto& chunk : chunks) ASSERT_TRUE(line.Write(chunk));
  EXPECT_TRUE(line.ReadFor(1000).empty()) << "noise was answered";
  // A clean poll after the noise opens the controller; the next one takes a waiting packet.
  ASSERT_TRUE(line.Write(poll));
  EXPECT_EQ(HexOf(line.ReadFrame(3000)), kOpenReply80);
  // The group counts as opened only after the pause that follows the open reply; this line is
  // written once it does.
  ASSERT_TRUE(WaitForLog(dir_.path(), "PDJ",
                         "[tran_proc_wireless]轮询时发送『开通』响应命令，组号[2]", 5000));
  ASSERT_EQ(api_.ShowCallInfo(3, "C001", "5", "1", 0), 0);
  ASSERT_TRUE(line.Write(poll));
  EXPECT_EQ(HexOf(line.ReadFrame(3000)), HexOf(NumberPacket(0xE3, 5, 'C', 1)));
  ExpectStillServes();
}

TEST_F(Faults, ASerialLineThatHangsUpEndsOnlyItsOwnLink) {
#ifdef _WIN32
  // Under Wine the test reaches the line through a bridge that keeps the pseudo-terminal
  // open, and a hung-up COM port reads as "no byte waiting": no hang-up can be made.
  GTEST_SKIP() << "a serial hang-up cannot be made under Wine";
#endif
  SerialPeer line;
  int port = 0;
  if (!line.Open(&port)) GTEST_SKIP() << "no serial line on this machine";
  Start(SerialGroup(port));
  ASSERT_TRUE(WaitForLog(dir_.path(), "PDJ", "[ServiceWirelessCom]第[2]组无线服务启动", 5000));
  ASSERT_TRUE(line.Write(Poll(0x80)));
  ASSERT_EQ(HexOf(line.ReadFrame(3000)), kOpenReply80);
  baseline_ = QuietCounts();
  line.HangUp();
  // The serial link's thread ends and its port is closed.
  Resources fewer = baseline_;
  fewer.threads -= 1;
  if (fewer.handles > 0) fewer.handles -= 2;  // the test's end and the driver's end
  bool settled = false;
  Resources now = WaitForSettle(fewer, 5000, &settled);
  EXPECT_TRUE(settled) << "after the hang-up: before " << Describe(baseline_) << ", now "
                       << Describe(now);
  // A call for the dead line's group is still answered (queued; nobody waits for it).
  EXPECT_EQ(api_.ShowCallInfo(3, "C002", "5", "1", 0), 0);
  ExpectStillServes();
}
