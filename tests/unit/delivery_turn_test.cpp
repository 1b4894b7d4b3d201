// One delivery at a time on a serial line: a second waits for the line, any further one is
// coalesced with a log line, and network connections never wait for each other.
#include "wireless/link.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "core/device_tables.h"
#include "platform/serial.h"
#include "link_capture.h"
#include "tables_fixture.h"
#include "test_support.h"

using namespace dd;  // the driver's own names, as its code uses them

namespace {

constexpr uint8_t kGroup = 3;
constexpr int kPort = 9;  // only its number is used: no line is opened

const char kStarts[] = "[ServiceWirelessCom]第[3]组串口[9]发送未完成，开始丢弃应答";
const char kEachDrop[] = "[ServiceWirelessCom]第[3]组串口[9]发送未完成，丢弃本次应答";
const char kEnds[] = "[ServiceWirelessCom]第[3]组串口[9]发送恢复，共丢弃[2]次应答";

class DeliveryTurnTest : public testing_support::TablesFixture {
 protected:
  std::string Log() const { return testing_support::LogText(dir_.path()); }
  Link serial_{kLinkSerial, kPort, false};
};

TEST_F(DeliveryTurnTest, ASecondDeliveryWaitsAndFurtherOnesAreCoalesced) {
  DeviceTables.LogLevel = 2;
  auto first = std::make_unique<DeliveryTurn>(serial_, kGroup);
  ASSERT_TRUE(first->held());

  std::atomic<int> second_state{0};  // 1 waiting, 2 holding the line
  std::thread second([&] {
    second_state = 1;
    const DeliveryTurn turn(serial_, kGroup);
    EXPECT_TRUE(turn.held());
    second_state = 2;
    // Held until the test has seen the coalesced ones.
    while (second_state != 3) plat::SleepMs(1);
  });
  while (second_state == 0) plat::SleepMs(1);
  plat::SleepMs(50);
  EXPECT_EQ(second_state.load(), 1) << "the second delivery did not wait for the line";

  // The line is held and one delivery waits: these return at once, sending nothing. (On a
  // thread of its own, so that a delivery that waited instead fails the case, not hangs it.)
  std::future<int> coalesced = std::async(std::launch::async, [&] {
    int held = 0;
    for (int i = 0; i < 2; ++i) held += DeliveryTurn(serial_, kGroup).held() ? 1 : 0;
    return held;
  });
  const bool returned = coalesced.wait_for(std::chrono::seconds(2)) == std::future_status::ready;
  EXPECT_TRUE(returned) << "a third delivery waited for the line";
  // Network connections are never ordered against anything.
  EXPECT_TRUE(DeliveryTurn(Link{kLinkNetwork, 12345, false}, kGroup).held());

  first.reset();
  for (int i = 0; i < 400 && second_state != 2; ++i) plat::SleepMs(5);
  EXPECT_EQ(second_state.load(), 2) << "the waiting delivery was not given the line";
  second_state = 3;
  second.join();
  EXPECT_EQ(coalesced.get(), returned ? 0 : 2);

  // The line is free when the next frame comes: the run of dropped answers is over.
  EXPECT_TRUE(DeliveryTurn(serial_, kGroup).held());
  const std::string log = Log();
  // A run this short is no stalled line: counted, not shouted.
  EXPECT_EQ(testing_support::CountOf(log, kStarts), 0u);
  EXPECT_EQ(testing_support::CountOf(log, kEachDrop), 2u);
  EXPECT_EQ(testing_support::CountOf(log, kEnds), 1u);
}

// A holder of the line, a delivery waiting for it and `coalesced` more, each returning at once;
// the holder keeps the line `hold_ms` in all, then the line is free for the next frame.
void DropRun(const Link& serial, int coalesced, int hold_ms) {
  const auto start = std::chrono::steady_clock::now();
  auto holder = std::make_unique<DeliveryTurn>(serial, kGroup);
  std::thread waiter([&] { const DeliveryTurn turn(serial, kGroup); });
  for (int i = 0; i < 1000 && !DeliveryWaits(kPort); ++i) plat::SleepMs(2);
  EXPECT_TRUE(DeliveryWaits(kPort));
  // The line is busy past its hold from here on: the coalesced deliveries come at its end.
  std::this_thread::sleep_until(start + std::chrono::milliseconds(hold_ms));
  for (int i = 0; i < coalesced; ++i) EXPECT_FALSE(DeliveryTurn(serial, kGroup).held());
  holder.reset();
  waiter.join();
  EXPECT_TRUE(DeliveryTurn(serial, kGroup).held());
}

// The start and end of a run of dropped answers are shouted only for a line busy past the write
// bound, a stalled one; a short run is counted by its level-2 lines, its end logged at level 2.
TEST_F(DeliveryTurnTest, DroppingIsLoggedByLevelAndByHowLongTheLineWasBusy) {
  struct Case {
    const char* name;
    int level;
    int coalesced;
    bool stalled;  // busy past the write bound
    size_t starts, each, ends;
  };
  const Case cases[] = {
      {"short run, level 0", 0, 2, false, 0, 0, 0},
      {"short run, level 1", 1, 2, false, 0, 0, 0},
      {"short run, level 2: each drop and the end", 2, 2, false, 0, 2, 1},
      {"short run of one, level 2", 2, 1, false, 0, 1, 1},
      {"stalled line, level 0", 0, 2, true, 1, 0, 1},
      {"stalled line, level 1", 1, 2, true, 1, 0, 1},
      {"stalled line, one drop, level 0", 0, 1, true, 1, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = Log().size();
    DeviceTables.LogLevel = static_cast<uint16_t>(c.level);
    DropRun(serial_, c.coalesced, c.stalled ? plat::kSerialWriteStallMs + 100 : 0);
    const std::string log = Log().substr(before);
    EXPECT_EQ(testing_support::CountOf(log, kStarts), c.starts);
    EXPECT_EQ(testing_support::CountOf(log, kEachDrop), c.each);
    const std::string ends = "[ServiceWirelessCom]第[3]组串口[9]发送恢复，共丢弃[" +
                             std::to_string(c.coalesced) + "]次应答";
    EXPECT_EQ(testing_support::CountOf(log, ends), c.ends);
    if (c.starts > 0 && c.ends > 0) {
      EXPECT_LT(log.find(kStarts), log.find(ends));
    }
  }
}

}  // namespace
