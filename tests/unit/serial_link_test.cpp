// The serial controller link: frame cutting and checking fed one byte at a time, and the link
// thread over a pseudo-terminal standing in for the controller's line.
#include "wireless/serial_link.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <unistd.h>
#endif

#include <atomic>
#include <mutex>
#include <memory>
#include <thread>
#include <vector>

#include "core/device_tables.h"
#include "link_capture.h"
#include "platform/platform.h"
#include "pty.h"
#include "pty_support.h"
#include "tables_fixture.h"
#include "test_support.h"
#include "timed_line.h"
#include "platform/serial_pacer.h"
#include "wireless/frame.h"
#include "driver/link_startup.h"

using namespace dd;  // the driver's own names, as its code uses them

using namespace testing_support;

namespace {

const std::vector<uint8_t> kPoll = Hex("21 80 01 01 01 00 05 00 00 00 00 00 A5 FF FF");
const std::vector<uint8_t> kOpenReplyTo80 = Hex("80 21 01 01 15 00 05 01 61 00 00 00 D1 FF FF");
// Queued packets are data the driver hands on unread; they are built, checksum and all, by the
// frame builder rather than typed in.
const std::vector<uint8_t> kPacket =
    MakeFrame(0xC3, 0x21, kCmdLineNumber, {0x05, 0x01, 0x41, 0x00, 0x01});

struct Fed {
  std::vector<std::vector<uint8_t>> frames;  // accepted, unstuffed
  int dropped = 0;
};

class SerialReceiverTest : public testing_support::TablesFixture {
 protected:
  void SetUp() override {
    TablesFixture::SetUp();
    receiver = std::make_unique<SerialReceiver>();
    receiver->Group = 2;
    receiver->Port = 7;
    receiver->Reset();
  }
  Fed Feed(const std::vector<uint8_t>& bytes) {
    Fed fed;
    auto out = std::make_unique<ReceivedFrame>();
    for (uint8_t b : bytes) {
      const int r = receiver->Feed(b, out.get());
      if (r == kFeedFrame) {
        EXPECT_EQ(out->Group, 2);
        EXPECT_EQ(out->Port, 7);
        fed.frames.emplace_back(out->Bytes, out->Bytes + out->Length);
      } else if (r == kFeedDropped) {
        ++fed.dropped;
      }
    }
    return fed;
  }
  std::unique_ptr<SerialReceiver> receiver;
};

std::vector<uint8_t> Join(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST_F(SerialReceiverTest, ByteStreams) {
  // The line-screen text example: 0xFFFF travels stuffed, the checksum covers the unstuffed bytes.
  const auto stuffed =
      Hex("C1 21 01 01 A1 00 0D 03 01 00 00 01 FD FB FD FB 00 00 00 02 41 42 4E FF FF");
  const auto unstuffed =
      Hex("C1 21 01 01 A1 00 0D 03 01 00 00 01 FF FF 00 00 00 02 41 42 4E FF FF");
  auto bad_checksum = kPoll;
  bad_checksum[12] ^= 0x01;
  // A checksum that matches only the bytes as received: the receiver must not accept it.
  auto raw_checksum = Stuff(MakeFrame(0x21, 0x80, kCmdPoll, {0xFF}));
  raw_checksum[raw_checksum.size() - 3] =
      FrameChecksum(raw_checksum.data(), raw_checksum.size() - 3);
  const auto nine = Hex("21 80 01 01 01 00 A1 FF FF");
  // An 0xFD right before the terminator swallows the terminator's first byte.
  const auto escape_at_end = Hex("21 80 01 01 01 00 00 FD FF FF");

  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    std::vector<std::vector<uint8_t>> frames;
    int dropped;
  };
  const Case cases[] = {
      {"one plain frame", kPoll, {kPoll}, 0},
      {"two frames back to back", Join({kPoll, kPacket}), {kPoll, kPacket}, 0},
      {"nine bytes ending FF FF dropped, the next byte starts anew",
       Join({nine, kPoll}),
       {kPoll},
       1},
      {"wrong checksum", Join({bad_checksum, kPoll}), {kPoll}, 1},
      {"stuffed frame, checksum over the unstuffed bytes", stuffed, {unstuffed}, 0},
      {"stuffed frame, checksum over the stuffed bytes", raw_checksum, {}, 1},
      {"noise before a frame spoils it", Join({Hex("5A"), kPoll, kPoll}), {kPoll}, 1},
      {"escape before the terminator", Join({escape_at_end, kPoll}), {kPoll}, 1},
      {"a frame cut short joins the next", Join({Hex("21 80 01"), kPoll, kPacket}), {kPacket}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    receiver->Reset();
    const Fed fed = Feed(c.bytes);
    ASSERT_EQ(fed.frames.size(), c.frames.size());
    for (size_t i = 0; i < c.frames.size(); ++i)
      EXPECT_EQ(HexOf(fed.frames[i]), HexOf(c.frames[i]));
    EXPECT_EQ(fed.dropped, c.dropped);
  }
}

TEST_F(SerialReceiverTest, FourKilobytesWithoutTerminatorAreDroppedThenAFrameIsAccepted) {
  std::vector<uint8_t> noise(kSerialFrameBytes, 0x11);
  noise[100] = 0xFF;  // a lone FF is no terminator
  const Fed fed = Feed(Join({noise, kPoll}));
  EXPECT_EQ(fed.dropped, 1);
  ASSERT_EQ(fed.frames.size(), 1u);
  EXPECT_EQ(HexOf(fed.frames[0]), HexOf(kPoll));
}

TEST_F(SerialReceiverTest, AFrameFillingTheWholeBufferIsAccepted) {
  const auto frame =
      MakeFrame(0x21, 0x80, 0x61, std::vector<uint8_t>(kSerialFrameBytes - 10, 0x33));
  const Fed fed = Feed(frame);
  EXPECT_EQ(fed.dropped, 0);
  ASSERT_EQ(fed.frames.size(), 1u);
  EXPECT_EQ(fed.frames[0].size(), kSerialFrameBytes);
}

TEST_F(SerialReceiverTest, DroppedFrameLeavesItsDumpAtLevelTwo) {
  DeviceTables.LogLevel = 2;
  Feed(Hex("21 80 01 01 01 00 A1 FF FF"));
  EXPECT_NE(
      LogText(dir_.path())
          .find("[ServiceWirelessCom]来自第[2]组无线控制器数据包：21 80 01 01 01 00 A1 FF FF "),
      std::string::npos);
  DeviceTables.LogLevel = 1;
  const size_t before = LogText(dir_.path()).size();
  Feed(kPoll);
  EXPECT_EQ(LogText(dir_.path()).size(), before);
}

// ---------------------------------------------------------------------------------------------
// The link thread over a pseudo-terminal.

// Configuring a port flushes what waits on the line, so the controller speaks only once the
// link has announced itself.
bool WaitForLog(const std::string& folder, const std::string& text) {
  for (int i = 0; i < 500; ++i) {
    if (LogText(folder).find(text) != std::string::npos) return true;
    plat::SleepMs(10);
  }
  return false;
}

// Each frame is dispatched on a worker of its own, which rests after its answer; the open flag
// is set only after that, so the test, like a controller, lets one exchange end first.
void WaitForWorkers() {
  for (int i = 0; i < 500 && SerialWorkersRunning() > 0; ++i) plat::SleepMs(10);
}

// The process's thread count once it is back to `count` (waited for, bounded).
int ThreadsOnceBackTo(int count) {
  int threads = plat::ThreadCount();
  for (int i = 0; i < 200 && threads > count; ++i) {
    plat::SleepMs(10);
    threads = plat::ThreadCount();
  }
  return threads;
}

class SerialLineTest : public testing_support::TablesFixture {
 protected:
  void TearDown() override {
    // Detached workers still running would see the next test's tables.
    WaitForWorkers();
    EXPECT_EQ(SerialWorkersRunning(), 0);
    TablesFixture::TearDown();
  }
};

TEST_F(SerialLineTest, WithoutReconnectingAnOpenFailureIsLoggedAndEndsTheLink) {
  constexpr int kPort = 201;
  NameSerialDevice(kPort, dir_.file("no-such-device"));
  DeviceTables.Wireless[2].ReconnectSeconds = 0;
  const int result = RunSerialLink(new SerialStart{3, kPort});
  EXPECT_EQ(result, kSerialLinkOpenFailed);
  const std::string log = LogText(dir_.path());
  EXPECT_NE(log.find("[ServiceWirelessCom]打开串口[201]失败：-5"), std::string::npos);
  EXPECT_EQ(log.find("秒后重试"), std::string::npos);
}

// The link thread's exchanges on an instant line and on one with a real line's timing (the
// driver's writes paced at 38400 baud).
class SerialLineOnLineTest : public SerialLineTest, public testing::WithParamInterface<LineTiming> {
 protected:
  void TearDown() override {
    SerialLineTest::TearDown();
    for (int port : paced_) plat::SetSerialPacing(port, 0);
  }
  // Paces `port` when the line is a timed one.
  void Pace(int port) {
    if (GetParam() != LineTiming::kTimed) return;
    plat::SetSerialPacing(port, TimedLine::kBaud);
    paced_.push_back(port);
  }
  std::vector<int> paced_;
};

INSTANTIATE_TEST_SUITE_P(Lines, SerialLineOnLineTest,
                         testing::Values(LineTiming::kInstant, LineTiming::kTimed),
                         [](const testing::TestParamInfo<LineTiming>& p) { return NameOf(p.param); });

TEST_P(SerialLineOnLineTest, PollsAreAnsweredOnTheLineAndAHangUpEndsTheLink) {
  // In this order, so that a test stopped by a failed assertion hangs the line up (pty) and
  // only then joins the link thread, which the hang-up ends.
  int result = 0;
  std::jthread link;
  Pty pty;
  if (!OpenPty(&pty)) GTEST_SKIP() << "no pseudo-terminals on this system";
  constexpr int kPort = 202;
  NameSerialDevice(kPort, pty.slave_path);
  Pace(kPort);
  Queue(1, kPacket);

  DeviceTables.LogLevel = 2;
  DeviceTables.Wireless[0].ReconnectSeconds = 0;  // the hang-up at the end ends the link
  std::thread([] {}).join();  // whatever a sanitizer starts with the first thread is counted
  const int threads_before = plat::ThreadCount();
  link = std::jthread([&] { result = RunSerialLink(new SerialStart{1, kPort}); });
  ASSERT_TRUE(WaitForLog(dir_.path(), "[ServiceWirelessCom]第[1]组无线服务启动，串口[202]"));
  // The first poll opens the controller; the next one gets the queued packet. A stuffed
  // frame whose checksum covers the unstuffed bytes is taken too.
  ASSERT_TRUE(PtyWrite(pty, kPoll));
  EXPECT_EQ(HexOf(PtyRead(pty, kOpenReplyTo80.size(), 5000)), HexOf(kOpenReplyTo80));
  WaitForWorkers();
  const auto stuffed_poll = Stuff(MakeFrame(0x21, 0x80, kCmdPoll, {0xFF, 0xFD}));
  ASSERT_TRUE(PtyWrite(pty, stuffed_poll));
  EXPECT_EQ(HexOf(PtyRead(pty, kPacket.size(), 5000)), HexOf(kPacket));
  WaitForWorkers();
  // A frame with a wrong checksum gets no answer, even with a packet waiting.
  Queue(1, kPacket);
  auto bad = kPoll;
  bad[12] ^= 0x40;
  ASSERT_TRUE(PtyWrite(pty, bad));
  EXPECT_TRUE(PtyRead(pty, 1, 300).empty());
  EXPECT_EQ(Slot(1, 0).State, kStateQueued);

  WaitForWorkers();
  ClosePty(&pty);
  link.join();
  EXPECT_EQ(result, kSerialLinkLineFailed);
  // The worker the link kept ready for its next frame ends with it.
  EXPECT_LE(ThreadsOnceBackTo(threads_before), threads_before);
}

TEST_P(SerialLineOnLineTest, StartUpGivesEachSerialGroupItsOwnLink) {
  Pty a, b;
  if (!OpenPty(&a) || !OpenPty(&b)) GTEST_SKIP() << "no pseudo-terminals on this system";
  NameSerialDevice(203, a.slave_path);
  NameSerialDevice(204, b.slave_path);
  Pace(203);
  Pace(204);
  for (int g : {2, 4}) {
    DeviceTables.Wireless[g - 1].Enabled = 1;
    DeviceTables.Wireless[g - 1].ConnectType = 1;
    DeviceTables.Wireless[g - 1].Opened = 1;
  }
  DeviceTables.Wireless[1].ComPort = 203;
  DeviceTables.Wireless[3].ComPort = 204;
  // The links end with their lines, before the next test resets the tables they read.
  DeviceTables.Wireless[1].ReconnectSeconds = 0;
  DeviceTables.Wireless[3].ReconnectSeconds = 0;
  std::thread([] {}).join();  // whatever a sanitizer starts with the first thread is counted
  const int threads_before = plat::ThreadCount();
  const auto for_group_2 = MakeFrame(0xC1, 0x21, kCmdLineNumber, {0x01, 0x01, 0x41, 0x00, 0x02});
  Queue(2, for_group_2);
  Queue(4, kPacket);
  StartControllerLinks();
  EXPECT_EQ(DeviceTables.NetworkListenerStarted, 0);
  ASSERT_TRUE(WaitForLog(dir_.path(), "[ServiceWirelessCom]第[2]组无线服务启动，串口[203]"));
  ASSERT_TRUE(WaitForLog(dir_.path(), "[ServiceWirelessCom]第[4]组无线服务启动，串口[204]"));

  ASSERT_TRUE(PtyWrite(b, kPoll));
  EXPECT_EQ(HexOf(PtyRead(b, kPacket.size(), 5000)), HexOf(kPacket));
  WaitForWorkers();
  ASSERT_TRUE(PtyWrite(a, kPoll));
  EXPECT_EQ(HexOf(PtyRead(a, for_group_2.size(), 5000)), HexOf(for_group_2));

  // One line hanging up leaves the other served.
  WaitForWorkers();
  ClosePty(&a);
  Queue(4, kPacket);
  ASSERT_TRUE(PtyWrite(b, kPoll));
  EXPECT_EQ(HexOf(PtyRead(b, kPacket.size(), 5000)), HexOf(kPacket));
  WaitForWorkers();
  ClosePty(&b);
  EXPECT_LE(ThreadsOnceBackTo(threads_before), threads_before);
}

// ---------------------------------------------------------------------------------------------
// Lines that go away and come back.

using testing_support::CountOf;

// Waits (bounded) until `text` stands `count` times in the log.
bool WaitForLogCount(const std::string& folder, const std::string& text, size_t count) {
  for (int i = 0; i < 800; ++i) {
    if (CountOf(LogText(folder), text) >= count) return true;
    plat::SleepMs(10);
  }
  return false;
}

// A serial device under a stable name (a symbolic link) that can be unplugged and plugged in
// again, each time as a new pseudo-terminal pair, as a USB adapter comes back.
class PluggableLine {
 public:
  PluggableLine(int port, std::string link) : link_(std::move(link)) {
    NameSerialDevice(port, link_);
  }
  ~PluggableLine() { Unplug(); }
  bool Plug() {
    Unplug();
#ifdef _WIN32
    return false;  // no pseudo-terminals: the fixture skips before this
#else
    return OpenPty(&pty_) && symlink(pty_.slave_path.c_str(), link_.c_str()) == 0;
#endif
  }
  void Unplug() {
#ifndef _WIN32
    unlink(link_.c_str());
#endif
    ClosePty(&pty_);
  }
  Pty& pty() { return pty_; }

 private:
  std::string link_;
  Pty pty_;
};

class ReconnectTest : public SerialLineTest {
 protected:
  static constexpr uint8_t kGroup = 1;
  static constexpr uint8_t kPort = 205;
  void SetUp() override {
    SerialLineTest::SetUp();
    if (!PseudoTerminal::Supported()) GTEST_SKIP() << "no pseudo-terminals on this system";
    line_ = std::make_unique<PluggableLine>(kPort, dir_.file("com205"));
    DeviceTables.Wireless[kGroup - 1].ReconnectSeconds = 1;
  }
  void TearDown() override {
    if (link_.joinable()) {
      // Told to give up at its next failure, the link ends when the line goes.
      std::atomic_ref<uint16_t>(DeviceTables.Wireless[kGroup - 1].ReconnectSeconds).store(0);
      WaitForWorkers();
      line_->Unplug();
      link_.join();
      EXPECT_EQ(result_, kSerialLinkLineFailed);
    }
    SerialLineTest::TearDown();
  }
  void StartLink() {
    link_ = std::thread([this] { result_ = RunSerialLink(new SerialStart{kGroup, kPort}); });
  }
  // One poll and its answer, the exchange finished before the next.
  std::string Exchange() {
    EXPECT_TRUE(PtyWrite(line_->pty(), kPoll));
    const std::string got = HexOf(PtyRead(line_->pty(), kPacket.size(), 5000));
    WaitForWorkers();
    return got;
  }
  std::unique_ptr<PluggableLine> line_;
  std::thread link_;
  int result_ = 0;
};

const char kStarted[] = "[ServiceWirelessCom]第[1]组无线服务启动，串口[205]";
const char kOpenFailed[] = "[ServiceWirelessCom]打开串口[205]失败：-5";
const char kRetrying[] = "[ServiceWirelessCom]第[1]组串口[205]连接中断，1秒后重试";

// The link thread writes the flag atomically; the test reads it the same way.
uint8_t OpenedFlag(int group) {
  return std::atomic_ref<uint8_t>(DeviceTables.Wireless[group - 1].Opened).load();
}

TEST_F(ReconnectTest, ALineThatHangsUpComesBackUnderItsNameAndIsOpenedAnew) {
  ASSERT_TRUE(line_->Plug());
  StartLink();
  ASSERT_TRUE(WaitForLogCount(dir_.path(), kStarted, 1));
  EXPECT_EQ(Exchange(), HexOf(kOpenReplyTo80));
  EXPECT_EQ(OpenedFlag(1), 1);

  // Pulled out: the link says so once, and the open failures of its tries are logged once.
  line_->Unplug();
  ASSERT_TRUE(WaitForLogCount(dir_.path(), kRetrying, 1));
  ASSERT_TRUE(WaitForLogCount(dir_.path(), kOpenFailed, 1));
  // A packet queued meanwhile waits; a caller's answer could not have come.
  Queue(kGroup, kPacket);
  plat::SleepMs(2500);  // two more tries
  std::string log = LogText(dir_.path());
  EXPECT_EQ(CountOf(log, kRetrying), 1u);
  EXPECT_EQ(CountOf(log, kOpenFailed), 1u);
  EXPECT_EQ(CountOf(log, kStarted), 1u);
  {
    // Under the group's lock: the link's workers write the entry under it.
    std::lock_guard<plat::Lock> guard(QueueOf(kGroup)->Lock);
    EXPECT_EQ(Slot(kGroup, 0).State, kStateQueued);
  }

  // Back under the same name: announced again, and the controller is opened anew before the
  // waiting packet goes out.
  ASSERT_TRUE(line_->Plug());
  ASSERT_TRUE(WaitForLogCount(dir_.path(), kStarted, 2));
  EXPECT_EQ(OpenedFlag(1), 0);
  EXPECT_EQ(Exchange(), HexOf(kOpenReplyTo80));
  EXPECT_EQ(Exchange(), HexOf(kPacket));

  // A second outage is announced again.
  line_->Unplug();
  ASSERT_TRUE(WaitForLogCount(dir_.path(), kRetrying, 2));
  ASSERT_TRUE(line_->Plug());
  ASSERT_TRUE(WaitForLogCount(dir_.path(), kStarted, 3));
  EXPECT_EQ(Exchange(), HexOf(kOpenReplyTo80));
}

TEST_F(ReconnectTest, APortMissingAtStartIsOpenedWhenItAppears) {
  StartLink();
  ASSERT_TRUE(WaitForLogCount(dir_.path(), kOpenFailed, 1));
  ASSERT_TRUE(WaitForLogCount(dir_.path(), kRetrying, 1));
  plat::SleepMs(1500);
  EXPECT_EQ(CountOf(LogText(dir_.path()), kOpenFailed), 1u);
  ASSERT_TRUE(line_->Plug());
  ASSERT_TRUE(WaitForLogCount(dir_.path(), kStarted, 1));
  EXPECT_EQ(Exchange(), HexOf(kOpenReplyTo80));
  Queue(kGroup, kPacket);
  EXPECT_EQ(Exchange(), HexOf(kPacket));
}

TEST_F(SerialLineTest, TwoGroupsOnOnePortLeaveTheLineToOne) {
  Pty pty;
  if (!OpenPty(&pty)) GTEST_SKIP() << "no pseudo-terminals on this system";
  NameSerialDevice(206, pty.slave_path);
  for (int g : {2, 3}) {
    DeviceTables.Wireless[g - 1].Enabled = 1;
    DeviceTables.Wireless[g - 1].ConnectType = 1;
    DeviceTables.Wireless[g - 1].ComPort = 206;
    DeviceTables.Wireless[g - 1].Opened = 1;
    DeviceTables.Wireless[g - 1].ReconnectSeconds = 0;
  }
  const auto for_group_2 = MakeFrame(0xC1, 0x21, kCmdLineNumber, {0x01, 0x01, 0x41, 0x00, 0x02});
  Queue(2, for_group_2);
  Queue(3, kPacket);
  StartControllerLinks();
  ASSERT_TRUE(WaitForLog(dir_.path(), "[ServiceWirelessCom]打开串口[206]失败：-7"));
  ASSERT_TRUE(WaitForLog(dir_.path(), "组无线服务启动，串口[206]"));
  const std::string log = LogText(dir_.path());
  EXPECT_EQ(CountOf(log, "组无线服务启动，串口[206]"), 1u);
  const bool second_serves = log.find("第[2]组无线服务启动") != std::string::npos;
  // Every byte of a poll reaches the one reader: exactly its group's packet comes back.
  ASSERT_TRUE(PtyWrite(pty, kPoll));
  EXPECT_EQ(HexOf(PtyRead(pty, 64, 1000)), HexOf(second_serves ? for_group_2 : kPacket));
  WaitForWorkers();
  ClosePty(&pty);
}

}  // namespace
