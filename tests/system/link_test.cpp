// Calls that travel to a simulated controller and come back acknowledged, over TCP port 9002
// and over a serial line, with the exact bytes on the wire.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>

#include "controller_sim.h"
#include "driver_host.h"
#include "platform/platform.h"
#include "serial_peer.h"
#include "test_support.h"
#include "timed_line.h"

using namespace system_support;
using testing_support::Hex;
using testing_support::HexOf;
using testing_support::TempDir;
using testing_support::LineTiming;
using testing_support::NameOf;
using testing_support::TimedLine;

namespace {

const std::string kOpenReply80 = "80 21 01 01 15 00 05 01 61 00 00 00 D1 FF FF";
const std::string kStatusQueryE1 = "E1 21 01 01 1A 00 05 02 00 00 00 00 DD FF FF";
// TWP screen 1 (bus address 0xE1), ticket A001, window 3 (sent as " 3").
const std::string kNumberA001E1 = "E1 21 01 01 07 00 05 03 01 41 00 01 80 FF FF";

std::string NetworkConfig(int ack) {
  return "[Log]\r\nLogLevel=2\r\n"
         "[Wireless1]\r\nEnabled=1\r\nConnectType=2\r\nIP=127.0.0.1\r\nHasWirelessACK=" +
         std::to_string(ack) +
         "\r\n"
         "[Twp1]\r\nEnabled=1\r\nGroupNo=1\r\nNoInGroup=1\r\nShowWindows=3\r\n";
}

class Link : public testing::Test {
 protected:
  void Load(const std::string& ini) {
    testing_support::WriteFileBytes(dir_.file("DeviceDriverConf.ini"), ini);
    ASSERT_TRUE(LoadDriver(dir_.path(), &api_));
  }
  std::future<int> ShowAsync(int screen, const char* ticket, const char* window) {
    return std::async(std::launch::async,
                      [=, this] { return api_.ShowCallInfo(screen, ticket, window, "1", 0); });
  }
  std::future<int> StatusAsync(int screen) {
    return std::async(std::launch::async, [=, this] { return api_.GetDeviceStatus(screen, 0); });
  }
  TempDir dir_;
  DriverApi api_;
};

std::vector<uint8_t> AckFrom(uint8_t address) { return ControllerFrame(0x21, address, 0x61); }
std::vector<uint8_t> StatusReplyFrom(uint8_t address) {
  return ControllerFrame(0x21, address, 0x68, {1, 2, 3, 4, 5, 0, 7, 8});
}

}  // namespace

