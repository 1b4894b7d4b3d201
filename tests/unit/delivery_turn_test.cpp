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
  EXPECT_EQ(testing_support::CountOf(log, kStarts), 1u);
  EXPECT_EQ(testing_support::CountOf(log, kEachDrop), 2u);
  EXPECT_EQ(testing_support::CountOf(log, kEnds), 1u);
  EXPECT_LT(log.find(kStarts), log.find(kEnds));
}

TEST_F(DeliveryTurnTest, BelowLevelTwoOnlyTheStartAndEndOfDroppingAreLogged) {
  DeviceTables.LogLevel = 0;
  auto holder = std::make_unique<DeliveryTurn>(serial_, kGroup);
  std::atomic<bool> waiting{false};
  // Gets the line once the holder leaves it, then ends.
  std::thread waiter([&] {
    waiting = true;
    const DeliveryTurn turn(serial_, kGroup);
  });
  while (!waiting) plat::SleepMs(1);
  plat::SleepMs(50);
  for (int i = 0; i < 2; ++i) EXPECT_FALSE(DeliveryTurn(serial_, kGroup).held());
  holder.reset();
  waiter.join();
  EXPECT_TRUE(DeliveryTurn(serial_, kGroup).held());
  const std::string log = Log();
  EXPECT_EQ(testing_support::CountOf(log, kStarts), 1u);
  EXPECT_EQ(testing_support::CountOf(log, kEachDrop), 0u);
  EXPECT_EQ(testing_support::CountOf(log, kEnds), 1u);
}

}  // namespace
