// Serving terms: a link started for a term ends when the term ends, whatever it is waiting for,
// and a serial port that another holder has is claimed again at the claim interval until the
// link holds it, also where the group does not reconnect.
#include "core/serving_term.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>

#include "core/device_tables.h"
#include "link_capture.h"
#include "platform/platform.h"
#include "platform/serial.h"
#include "pty.h"
#include "pty_support.h"
#include "tables_fixture.h"
#include "test_support.h"
#include "wireless/serial_link.h"

using namespace dd;  // the driver's own names, as its code uses them
using namespace testing_support;
using Clock = std::chrono::steady_clock;

TEST(ServingTerm, APauseEndsWithItsTermAndATermOfNoneNeverEnds) {
  const ServingTerm term = BeginServingTerm();
  EXPECT_TRUE(StillServing(term));
  EXPECT_EQ(CurrentServingTerm(), term);
  // A pause that runs out reports the term still running.
  EXPECT_TRUE(PauseWhileServing(term, 20));
  auto pause = std::async(std::launch::async, [term] { return PauseWhileServing(term, 60000); });
  const auto start = Clock::now();
  EndServingTerm();
  ASSERT_EQ(pause.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_FALSE(pause.get());
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
  EXPECT_FALSE(StillServing(term));
  EXPECT_EQ(CurrentServingTerm(), kNoTerm);
  // The next term is another; a link of no term goes on whatever happens to terms.
  const ServingTerm next = BeginServingTerm();
  EXPECT_NE(next, term);
  EXPECT_NE(next, kNoTerm);
  EXPECT_FALSE(StillServing(term));
  EXPECT_TRUE(StillServing(kNoTerm));
  EndServingTerm();
  EXPECT_TRUE(StillServing(kNoTerm));
}

TEST(ServingTerm, TheWaitForLinksEndsWhenTheLastOneDoes) {
  EXPECT_TRUE(WaitForLinkThreadsToEnd(0));
  LinkThreadStarted();
  LinkThreadStarted();
  EXPECT_EQ(LinkThreadsRunning(), 2);
  EXPECT_FALSE(WaitForLinkThreadsToEnd(20));
  std::thread ending([] {
    LinkThreadEnded();
    plat::SleepMs(50);
    LinkThreadEnded();
  });
  EXPECT_TRUE(WaitForLinkThreadsToEnd(10000));
  EXPECT_EQ(LinkThreadsRunning(), 0);
  ending.join();
}

namespace {

// Waits (bounded, 10 s) until the day's log holds `text`.
bool WaitForLog(const std::string& folder, const std::string& text) {
  for (int i = 0; i < 1000; ++i) {
    if (LogText(folder).find(text) != std::string::npos) return true;
    plat::SleepMs(10);
  }
  return false;
}

class TermLinkTest : public TablesFixture {
 protected:
  void TearDown() override {
    EndServingTerm();
    TablesFixture::TearDown();
  }
};

}  // namespace

// The port is held by another owner when the link starts (as by a process that is ending):
// with ReconnectSeconds=0 the link does not end but tries again at the claim interval, says so
// once, and serves the line once the holder lets it go; the end of its term then ends it, the
// port closed, within about a second.
TEST_F(TermLinkTest, APortInUseIsClaimedAgainAndTheTermsEndClosesIt) {
#ifdef _WIN32
  // The COM port the test environment links to a line (scripts/wine-env).
  const char* com = std::getenv("DD_SERIAL_BRIDGE_COM");
  if (com == nullptr) GTEST_SKIP() << "no COM port linked to a line here";
  const int kPort = std::atoi(com);
#else
  Pty pty;
  if (!OpenPty(&pty)) GTEST_SKIP() << "no pseudo-terminals on this system";
  constexpr int kPort = 205;
  NameSerialDevice(kPort, pty.slave_path);
#endif
  const std::string port_text = "[" + std::to_string(kPort) + "]";
  DeviceTables.Wireless[0].ReconnectSeconds = 0;
  // The other holder. A test before this one may have left the Windows rig's line unplugged:
  // the bridge plugs a new one in under the same name, which may take a moment to appear.
#ifdef _WIN32
  plat::SocketStartup();
  ASSERT_TRUE(testing_support::SerialBridgeCommand("plug"));
#endif
  int held = plat::SerialOpen(kPort);
  for (int i = 0; i < 50 && held != 0; ++i) {
    plat::SleepMs(100);
    held = plat::SerialOpen(kPort);
  }
  ASSERT_EQ(held, 0);

  const ServingTerm term = BeginServingTerm();
  LinkThreadStarted();
  auto link = std::async(std::launch::async, [term, kPort] {
    return RunSerialLink(new SerialStart{1, static_cast<uint8_t>(kPort), term});
  });
  ASSERT_TRUE(WaitForLog(dir_.path(), "[ServiceWirelessCom]打开串口" + port_text + "失败：-7"));
  // Still trying after a claim interval, where ReconnectSeconds=0 would have ended it.
  EXPECT_EQ(link.wait_for(std::chrono::milliseconds(kClaimRetryMs + 500)),
            std::future_status::timeout);
  plat::SerialClose(kPort);
  const auto released = Clock::now();
  ASSERT_TRUE(WaitForLog(dir_.path(), "[ServiceWirelessCom]第[1]组无线服务启动，串口" + port_text));
  EXPECT_LT(Clock::now() - released, std::chrono::milliseconds(kClaimRetryMs + 2000));
  const std::string log = LogText(dir_.path());
  EXPECT_EQ(CountOf(log, "打开串口" + port_text + "失败"), 1u) << log;
  EXPECT_EQ(log.find("秒后重试"), std::string::npos) << log;

  EndServingTerm();
  ASSERT_EQ(link.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(link.get(), kSerialLinkStopped);
  EXPECT_TRUE(WaitForLinkThreadsToEnd(1000));
  // Let go: another owner may open it now.
  EXPECT_EQ(plat::SerialOpen(kPort), 0);
  plat::SerialClose(kPort);
}