TEST_F(Link, NetworkCallIsAnsweredAfterTheScreensAcknowledgement) {
  Load(NetworkConfig(1));
  std::future<int> call = ShowAsync(1, "A001", "3");
  EXPECT_EQ(HexOf(PollUntilAnswer(0x80, 5000)), kOpenReply80);
  EXPECT_EQ(HexOf(PollUntilAnswer(0x80, 5000)), kNumberA001E1);
  EXPECT_EQ(call.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  // The acknowledgement releases the waiting caller; nothing else is queued, so no answer.
  EXPECT_TRUE(TcpExchange(AckFrom(0xE1), 1000).empty());
  ASSERT_EQ(call.wait_for(std::chrono::seconds(3)), std::future_status::ready);
  EXPECT_EQ(call.get(), 0);
  EXPECT_TRUE(WaitForLog(dir_.path(), "PDJ", "[ProcWirelessACK]第[1]组返回无线ACK", 2000));
}

TEST_F(Link, StatusQueryIsAnsweredByAStatusReply) {
  Load(NetworkConfig(0));
  std::future<int> status = StatusAsync(1);
  EXPECT_EQ(HexOf(PollUntilAnswer(0x80, 5000)), kOpenReply80);
  EXPECT_EQ(HexOf(PollUntilAnswer(0x80, 5000)), kStatusQueryE1);
  TcpExchange(StatusReplyFrom(0xE1), 1000);
  ASSERT_EQ(status.wait_for(std::chrono::seconds(3)), std::future_status::ready);
  EXPECT_EQ(status.get(), 0);
}

TEST_F(Link, AnUnknownAddressIsClosedWithoutAByteRead) {
  std::string ini = NetworkConfig(0);
  ini.replace(ini.find("IP=127.0.0.1"), 12, "IP=127.0.0.9");
  Load(ini);
  ASSERT_EQ(api_.GetDeviceStatus(13, 0), 402006);  // the server and listener are up by now
  ASSERT_TRUE(WaitForLog(dir_.path(), "PDJ", "[ServiceWirelessSocket]", 5000));
  plat::Socket s = plat::TcpConnect("127.0.0.1", 9002);
  ASSERT_NE(s, plat::kInvalidSocket);
  // Closed at once: well before the 2-second receive wait would have run out.
  auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(plat::WaitReadable(s, 1500), 1);
  char b;
  EXPECT_LE(plat::Recv(s, &b, 1), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
  plat::CloseSocket(s);
  EXPECT_TRUE(WaitForLog(
      dir_.path(), "PDJ",
      "[Proc_Wireless_Socket]网络模块IP(127.0.0.1)没有在配置文件中设置，不做处理", 2000));
}

TEST_F(Link, EveryRejectedFrameStillReleasesTheNextPacket) {
  Load(NetworkConfig(0));
  EXPECT_EQ(HexOf(PollUntilAnswer(0x80, 5000)), kOpenReply80);
  ASSERT_EQ(api_.ShowCallInfo(1, "A001", "3", "1", 0), 0);
  ASSERT_EQ(api_.ShowCallInfo(1, "A002", "3", "1", 0), 0);
  ASSERT_EQ(api_.ShowCallInfo(1, "A003", "3", "1", 0), 0);
  // NACK1: the length field one too high.
  std::vector<uint8_t> bad_length = ControllerFrame(0x21, 0x80, 0x01);
  bad_length[6] = 0x01;
  EXPECT_EQ(HexOf(TcpExchange(bad_length, 2000)), kNumberA001E1);
  // NACK2: no terminator.
  std::vector<uint8_t> no_end = ControllerFrame(0x21, 0x80, 0x01);
  no_end.back() = 0x00;
  EXPECT_EQ(HexOf(TcpExchange(no_end, 2000)), "E1 21 01 01 07 00 05 03 01 41 00 02 83 FF FF");
  // NACK3: an empty message.
  EXPECT_FALSE(TcpExchange({}, 2000).empty());
  std::string pdj = ReadLog(dir_.path(), "PDJ");
  EXPECT_NE(pdj.find("[Proc_Wireless_Socket]接收无线数据包错误 NACK1"), std::string::npos);
  EXPECT_NE(pdj.find("[Proc_Wireless_Socket]接收无线数据包错误 NACK2"), std::string::npos);
  EXPECT_NE(pdj.find("[Proc_Wireless_Socket]接收无线数据包错误 NACK3"), std::string::npos);
}

namespace {

std::string SerialConfig(int port, int reconnect_seconds) {
  return "[Log]\r\nLogLevel=2\r\n[Wireless1]\r\nEnabled=1\r\nConnectType=1\r\nComPort=" +
         std::to_string(port) +
         "\r\nHasWirelessACK=1\r\nReconnectSeconds=" + std::to_string(reconnect_seconds) +
         "\r\n[Twp1]\r\nEnabled=1\r\nGroupNo=1\r\nNoInGroup=1\r\nShowWindows=3\r\n";
}

std::string NoAckSerialConfig(int port, int reconnect_seconds) {
  std::string ini = SerialConfig(port, reconnect_seconds);
  ini.replace(ini.find("HasWirelessACK=1"), 16, "HasWirelessACK=0");
  return ini;
}

using testing_support::CountOf;

// Waits (bounded) until the PDJ log holds `text` `count` times.
bool WaitForCount(const std::string& folder, const std::string& text, size_t count) {
  for (int i = 0; i < 100; ++i) {
    if (CountOf(ReadLog(folder, "PDJ"), text) >= count) return true;
    plat::SleepMs(100);
  }
  return false;
}

const char kSerialStarted[] = "[ServiceWirelessCom]第[1]组无线服务启动";
const char kSerialRetrying[] = "连接中断，1秒后重试";
// Written once the controller counts as opened: the next poll may come.
const char kOpenedLine[] = "[tran_proc_wireless]轮询时发送『开通』响应命令，组号[1]";
// Written once a call's packet waits in group 1's queue.
const char kQueuedLine[] = "[PushOperCommand]设备操作命令进入第[1]组队列";

}  // namespace

// A case with a controller at the far end of a serial line; skipped where this machine has none.
class SerialLink : public Link {
 protected:
  // How the line takes its bytes: an instant line here; the suites on timed lines say.
  virtual LineTiming Timing() const { return LineTiming::kInstant; }
  void SetUp() override {
    if (!line_.Open(&port_)) GTEST_SKIP() << "no serial line on this machine";
    if (Timing() == LineTiming::kTimed) line_.Pace(TimedLine::kBaud);
  }
  // Loads group 1 on the line; true once its link serves it.
  bool Start(int reconnect_seconds) {
    Load(SerialConfig(port_, reconnect_seconds));
    return WaitForCount(dir_.path(), kSerialStarted, 1);
  }
  // The controller polls once and gets the open reply; true once the driver counts it as
  // opened (`times` is how often that has happened in this case, this one included).
  bool PollUntilOpened(size_t times) {
    if (!line_.Write(ControllerFrame(0x21, 0x80, 0x01))) return false;
    EXPECT_EQ(HexOf(line_.ReadFrame(3000)), kOpenReply80);
    return WaitForCount(dir_.path(), kOpenedLine, times);
  }
  SerialPeer line_;
  int port_ = 0;
};

// The deliveries of a serial line, on an instant line and on one with a real line's timing.
class SerialLinkOnLine : public SerialLink, public testing::WithParamInterface<LineTiming> {
 protected:
  LineTiming Timing() const override { return GetParam(); }
};

INSTANTIATE_TEST_SUITE_P(Lines, SerialLinkOnLine,
                         testing::Values(LineTiming::kInstant, LineTiming::kTimed),
                         [](const testing::TestParamInfo<LineTiming>& p) { return NameOf(p.param); });

TEST_P(SerialLinkOnLine, SerialCallIsAnsweredAfterTheScreensAcknowledgement) {
  Load("[Log]\r\nLogLevel=2\r\n[Wireless1]\r\nEnabled=1\r\nConnectType=1\r\nComPort=" +
       std::to_string(port_) +
       "\r\nHasWirelessACK=1\r\n[Twp1]\r\nEnabled=1\r\nGroupNo=1\r\nNoInGroup=1\r\nShowWindows="
       "3\r\n");
  ASSERT_TRUE(WaitForLog(dir_.path(), "PDJ", "[ServiceWirelessCom]第[1]组无线服务启动", 5000));
  std::future<int> call = ShowAsync(1, "A001", "3");
  ASSERT_TRUE(line_.Write(ControllerFrame(0x21, 0x80, 0x01)));
  EXPECT_EQ(HexOf(line_.ReadFrame(3000)), kOpenReply80);
  // The group counts as opened only after the pause that follows the open reply; this line is
  // written once it does, and only then does a poll take the queued packet.
  ASSERT_TRUE(WaitForLog(dir_.path(), "PDJ",
                         "[tran_proc_wireless]轮询时发送『开通』响应命令，组号[1]", 5000));
  // A frame with a wrong checksum is dropped: no answer.
  std::vector<uint8_t> bad = ControllerFrame(0x21, 0x80, 0x01);
  bad[bad.size() - 3] ^= 0x5A;
  ASSERT_TRUE(line_.Write(bad));
  EXPECT_TRUE(line_.ReadFor(600).empty());
  ASSERT_TRUE(line_.Write(ControllerFrame(0x21, 0x80, 0x01)));
  EXPECT_EQ(HexOf(line_.ReadFrame(3000)), kNumberA001E1);
  ASSERT_TRUE(line_.Write(AckFrom(0xE1)));
  ASSERT_EQ(call.wait_for(std::chrono::seconds(3)), std::future_status::ready);
  EXPECT_EQ(call.get(), 0);
}

TEST_P(SerialLinkOnLine, TwoGroupsOneSerialOneNetworkAreEachOpenedOnce) {
  Load(
      "[Log]\r\nLogLevel=1\r\n"
      "[Wireless1]\r\nEnabled=1\r\nConnectType=1\r\nComPort=" +
      std::to_string(port_) +
      "\r\n[Wireless2]\r\nEnabled=1\r\nConnectType=2\r\nIP=127.0.0.1\r\n"
      "[Twp1]\r\nEnabled=1\r\nGroupNo=1\r\nNoInGroup=1\r\nShowWindows=3\r\n"
      "[Twp2]\r\nEnabled=1\r\nGroupNo=2\r\nNoInGroup=2\r\nShowWindows=3\r\n");
  ASSERT_TRUE(WaitForLog(dir_.path(), "PDJ", "[ServiceWirelessCom]第[1]组无线服务启动", 5000));
  ASSERT_TRUE(line_.Write(ControllerFrame(0x21, 0x80, 0x01)));
  EXPECT_EQ(HexOf(line_.ReadFrame(3000)), kOpenReply80);
  EXPECT_EQ(HexOf(PollUntilAnswer(0x81, 5000)), "81 21 01 01 15 00 05 01 61 00 00 00 D0 FF FF");
  // One call fans out to both screens (both list window 3), one packet per group.
  ASSERT_EQ(api_.ShowCallInfo(1, "A001", "3", "1", 0), 0);
  ASSERT_TRUE(line_.Write(ControllerFrame(0x21, 0x80, 0x01)));
  EXPECT_EQ(HexOf(line_.ReadFrame(3000)), kNumberA001E1);
  EXPECT_EQ(HexOf(PollUntilAnswer(0x81, 5000)), "E2 21 01 01 07 00 05 03 01 41 00 01 83 FF FF");
  // Neither is opened a second time.
  ASSERT_TRUE(line_.Write(ControllerFrame(0x21, 0x80, 0x01)));
  EXPECT_TRUE(line_.ReadFor(500).empty());
  EXPECT_TRUE(TcpExchange(ControllerFrame(0x21, 0x81, 0x01), 1000).empty());
}

namespace {

// The time of day, in milliseconds, of the first log line after `from` that holds `text`;
// -1 when there is none. Also gives where that line ends, for the next search.
long long StampOf(const std::string& log, const std::string& text, size_t from = 0,
                  size_t* end = nullptr) {
  const size_t at = log.find(text, from);
  if (at == std::string::npos) return -1;
  const size_t line = log.rfind('\n', at);
  const size_t begin = line == std::string::npos ? 0 : line + 1;
  // "[yyyy-mm-dd hh:mm:ss.mmm]"
  if (log.size() < begin + 25 || log[begin] != '[') return -1;
  const auto number = [&](size_t pos, size_t n) { return std::stoll(log.substr(begin + pos, n)); };
  if (end != nullptr) *end = at + text.size();
  return ((number(12, 2) * 60 + number(15, 2)) * 60 + number(18, 2)) * 1000 + number(21, 3);
}

}  // namespace

// The adapter is pulled and plugged in again: a call queued before it was pulled, or made while
// it was out, goes out once the controller is opened anew; the link waits the configured second
// before it tries the line again. The group has no acknowledgement, so a call is answered once
// its packet is queued: the packet's way out is what is watched, however long the outage lasts
// on a loaded machine (a caller that waited for an acknowledgement would give up after 5 s).
// Every wait follows the event it waits for: the controller polls until the frame comes.
class PulledLine : public SerialLink {
 protected:
  // Polls (a frame every second) until a frame comes back; what came, or nothing after
  // `timeout_ms`.
  std::vector<uint8_t> PollForFrame(unsigned timeout_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    std::vector<uint8_t> frame;
    while (frame.empty() && std::chrono::steady_clock::now() < deadline) {
      if (!line_.Write(ControllerFrame(0x21, 0x80, 0x01))) break;
      frame = line_.ReadFrame(1000);
    }
    return frame;
  }
  // Opened (again): the open reply to a poll, then the line that says the group counts as
  // opened (`times` in this case, this one included).
  bool PollUntilOpenedAgain(size_t times) {
    EXPECT_EQ(HexOf(PollForFrame(20000)), kOpenReply80);
    return WaitForCount(dir_.path(), kOpenedLine, times);
  }
};
class PulledAdapter : public PulledLine, public testing::WithParamInterface<bool> {};

TEST_P(PulledAdapter, AQueuedCallGoesOutWhenTheLineComesBack) {
  const bool queued_before = GetParam();
  Load(NoAckSerialConfig(port_, 1));
  ASSERT_TRUE(WaitForCount(dir_.path(), kSerialStarted, 1));
  ASSERT_TRUE(PollUntilOpenedAgain(1));
  if (queued_before) {
    ASSERT_EQ(api_.ShowCallInfo(1, "A001", "3", "1", 0), 0);
  }
  if (!line_.Unplug()) GTEST_SKIP() << "this line cannot be unplugged here";
  ASSERT_TRUE(WaitForCount(dir_.path(), kSerialRetrying, 1));
  if (!queued_before) {
    ASSERT_EQ(api_.ShowCallInfo(1, "A001", "3", "1", 0), 0);
  }
  ASSERT_TRUE(line_.Plug());
  ASSERT_TRUE(WaitForCount(dir_.path(), kSerialStarted, 2));
  // Opened anew first, then the waiting packet.
  ASSERT_TRUE(PollUntilOpenedAgain(2));
  EXPECT_EQ(HexOf(PollForFrame(20000)), kNumberA001E1);

  const std::string pdj = ReadLog(dir_.path(), "PDJ");
  EXPECT_EQ(CountOf(pdj, kSerialRetrying), 1u);
  // ReconnectSeconds is 1: the line is tried again a second after the outage, not at once.
  size_t after_retry = 0;
  const long long retry = StampOf(pdj, kSerialRetrying, 0, &after_retry);
  const long long again = StampOf(pdj, kSerialStarted, after_retry);
  ASSERT_GE(retry, 0);
  ASSERT_GE(again, 0);
  const long long pause = (again - retry + 86400000) % 86400000;
  EXPECT_GE(pause, 950) << "the line was tried again after " << pause << " ms";
}

INSTANTIATE_TEST_SUITE_P(SerialLink, PulledAdapter, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& case_info) {
                           return case_info.param ? "QueuedBeforeItWasPulled" : "MadeWhileItWasOut";
                         });

// Every outage says once that the port cannot be opened, the second as the first: pulled,
// plugged in and served, pulled again.
TEST_F(PulledLine, EachOutageLogsItsOpenFailureOnce) {
  Load(NoAckSerialConfig(port_, 1));
  ASSERT_TRUE(WaitForCount(dir_.path(), kSerialStarted, 1));
  const std::string open_failed = "[ServiceWirelessCom]打开串口[" + std::to_string(port_) + "]失败";
  for (size_t outage = 1; outage <= 2; ++outage) {
    if (!line_.Unplug()) GTEST_SKIP() << "this line cannot be unplugged here";
    ASSERT_TRUE(WaitForCount(dir_.path(), open_failed, outage)) << "outage " << outage;
    ASSERT_TRUE(line_.Plug());
    ASSERT_TRUE(WaitForCount(dir_.path(), kSerialStarted, outage + 1)) << "outage " << outage;
    ASSERT_TRUE(PollUntilOpenedAgain(outage));
  }
  // Said once per outage, not at every try.
  EXPECT_EQ(CountOf(ReadLog(dir_.path(), "PDJ"), open_failed), 2u);
}

TEST_F(SerialLink, ASerialPortMissingAtLoadIsServedWhenItAppears) {
  if (!line_.Unplug()) GTEST_SKIP() << "this line cannot be unplugged here";
  Load(SerialConfig(port_, 1));
  ASSERT_TRUE(WaitForCount(dir_.path(),
                           "[ServiceWirelessCom]打开串口[" + std::to_string(port_) + "]失败", 1));
  ASSERT_TRUE(WaitForCount(dir_.path(), kSerialRetrying, 1));
  ASSERT_TRUE(line_.Plug());
  ASSERT_TRUE(WaitForCount(dir_.path(), kSerialStarted, 1));
  ASSERT_TRUE(line_.Write(ControllerFrame(0x21, 0x80, 0x01)));
  EXPECT_EQ(HexOf(line_.ReadFrame(3000)), kOpenReply80);
  EXPECT_EQ(CountOf(ReadLog(dir_.path(), "PDJ"), "[ServiceWirelessCom]打开串口["), 1u);
}

TEST_P(SerialLinkOnLine, ACallWhosePacketTheLineCannotTakeFailsAndTheGroupWorksOnceItDrains) {
  ASSERT_TRUE(Start(1));
  ASSERT_TRUE(PollUntilOpened(1));

  // The controller still polls but takes nothing: the packet's write cannot go out.
  if (!line_.Stall()) GTEST_SKIP() << "this line cannot be stalled here";
  std::future<int> stalled = ShowAsync(1, "A001", "3");
  // Polled once the packet is queued, so that the poll is answered with it.
  ASSERT_TRUE(WaitForCount(dir_.path(), kQueuedLine, 1));
  ASSERT_TRUE(line_.Write(ControllerFrame(0x21, 0x80, 0x01)));
  // A write that cannot drain ends after its bounded time; the call is not left hanging.
  ASSERT_EQ(stalled.wait_for(std::chrono::seconds(15)), std::future_status::ready);
  EXPECT_EQ(stalled.get(), 402004);
  // It failed because the write did (which wakes the caller before its acknowledgement wait
  // is over), not because no acknowledgement came to a packet that went out.
  EXPECT_EQ(CountOf(ReadLog(dir_.path(), "PDJ"), "[ReturnOperMsg]发送结果：失败"), 1u);

  ASSERT_TRUE(line_.Drain());
  line_.ReadFor(300);  // whatever the held line lets go now
  std::future<int> call = ShowAsync(1, "A002", "3");
  ASSERT_TRUE(WaitForCount(dir_.path(), kQueuedLine, 2));
  ASSERT_TRUE(line_.Write(ControllerFrame(0x21, 0x80, 0x01)));
  EXPECT_EQ(HexOf(line_.ReadFrame(3000)), "E1 21 01 01 07 00 05 03 01 41 00 02 83 FF FF");
  ASSERT_TRUE(line_.Write(AckFrom(0xE1)));
  ASSERT_EQ(call.wait_for(std::chrono::seconds(4)), std::future_status::ready);
  EXPECT_EQ(call.get(), 0);
}

TEST_F(SerialLink, WithoutReconnectingAPulledSerialLineStaysDown) {
  ASSERT_TRUE(Start(0));
  if (!line_.Unplug()) GTEST_SKIP() << "this line cannot be unplugged here";
  plat::SleepMs(1500);
  ASSERT_TRUE(line_.Plug());
  plat::SleepMs(1500);
  ASSERT_TRUE(line_.Write(ControllerFrame(0x21, 0x80, 0x01)));
  EXPECT_TRUE(line_.ReadFor(800).empty());
  const std::string pdj = ReadLog(dir_.path(), "PDJ");
  EXPECT_EQ(CountOf(pdj, kSerialStarted), 1u);
  EXPECT_EQ(pdj.find("秒后重试"), std::string::npos);
}
