// Serial ports by number, against the controller's end of a real line: on Linux a
// pseudo-terminal whose slave DEVICEDRIVER_COM7 names; under Wine the COM7 of the test's prefix,
// which scripts/wine-env links to a pseudo-terminal whose far end a bridge relays to loopback
// (tests/system/pty_bridge.py). Without such a line only the failures are tried.
#include "platform/serial.h"
#include "platform/serial_pacer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <chrono>
#include <string>
#include <thread>

#include "platform/platform.h"
#include "pty.h"
#include "pty_support.h"
#include "test_support.h"

namespace {

using testing_support::PseudoTerminal;
using testing_support::SetEnvironment;

bool IsWindows() { return plat::kPathSeparator == '\\'; }

// The controller's end of the line that port 7 opens.
class TestLine {
 public:
  TestLine() = default;
  ~TestLine() { HangUp(); }
  TestLine(const TestLine&) = delete;
  TestLine& operator=(const TestLine&) = delete;

  static bool Supported();
  // A fresh line under port 7, never held.
  bool Open();
  // Bytes the controller sends to the driver. True when all were written.
  bool Write(const std::string& bytes);
  // Bytes the driver wrote, until `count` arrived or nothing came for `idle_ms`.
  std::string Read(size_t count, int idle_ms = 2000);
  // The line goes: the driver's side then fails to read and to write.
  void HangUp();
  // The far end stops taking the driver's bytes, so that its writes cannot drain; Release
  // lets them go again.
  bool Hold();
  bool Release();
  // Port `port` names this same device as well; false where that cannot be made.
  bool AlsoAs(int port);

