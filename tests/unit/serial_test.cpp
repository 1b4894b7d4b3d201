// Serial ports by number. On Linux a pseudo-terminal plays the controller's line; on Windows
// only the failures can be shown without a COM port (Wine's COM-to-pty runs in the system tests).
#include "platform/serial.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "platform/platform.h"
#include "pty.h"
#include "test_support.h"

namespace {

using testing_support::PseudoTerminal;
using testing_support::SetEnvironment;

bool IsWindows() { return plat::kPathSeparator == '\\'; }

// Reads one byte, waiting (bounded) while none is there yet. kSerialNoByte when none came.
int ReadByteWaiting(int port) {
  for (int i = 0; i < 400; ++i) {
    int r = plat::SerialReadByte(port);
    if (r != plat::kSerialNoByte) return r;
    plat::SleepMs(5);
  }
  return plat::kSerialNoByte;
}

std::string ReadBytesWaiting(int port, size_t count) {
  std::string got;
  while (got.size() < count) {
    int r = ReadByteWaiting(port);
    if (r < 0) break;
    got.push_back(static_cast<char>(r));
  }
  return got;
}

std::string HexText(const std::string& bytes) {
  return testing_support::HexOf(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

TEST(SerialTest, DevicePathOfAPort) {
  SetEnvironment("DEVICEDRIVER_COM7", nullptr);
  if (IsWindows()) {
    EXPECT_EQ(plat::SerialDevicePath(7), "\\\\.\\COM7");
    EXPECT_EQ(plat::SerialDevicePath(12), "\\\\.\\COM12");
  } else {
    EXPECT_EQ(plat::SerialDevicePath(1), "/dev/ttyS0");
    EXPECT_EQ(plat::SerialDevicePath(7), "/dev/ttyS6");
    SetEnvironment("DEVICEDRIVER_COM7", "/dev/ttyUSB0");
    EXPECT_EQ(plat::SerialDevicePath(7), "/dev/ttyUSB0");
    EXPECT_EQ(plat::SerialDevicePath(8), "/dev/ttyS7");  // only the named port changes
    SetEnvironment("DEVICEDRIVER_COM7", nullptr);
  }
  EXPECT_EQ(plat::SerialDevicePath(0), "");
  EXPECT_EQ(plat::SerialDevicePath(256), "");
}

TEST(SerialTest, PortsOutsideTheTableFailEverywhere) {
  for (int port : {0, -1, 256, 100000}) {
    SCOPED_TRACE(port);
    EXPECT_LT(plat::SerialOpen(port), 0);
    EXPECT_LT(plat::SerialConfigure(port, plat::kSerialBaud38400, plat::kSerialMode8N1), 0);
    int r = plat::SerialReadByte(port);
    EXPECT_LT(r, 0);
    EXPECT_NE(r, plat::kSerialNoByte);
    EXPECT_LT(plat::SerialWrite(port, "x", 1), 0);
    plat::SerialClose(port);  // harmless
  }
}

TEST(SerialTest, AMissingPortDoesNotOpen) {
  // COM200 (on Linux /dev/ttyS199) is not there.
  SetEnvironment("DEVICEDRIVER_COM200", nullptr);
  EXPECT_LT(plat::SerialOpen(200), 0);
  // Nothing was opened, so nothing reads or writes.
  int r = plat::SerialReadByte(200);
  EXPECT_LT(r, 0);
  EXPECT_NE(r, plat::kSerialNoByte);
  EXPECT_LT(plat::SerialWrite(200, "x", 1), 0);
  EXPECT_LT(plat::SerialConfigure(200, plat::kSerialBaud38400, plat::kSerialMode8N1), 0);
  plat::SerialClose(200);
}

// A port backed by a pseudo-terminal, opened and configured as the controller link does.
class PtySerialTest : public ::testing::Test {
 protected:
  static constexpr int kPort = 7;
  void SetUp() override {
    if (!PseudoTerminal::Supported()) GTEST_SKIP() << "no pseudo-terminals on this system";
    ASSERT_TRUE(line_.Open());
    SetEnvironment("DEVICEDRIVER_COM7", line_.slave_path().c_str());
    ASSERT_EQ(plat::SerialDevicePath(kPort), line_.slave_path());
    ASSERT_EQ(plat::SerialOpen(kPort), 0);
    ASSERT_EQ(plat::SerialConfigure(kPort, plat::kSerialBaud38400, plat::kSerialMode8N1), 0);
  }
  void TearDown() override {
    plat::SerialClose(kPort);
    SetEnvironment("DEVICEDRIVER_COM7", nullptr);
  }
  PseudoTerminal line_;
};

TEST_F(PtySerialTest, ReadsBytesOneAtATimeAndSaysWhenNoneIsWaiting) {
  EXPECT_EQ(plat::SerialReadByte(kPort), plat::kSerialNoByte);
  // A poll frame of the controller, then control bytes a cooked line would eat or change.
  const char bytes[] =
      "\xE1\x21\x01\xDD\xFF\xFF"
      "\r\n\x03\x11\x13\x7F\x00\x04"
      "end";
  const std::string sent(bytes, sizeof(bytes) - 1);
  ASSERT_EQ(sent.size(), 17u);
  ASSERT_TRUE(line_.Write(sent));
  EXPECT_EQ(HexText(ReadBytesWaiting(kPort, sent.size())), HexText(sent));
  EXPECT_EQ(plat::SerialReadByte(kPort), plat::kSerialNoByte);
}

TEST_F(PtySerialTest, ManyBytesComeThroughInOrder) {
  std::string sent;
  for (int i = 0; i < 3000; ++i) sent.push_back(static_cast<char>(i * 31 + i / 256));
  ASSERT_TRUE(line_.Write(sent));
  EXPECT_TRUE(ReadBytesWaiting(kPort, sent.size()) == sent);
}

TEST_F(PtySerialTest, WritesTheWholeBlockUnchanged) {
  const char bytes[] = "\xE1\x21\x01\x01\x1A\x00\x05\x02\x00\x00\x00\x00\xDD\xFF\xFF\r\n\x11\x13";
  const std::string frame(bytes, sizeof(bytes) - 1);
  EXPECT_EQ(plat::SerialWrite(kPort, frame.data(), static_cast<int>(frame.size())), 19);
  EXPECT_TRUE(line_.Read(frame.size()) == frame);
  EXPECT_EQ(plat::SerialWrite(kPort, frame.data(), 0), 0);
}

struct Writers {
  std::atomic<int> failures{0};
  std::atomic<int> done{0};
};

struct Writer {
  Writers* shared;
  char fill;
};

constexpr int kFrameSize = 64;
constexpr int kFramesEach = 50;

int WriteFrames(void* raw) {
  auto* w = static_cast<Writer*>(raw);
  std::string frame(kFrameSize, w->fill);
  for (int i = 0; i < kFramesEach; ++i) {
    if (plat::SerialWrite(7, frame.data(), kFrameSize) != kFrameSize)
      w->shared->failures.fetch_add(1);
  }
  w->shared->done.fetch_add(1);
  return 0;
}

TEST_F(PtySerialTest, FramesFromTwoWritersNeverInterleave) {
  Writers writers;
  Writer a{&writers, 'a'}, b{&writers, 'b'};
  ASSERT_TRUE(plat::StartThread(WriteFrames, &a, plat::kSmallStack));
  ASSERT_TRUE(plat::StartThread(WriteFrames, &b, plat::kSmallStack));
  std::string got = line_.Read(2 * kFramesEach * kFrameSize, 5000);
  // The writers live on this stack: wait (bounded) until both have returned.
  for (int i = 0; i < 2000 && writers.done.load() < 2; ++i) plat::SleepMs(5);
  ASSERT_EQ(writers.done.load(), 2);
  ASSERT_EQ(got.size(), static_cast<size_t>(2 * kFramesEach * kFrameSize));
  for (size_t i = 0; i < got.size(); i += kFrameSize) {
    EXPECT_EQ(got.substr(i, kFrameSize), std::string(kFrameSize, got[i])) << "frame at " << i;
  }
  EXPECT_EQ(writers.failures.load(), 0);
}

TEST_F(PtySerialTest, ASecondOpenOfTheLineIsRefusedAndTheLineStaysWhole) {
  // Again under the same number (a second group on the same ComPort), and under another number
  // that names the same device: either would split the line's bytes between two readers.
  EXPECT_EQ(plat::SerialOpen(kPort), plat::kSerialPortInUse);
  SetEnvironment("DEVICEDRIVER_COM8", line_.slave_path().c_str());
  EXPECT_EQ(plat::SerialOpen(8), plat::kSerialPortInUse);
  SetEnvironment("DEVICEDRIVER_COM8", nullptr);
  ASSERT_TRUE(line_.Write("z"));
  EXPECT_EQ(ReadByteWaiting(kPort), 'z');
  // Once closed, the line opens again.
  plat::SerialClose(kPort);
  EXPECT_EQ(plat::SerialOpen(kPort), 0);
}

// Runs SerialWaitByte on a thread of its own and tells how it ended.
struct Waiter {
  int port = 0;
  int timeout_ms = 0;
  std::atomic<int> result{1};  // 1 until the wait returned
  std::atomic<bool> done{false};
  static int Run(void* raw) {
    auto* w = static_cast<Waiter*>(raw);
    w->result.store(plat::SerialWaitByte(w->port, w->timeout_ms));
    w->done.store(true);
    return 0;
  }
  // Starts the wait on `wait_port` and gives it a moment to be waiting.
  bool Start(int wait_port, int wait_ms) {
    port = wait_port;
    timeout_ms = wait_ms;
    if (!plat::StartThread(Run, this, plat::kSmallStack)) return false;
    plat::SleepMs(50);
    return true;
  }
  // Waits (bounded) for the wait to return.
  bool Join(int bound_ms) {
    for (int i = 0; i < bound_ms / 5 && !done.load(); ++i) plat::SleepMs(5);
    return done.load();
  }
};

// The waits below are long (20 s); each must end well before that, by a byte or a hang-up,
// not by running out.
constexpr int kLongWaitMs = 20000;
constexpr int kWellBeforeMs = 8000;

TEST_F(PtySerialTest, WaitingForAByte) {
  EXPECT_EQ(plat::SerialWaitByte(kPort, 0), plat::kSerialNoByte);
  EXPECT_EQ(plat::SerialWaitByte(kPort, 30), plat::kSerialNoByte);

  // A byte that comes during the wait ends it; the byte is then read.
  Waiter w;
  ASSERT_TRUE(w.Start(kPort, kLongWaitMs));
  ASSERT_TRUE(line_.Write("\x7E"));
  ASSERT_TRUE(w.Join(kWellBeforeMs));
  EXPECT_EQ(w.result.load(), 0);
  EXPECT_EQ(plat::SerialReadByte(kPort), 0x7E);

  // Bytes already taken from the line into the layer's buffer count as waiting.
  ASSERT_TRUE(line_.Write("abc"));
  EXPECT_EQ(ReadByteWaiting(kPort), 'a');
  EXPECT_EQ(plat::SerialWaitByte(kPort, 0), 0);
  EXPECT_EQ(ReadBytesWaiting(kPort, 2), "bc");
}

TEST_F(PtySerialTest, AWaitDoesNotHoldUpAWriter) {
  Waiter w;
  ASSERT_TRUE(w.Start(kPort, kLongWaitMs));
  const std::string frame("\xE1\x21\x01\xFF\xFF", 5);
  EXPECT_EQ(plat::SerialWrite(kPort, frame.data(), 5), 5);
  EXPECT_TRUE(line_.Read(5, kWellBeforeMs) == frame);
  EXPECT_FALSE(w.done.load());
  // The controller's answer ends the wait.
  ASSERT_TRUE(line_.Write("\x01"));
  ASSERT_TRUE(w.Join(kWellBeforeMs));
  EXPECT_EQ(w.result.load(), 0);
}

TEST_F(PtySerialTest, AHangUpEndsAWaitAtOnce) {
  Waiter w;
  ASSERT_TRUE(w.Start(kPort, kLongWaitMs));
  line_.CloseMaster();
  ASSERT_TRUE(w.Join(kWellBeforeMs));
  // Either the wait reports the hang-up, or it says "read now" and the read does.
  const int waited = w.result.load();
  EXPECT_NE(waited, plat::kSerialNoByte);
  const int r = waited == 0 ? plat::SerialReadByte(kPort) : waited;
  EXPECT_LT(r, 0);
  EXPECT_NE(r, plat::kSerialNoByte);
}

TEST_F(PtySerialTest, AWriteTheLineDoesNotTakeFailsInsteadOfBlocking) {
  // Nobody reads the controller's end: the terminal's buffers fill and stay full.
  const std::string block(256 * 1024, '\x55');
  EXPECT_LT(plat::SerialWrite(kPort, block.data(), static_cast<int>(block.size())), 0);
  // Once the far end drains again, writes go through.
  line_.Read(block.size(), 300);
  EXPECT_EQ(plat::SerialWrite(kPort, "ok", 2), 2);
  EXPECT_TRUE(line_.Read(2, 2000).find("ok") != std::string::npos);
}

TEST(SerialTest, WaitingOnAPortThatIsNotOpen) {
  EXPECT_EQ(plat::SerialWaitByte(0, 10), plat::kSerialBadPort);
  EXPECT_EQ(plat::SerialWaitByte(256, 10), plat::kSerialBadPort);
  EXPECT_EQ(plat::SerialWaitByte(201, 10), plat::kSerialNotOpen);
}

TEST_F(PtySerialTest, UnknownSettingsAreRefused) {
  EXPECT_LT(plat::SerialConfigure(kPort, 13, plat::kSerialMode8N1), 0);
  EXPECT_LT(plat::SerialConfigure(kPort, plat::kSerialBaud38400, 2), 0);
  // The line still works with its earlier settings.
  ASSERT_TRUE(line_.Write("\r"));
  EXPECT_EQ(ReadByteWaiting(kPort), '\r');
}

TEST_F(PtySerialTest, AHungUpLineReadsAnErrorAndRecoversOnANewLine) {
  line_.CloseMaster();
  int r = ReadByteWaiting(kPort);
  EXPECT_LT(r, 0);
  EXPECT_NE(r, plat::kSerialNoByte);
  EXPECT_LT(plat::SerialWrite(kPort, "x", 1), 0);
  plat::SerialClose(kPort);
  EXPECT_LT(plat::SerialReadByte(kPort), 0);

  // The installation plugs in a new line under the same port number.
  PseudoTerminal fresh;
  ASSERT_TRUE(fresh.Open());
  SetEnvironment("DEVICEDRIVER_COM7", fresh.slave_path().c_str());
  ASSERT_EQ(plat::SerialOpen(kPort), 0);
  ASSERT_EQ(plat::SerialConfigure(kPort, plat::kSerialBaud38400, plat::kSerialMode8N1), 0);
  ASSERT_TRUE(fresh.Write("\xFF"));
  EXPECT_EQ(ReadByteWaiting(kPort), 0xFF);
  plat::SerialClose(kPort);
}

}  // namespace
