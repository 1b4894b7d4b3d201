// The system's reason of a failed call: the platform layer keeps it for the calling thread, the
// system gives its text, and the log lines that report a failed system call end with both.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "core/device_tables.h"
#include "core/log.h"
#include "core/os_reason.h"
#include "bound_port.h"
#include "failing_new.h"
#include "os_reason_lines.h"
#include "platform/platform.h"
#include "platform/serial.h"
#include "pty_support.h"
#include "socket_pair.h"
#include "tables_fixture.h"
#include "wireless/serial_link.h"
#include "test_support.h"

namespace dd {
namespace {

using testing_support::MessageStarting;
using testing_support::SplitOsReason;

int Nothing(void*) { return 0; }

// A call of the platform layer made to fail by the system; `failed` runs it and says whether it
// failed as expected.
struct FailingCall {
  const char* name;
  std::function<bool(const testing_support::TempDir&)> failed;
};

class OsReasonTest : public testing_support::TablesFixture {
 protected:
  void TearDown() override {
    CloseLogFiles();
    TablesFixture::TearDown();
  }
};

TEST_F(OsReasonTest, EveryCallThatTheSystemFailedKeepsItsReasonAndTheSystemHasTextForIt) {
  testing_support::KeepSocketsStarted();
  const std::vector<FailingCall> cases = {
      {"a port held by another listener",
       [](const testing_support::TempDir&) {
         const plat::Socket held = plat::TcpListen("127.0.0.1", 0, 4);
         const uint16_t port = testing_support::BoundPort(held);
         if (port == 0) return false;
         const plat::Socket second = plat::TcpListen("127.0.0.1", port, 4);
         const bool refused = second == plat::kInvalidSocket;
         if (!refused) plat::CloseSocket(second);
         plat::CloseSocket(held);
         return refused;
       }},
      {"a connect to a port nobody listens on",
       [](const testing_support::TempDir&) {
         const plat::Socket held = plat::TcpListen("127.0.0.1", 0, 4);
         const uint16_t port = testing_support::BoundPort(held);
         if (port == 0) return false;
         plat::CloseSocket(held);
         const plat::Socket s = plat::ConnectLoopback(port, 2000);
         if (s != plat::kInvalidSocket) plat::CloseSocket(s);
         return s == plat::kInvalidSocket;
       }},
      {"a serial device that does not exist",
       [](const testing_support::TempDir& dir) {
         constexpr int kPort = 211;  // no such COM port in the test prefix either
         testing_support::NameSerialDevice(kPort, dir.file("no-such-device"));
         return plat::SerialOpen(kPort) == plat::kSerialOpenFailed;
       }},
      {"a file whose folder is a file",
       [](const testing_support::TempDir& dir) {
         testing_support::WriteFileBytes(dir.file("Log"), "a file, not a folder");
         const std::string path = dir.file("Log") + plat::kPathSeparator + "PDJ.txt";
         return plat::OpenForAppend(path.c_str()) == plat::kInvalidFile;
       }},
      {"a line appended where the folder is a file",
       [](const testing_support::TempDir& dir) {
         testing_support::WriteFileBytes(dir.file("Log"), "a file, not a folder");
         const std::string path = dir.file("Log") + plat::kPathSeparator + "PDJ.txt";
         return !plat::AppendToFile(path.c_str(), "x\n", 2);
       }},
      {"a folder made where a file is",
       [](const testing_support::TempDir& dir) {
         testing_support::WriteFileBytes(dir.file("Log"), "a file, not a folder");
         return !plat::CreateFolder(dir.file("Log").c_str());
       }},
      {"a folder listed that does not exist",
       [](const testing_support::TempDir& dir) {
         std::vector<std::string> names;
         return !plat::ListFiles(dir.file("missing").c_str(), &names);
       }},
      {"a file looked for that is not there",
       [](const testing_support::TempDir& dir) {
         return !plat::FileExists(dir.file("DeviceDriver.ini").c_str());
       }},
      {"a thread started when memory has run out",
       [](const testing_support::TempDir&) {
         testing_support::FailAllocationAfter(0);
         const bool started = plat::StartThread(Nothing, nullptr, plat::kSmallStack);
         testing_support::FailAllocationAfter(-1);
         return !started;
       }},
  };
  for (const FailingCall& c : cases) {
    SCOPED_TRACE(c.name);
    const testing_support::TempDir dir;
    // A reason of an earlier case must not pass for this one's.
    ASSERT_EQ(plat::SerialOpen(0), plat::kSerialBadPort);
    ASSERT_EQ(plat::LastOsError(), 0);
    ASSERT_TRUE(c.failed(dir));
    const int code = plat::LastOsError();
    EXPECT_NE(code, 0);
    char text[256];
    const size_t n = plat::OsErrorText(code, text, sizeof text);
    EXPECT_EQ(n, std::strlen(text));
    if (n > 0) {
      // The system's text ends without its line end or period.
      EXPECT_NE(text[n - 1], '\n');
      EXPECT_NE(text[n - 1], '\r');
      EXPECT_NE(text[n - 1], '.');
    }
    // The log's form of it, read back by the tests' own reader: the system's text, or where
    // the system has none for the code (Wine has none for the socket errors) a word that says
    // so.
    const OsReason reason(code);
    const auto parts = SplitOsReason(std::string("[Test]失败") + reason.c_str());
    EXPECT_TRUE(parts.found) << reason.c_str();
    EXPECT_EQ(parts.before, "[Test]失败");
    EXPECT_EQ(parts.code, code);
    EXPECT_EQ(parts.message, n > 0 ? std::string(text) : std::string("未知错误"));
  }
}

TEST_F(OsReasonTest, AFailureOfTheLayersOwnKeepsNoReasonAndItsLineStaysAsItWas) {
  // A real failure first, then one of the layer's own: the second keeps 0.
  testing_support::WriteFileBytes(dir_.file("Log2"), "file");
  ASSERT_FALSE(plat::CreateFolder(dir_.file("Log2").c_str()));
  ASSERT_NE(plat::LastOsError(), 0);
  // The file system's reasons have the system's own text on every build.
  char text[256];
  EXPECT_GT(plat::OsErrorText(plat::LastOsError(), text, sizeof text), 0u);
  EXPECT_EQ(plat::SerialOpen(plat::kSerialLastPort + 1), plat::kSerialBadPort);
  EXPECT_EQ(plat::LastOsError(), 0);
  EXPECT_STREQ(OsReason().c_str(), "");
  // A code the system has no text for still reads as a reason.
  const OsReason unknown(0x7FFFFF01);
  EXPECT_TRUE(SplitOsReason(std::string("[Test]") + unknown.c_str()).found);
  EXPECT_FALSE(SplitOsReason(std::string("[Test]") + unknown.c_str()).message.empty());
}

// The reason is the thread's own: a failure on another thread does not change it.
TEST_F(OsReasonTest, TheReasonIsKeptPerThread) {
  testing_support::WriteFileBytes(dir_.file("Log3"), "file");
  ASSERT_FALSE(plat::CreateFolder(dir_.file("Log3").c_str()));
  const int mine = plat::LastOsError();
  ASSERT_NE(mine, 0);
  struct Other {
    std::atomic<int> seen{-1};
  } other;
  ASSERT_TRUE(plat::StartThread(
      [](void* raw) {
        auto* o = static_cast<Other*>(raw);
        const int before = plat::LastOsError();
        plat::SerialOpen(0);
        o->seen = before;
        return 0;
      },
      &other, plat::kSmallStack));
  for (int i = 0; i < 500 && other.seen.load() < 0; ++i) plat::SleepMs(10);
  EXPECT_EQ(other.seen.load(), 0);
  EXPECT_EQ(plat::LastOsError(), mine);
}

// Log lines that report a failed system call, each made to happen: the line keeps its own
// text as its beginning and ends with the reason's number and the system's text.
TEST_F(OsReasonTest, TheLogLinesOfFailedSystemCallsEndWithTheReason) {
  struct Case {
    const char* name;
    std::string begins;
    std::function<void(const testing_support::TempDir&)> cause;
  };
  constexpr int kPort = 212;  // no such COM port in the test prefix
  const std::vector<Case> cases = {
      {"a serial device that does not exist",
       "[ServiceWirelessCom]打开串口[212]失败：" + std::to_string(plat::kSerialOpenFailed),
       [](const testing_support::TempDir& dir) {
         testing_support::NameSerialDevice(kPort, dir.file("no-such-device"));
         DeviceTables.Wireless[1].ReconnectSeconds = 0;
         EXPECT_EQ(RunSerialLink(new SerialStart{2, kPort}), kSerialLinkOpenFailed);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.cause(dir_);
    CloseLogFiles();
    const std::string log = testing_support::LogFilesOf(LogFolder(), "PDJ");
    ASSERT_FALSE(MessageStarting(log, c.begins).empty());
    EXPECT_TRUE(testing_support::EndsWithOsReason(log, c.begins)) << MessageStarting(log, c.begins);
  }
}

}  // namespace
}  // namespace dd