 private:
#ifdef _WIN32
  static bool Command(const char* command);
  plat::Socket relay_ = plat::kInvalidSocket;
#else
  PseudoTerminal pty_;
#endif
};

#ifdef _WIN32

bool TestLine::Supported() {
  const char* com = std::getenv("DD_SERIAL_BRIDGE_COM");
  return com != nullptr && std::atoi(com) == 7 && std::getenv("DD_SERIAL_BRIDGE_PORT") != nullptr &&
         std::getenv("DD_SERIAL_BRIDGE_CONTROL") != nullptr;
}

bool TestLine::Command(const char* command) { return testing_support::SerialBridgeCommand(command); }

bool TestLine::Open() {
  HangUp();
  plat::SocketStartup();
  if (!Command("plug")) return false;
  relay_ = plat::TcpConnect("127.0.0.1",
                            static_cast<uint16_t>(std::atoi(std::getenv("DD_SERIAL_BRIDGE_PORT"))));
  return relay_ != plat::kInvalidSocket;
}

bool TestLine::Write(const std::string& bytes) {
  return relay_ != plat::kInvalidSocket && plat::SendAll(relay_, bytes.data(), bytes.size()) == 0;
}

std::string TestLine::Read(size_t count, int idle_ms) {
  std::string got;
  char buffer[4096];
  while (relay_ != plat::kInvalidSocket && got.size() < count) {
    if (plat::WaitReadable(relay_, idle_ms) != 1) break;
    const size_t want = count - got.size() < sizeof buffer ? count - got.size() : sizeof buffer;
    const int n = plat::Recv(relay_, buffer, want);
    if (n <= 0) break;
    got.append(buffer, static_cast<size_t>(n));
  }
  return got;
}

void TestLine::HangUp() {
  if (relay_ == plat::kInvalidSocket) return;
  // The bridge closes both ends of its pseudo-terminal, as when an adapter is pulled out.
  Command("unplug");
  plat::CloseSocket(relay_);
  relay_ = plat::kInvalidSocket;
}

bool TestLine::Hold() { return Command("stall"); }
bool TestLine::Release() { return Command("drain"); }
bool TestLine::AlsoAs(int) { return false; }  // the prefix maps only COM7 to the bridge

#else

bool TestLine::Supported() { return PseudoTerminal::Supported(); }

bool TestLine::Open() {
  pty_.CloseMaster();
  if (!pty_.Open()) return false;
  SetEnvironment("DEVICEDRIVER_COM7", pty_.slave_path().c_str());
  return plat::SerialDevicePath(7) == pty_.slave_path();
}

bool TestLine::Write(const std::string& bytes) { return pty_.Write(bytes); }
std::string TestLine::Read(size_t count, int idle_ms) { return pty_.Read(count, idle_ms); }
void TestLine::HangUp() { pty_.CloseMaster(); }
// Nobody reading the master is enough: the terminal's buffers fill and stay full.
bool TestLine::Hold() { return true; }
bool TestLine::Release() { return true; }

bool TestLine::AlsoAs(int port) {
  SetEnvironment(("DEVICEDRIVER_COM" + std::to_string(port)).c_str(), pty_.slave_path().c_str());
  return true;
}

#endif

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

// A port backed by a real line, opened and configured as the controller link does.
class PtySerialTest : public ::testing::Test {
 protected:
  static constexpr int kPort = 7;
  void SetUp() override {
    if (!TestLine::Supported()) GTEST_SKIP() << "no serial line to try on this system";
    ASSERT_TRUE(line_.Open());
    ASSERT_EQ(plat::SerialOpen(kPort), 0);
    ASSERT_EQ(plat::SerialConfigure(kPort, plat::kSerialBaud38400, plat::kSerialMode8N1), 0);
  }
  void TearDown() override {
    plat::SerialClose(kPort);
    line_.HangUp();
    SetEnvironment("DEVICEDRIVER_COM7", nullptr);
  }
  TestLine line_;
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
  if (line_.AlsoAs(8)) {
    EXPECT_EQ(plat::SerialOpen(8), plat::kSerialPortInUse);
    SetEnvironment("DEVICEDRIVER_COM8", nullptr);
  }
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
  std::atomic<bool> started{false};
  std::atomic<bool> done{false};
  static int Run(void* raw) {
    auto* w = static_cast<Waiter*>(raw);
    w->started.store(true);
    w->result.store(plat::SerialWaitByte(w->port, w->timeout_ms));
    w->done.store(true);
    return 0;
  }
  // Starts the wait on `wait_port` and gives it a moment to be waiting.
  bool Start(int wait_port, int wait_ms) {
    port = wait_port;
    timeout_ms = wait_ms;
    if (!plat::StartThread(Run, this, plat::kSmallStack)) return false;
    for (int i = 0; i < 1000 && !started.load(); ++i) plat::SleepMs(5);
    plat::SleepMs(50);
    return started.load();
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

// Writes a frame many times over from a thread of its own, as the dispatcher's threads answer
// polls on the port while its reader waits for the next byte. More writes than a long wait has
// slices of its own, so that a wait that kept the port even slice by slice would hold them up
// past its end.
struct BusyWriter {
  static constexpr int kTimes = 200;
  int port = 0;
  std::string frame;
  std::atomic<int> failures{0};
  std::atomic<bool> done{false};
  static int Run(void* raw) {
    auto* w = static_cast<BusyWriter*>(raw);
    for (int i = 0; i < kTimes; ++i) {
      const int n = static_cast<int>(w->frame.size());
      if (plat::SerialWrite(w->port, w->frame.data(), n) != n) w->failures.fetch_add(1);
    }
    w->done.store(true);
    return 0;
  }
  bool Join(int bound_ms) {
    for (int i = 0; i < bound_ms / 5 && !done.load(); ++i) plat::SleepMs(5);
    return done.load();
  }
};

TEST_F(PtySerialTest, AWaitDoesNotHoldUpAWriter) {
  Waiter w;
  ASSERT_TRUE(w.Start(kPort, kLongWaitMs));
  BusyWriter writer;
  writer.port = kPort;
  writer.frame.assign("\xE1\x21\x01\xFF\xFF", 5);
  ASSERT_TRUE(plat::StartThread(BusyWriter::Run, &writer, plat::kSmallStack));
  // Every write goes out while the wait goes on: a wait that kept the port to itself would
  // hold them until it ended, long after this.
  const bool written_in_time = writer.Join(kWellBeforeMs);
  const bool still_waiting = !w.done.load();
  const std::string got = line_.Read(5 * BusyWriter::kTimes, 1000);
  // The controller's answer ends the wait (and so frees a writer held by it).
  ASSERT_TRUE(line_.Write("\x01"));
  ASSERT_TRUE(w.Join(kWellBeforeMs));
  ASSERT_TRUE(writer.Join(kLongWaitMs));
  EXPECT_TRUE(written_in_time) << "the writes waited for the reader's wait to end";
  EXPECT_TRUE(still_waiting);
  EXPECT_EQ(writer.failures.load(), 0);
  std::string frames;
  for (int i = 0; i < BusyWriter::kTimes; ++i) frames += writer.frame;
  EXPECT_EQ(got.size(), frames.size());
  EXPECT_TRUE(got == frames) << "the frames came out changed or interleaved";
  EXPECT_EQ(w.result.load(), 0);
}

TEST_F(PtySerialTest, AHangUpEndsAWaitAtOnce) {
  Waiter w;
  ASSERT_TRUE(w.Start(kPort, kLongWaitMs));
  line_.HangUp();
  ASSERT_TRUE(w.Join(kWellBeforeMs));
  // Either the wait reports the hang-up, or it says "read now" and the read does.
  const int waited = w.result.load();
  EXPECT_NE(waited, plat::kSerialNoByte);
  const int r = waited == 0 ? plat::SerialReadByte(kPort) : waited;
  EXPECT_LT(r, 0);
  EXPECT_NE(r, plat::kSerialNoByte);
}

TEST_F(PtySerialTest, AWriteTheLineDoesNotTakeFailsInsteadOfBlocking) {
  // The controller's end takes nothing: the line's buffers fill and stay full.
  ASSERT_TRUE(line_.Hold());
  const std::string block(256 * 1024, '\x55');
  EXPECT_LT(plat::SerialWrite(kPort, block.data(), static_cast<int>(block.size())), 0);
  // Once the far end drains again, writes go through.
  ASSERT_TRUE(line_.Release());
  line_.Read(block.size(), 300);
  EXPECT_EQ(plat::SerialWrite(kPort, "ok", 2), 2);
  EXPECT_TRUE(line_.Read(2, 2000).find("ok") != std::string::npos);
}

// A paced line takes a real line's time: 10 bits a byte, the write returning once its bytes
// went out, with the bytes reaching the far end over that time; a stall holds the write, which
// goes on when the line does, or gives up after the write bound having sent nothing. The port's
// environment setting paces it from its open on (a loaded library's tests use it).
TEST_F(PtySerialTest, APacedLineTakesARealLinesTime) {
  using Clock = std::chrono::steady_clock;
  auto ms_since = [](Clock::time_point start) {
    return static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
  };
  constexpr int kBaud = 38400;
  const std::string frame(536, '\x41');
  const int line_ms = 536 * 10 * 1000 / kBaud;  // 139
  plat::SerialClose(kPort);
  SetEnvironment("DEVICEDRIVER_PACE_COM7", "38400");
  ASSERT_EQ(plat::SerialOpen(kPort), 0);
  SetEnvironment("DEVICEDRIVER_PACE_COM7", nullptr);
  ASSERT_EQ(plat::SerialConfigure(kPort, plat::kSerialBaud38400, plat::kSerialMode8N1), 0);
  ASSERT_TRUE(plat::SerialPaced(kPort));

  struct Case {
    const char* name;
    int stall_ms;  // from the write's start; kStallForGood: until the bound
    int result;
    size_t arrives;
  };
  const Case cases[] = {
      {"a free line", 0, 536, 536},
      {"stalled for a while", 300, 536, 536},
      {"stalled for good", plat::kStallForGood, plat::kSerialStalled, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.stall_ms != 0) plat::StallSerialLine(kPort, c.stall_ms);
    std::atomic<int> result{1};
    std::atomic<int> took{0};
    std::thread writer([&] {
      const auto start = Clock::now();
      result = plat::SerialWrite(kPort, frame.data(), static_cast<int>(frame.size()));
      took = ms_since(start);
    });
    // The first bytes reach the far end while the write is still under way.
    std::string got = line_.Read(c.arrives > 0 ? 64 : 1, c.arrives > 0 ? 2000 : 300);
    if (c.arrives > 0) {
      EXPECT_EQ(result.load(), 1) << "the write ended before its bytes went out";
    }
    writer.join();
    plat::ResumeSerialLine(kPort);
    got += line_.Read(frame.size() - got.size(), 300);
    EXPECT_EQ(result.load(), c.result);
    EXPECT_EQ(got.size(), c.arrives);
    const int at_least = c.stall_ms == plat::kStallForGood ? plat::kSerialWriteStallMs
                                                            : c.stall_ms + line_ms;
    EXPECT_GE(took.load(), at_least);
  }
  plat::SetSerialPacing(kPort, 0);
  EXPECT_FALSE(plat::SerialPaced(kPort));
  EXPECT_EQ(plat::SerialWrite(kPort, "ok", 2), 2);
  EXPECT_EQ(line_.Read(2, 2000), "ok");
}

// A paced own line needs no device, on either system: it keeps what went out for the test.
TEST(SerialTest, AnOwnPacedLineKeepsItsBytes) {
  constexpr int kPort = 77;
  plat::SetSerialPacing(kPort, 38400, true);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(plat::SerialWrite(kPort, "0123456789", 10), 10);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::microseconds(2600));
  EXPECT_EQ(plat::TakeSerialOutput(kPort), "0123456789");
  EXPECT_EQ(plat::TakeSerialOutput(kPort), "");
  plat::SetSerialPacing(kPort, 0);
  EXPECT_EQ(plat::SerialWrite(kPort, "x", 1), plat::kSerialNotOpen);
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
  line_.HangUp();
  int r = ReadByteWaiting(kPort);
  EXPECT_LT(r, 0);
  EXPECT_NE(r, plat::kSerialNoByte);
  EXPECT_LT(plat::SerialWrite(kPort, "x", 1), 0);
  plat::SerialClose(kPort);
  EXPECT_LT(plat::SerialReadByte(kPort), 0);

  // The installation plugs in a new line under the same port number.
  ASSERT_TRUE(line_.Open());
  ASSERT_EQ(plat::SerialOpen(kPort), 0);
  ASSERT_EQ(plat::SerialConfigure(kPort, plat::kSerialBaud38400, plat::kSerialMode8N1), 0);
  ASSERT_TRUE(line_.Write("\xFF"));
  EXPECT_EQ(ReadByteWaiting(kPort), 0xFF);
  plat::SerialClose(kPort);
}

// A stand-in for a driver that never ends a cancelled I/O (a USB serial adapter's after an
// unplug): every wait for one runs out. While it waits, it says so.
struct NeverEndingCancel {
  static std::atomic<int> calls;
  static std::atomic<bool> waiting;
  static bool Wait(void*, void*, unsigned timeout_ms) {
    calls.fetch_add(1);
    waiting.store(true);
    plat::SleepMs(timeout_ms);
    waiting.store(false);
    return false;
  }
};
std::atomic<int> NeverEndingCancel::calls{0};
std::atomic<bool> NeverEndingCancel::waiting{false};

// The port is closed while the reader's I/O is pending and the driver never ends its cancel:
// the close gives up within its bound, holds no lock while it waits (a writer meanwhile is told
// at once that the port is closed), and the port opens again on the line plugged back in, for
// the reader and the writers. Wine ends cancelled I/O at once, so only the stand-in shows the
// driver that never does; POSIX leaves no I/O pending, so there the stand-in is never asked and
// the same close and reopen are checked.
TEST_F(PtySerialTest, APortWhoseCancelledIoNeverEndsClosesAndOpensAgain) {
  NeverEndingCancel::calls.store(0);
  plat::SetCancelledIoWaitForTests(NeverEndingCancel::Wait);
  struct Restore {
    ~Restore() { plat::SetCancelledIoWaitForTests(nullptr); }
  } restore;
  // The reader waits a moment for a byte that does not come: its read (or event) stays pending.
  EXPECT_EQ(plat::SerialWaitByte(kPort, 50), plat::kSerialNoByte);

  std::atomic<bool> closed{false};
  std::thread closer([&closed] {
    plat::SerialClose(kPort);
    closed.store(true);
  });
  for (int i = 0; i < 1000 && !NeverEndingCancel::waiting.load() && !closed.load(); ++i)
    plat::SleepMs(5);
  if (IsWindows()) {
    EXPECT_TRUE(NeverEndingCancel::waiting.load()) << "the close did not wait for a cancel";
  }
  // A writer during the close's wait: answered at once.
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(plat::SerialWrite(kPort, "x", 1), plat::kSerialNotOpen);
  EXPECT_EQ(plat::SerialReadByte(kPort), plat::kSerialNotOpen);
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(500));
  // The close itself gives up within its bound.
  for (int i = 0; i < 2000 && !closed.load(); ++i) plat::SleepMs(5);
  if (!closed.load()) {
    closer.detach();
    FAIL() << "the close still waits for the cancelled I/O after 10 s";
  }
  closer.join();
  if (IsWindows()) {
    EXPECT_GE(NeverEndingCancel::calls.load(), 1);
  } else {
    EXPECT_EQ(NeverEndingCancel::calls.load(), 0);
  }

  // The adapter goes and comes back: the same port opens on it, and its reader and writers work.
  line_.HangUp();
  ASSERT_TRUE(line_.Open());
  ASSERT_EQ(plat::SerialOpen(kPort), 0);
  ASSERT_EQ(plat::SerialConfigure(kPort, plat::kSerialBaud38400, plat::kSerialMode8N1), 0);
  ASSERT_TRUE(line_.Write("\x7E"));
  EXPECT_EQ(ReadByteWaiting(kPort), 0x7E);
  std::atomic<int> wrote{0};
  std::thread writer([&wrote] { wrote.store(plat::SerialWrite(kPort, "ab", 2)); });
  writer.join();
  EXPECT_EQ(wrote.load(), 2);
  EXPECT_EQ(plat::SerialWrite(kPort, "cd", 2), 2);
  EXPECT_EQ(line_.Read(4, 2000), "abcd");
}

}  // namespace
