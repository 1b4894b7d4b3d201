// What `ddtool log` and `ddtool watch` share to read a message: the numbers, bracketed texts
// and groups the driver's lines carry.
#include <gtest/gtest.h>

#include <string>

#include "log_reading.h"

namespace ddtool {
namespace {

// A number is what the driver's "%d" wrote: all of its digits, or nothing when they stand for
// more than an int holds (never a number cut to its first digits).
TEST(LogReading, NumberAfterTakesTheWholeNumberOrNone) {
  const struct {
    const char* text;
    const char* marker;
    bool found;
    long value;
  } cases[] = {
      {"队列流水号[123]，", "队列流水号", true, 123},
      {"长度=45\n", "长度=", true, 45},
      {"组号[007]", "组号", true, 7},
      {"队列流水号[999999999]", "队列流水号", true, 999999999},
      {"队列流水号[1000000000]", "队列流水号", true, 1000000000},
      {"队列流水号[2147483647]", "队列流水号", true, 2147483647},
      {"队列流水号[2147483648]", "队列流水号", false, 0},
      {"队列流水号[123456789012345678901234567890]", "队列流水号", false, 0},
      {"队列流水号[]", "队列流水号", false, 0},
      {"队列流水号[-1]", "队列流水号", false, 0},
      {"队列流水号[x1]", "队列流水号", false, 0},
      {"队列长度[1]", "队列流水号", false, 0},
      {"队列流水号", "队列流水号", false, 0},
  };
  for (const auto& c : cases) {
    long n = -7;
    EXPECT_EQ(NumberAfter(c.text, c.marker, &n), c.found) << c.text;
    EXPECT_EQ(n, c.found ? c.value : -7) << c.text;
  }
}

TEST(LogReading, BracketsAndGroups) {
  EXPECT_EQ(BracketAfter("pNumber=[A001]，ppWinId=[3]", "ppWinId=["), "3");
  EXPECT_EQ(BracketAfter("pNumber=[]", "pNumber=["), "");
  EXPECT_EQ(BracketAfter("pNumber=[A001", "pNumber=["), "");
  EXPECT_EQ(BracketAfter("ppWinId=[3]", "pNumber=["), "");
  const struct {
    const char* text;
    long group;
  } groups[] = {
      {"[tran_proc_wireless]收到无线控制器『轮询』命令，组号[2]", 2},
      {"[ProcWirelessACK]第[3]组返回无线ACK", 3},
      {"[ServiceWirelessCom]第[4]组串口[1]连接中断", 4},
      {"[ServiceWirelessCom]打开串口[1]失败：2", 0},
      {"第[5]次", 0},
      {"组号[]", 0},
  };
  for (const auto& g : groups) EXPECT_EQ(GroupNamed(g.text), g.group) << g.text;
}

}  // namespace
}  // namespace ddtool
