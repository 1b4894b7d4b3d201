// The length-prefixed framing over real loopback connections: exact reads with their 2 s gap
// and records cut at 2047 body bytes.
#include "core/request_protocol.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <iterator>
#include <string>
#include <thread>

#include "fake_request_server.h"
#include "socket_pair.h"
#include "test_support.h"

using namespace dd;  // the driver's own names, as its code uses them

namespace {

using testing_support::FakeRequestServer;
using testing_support::Pair;

TEST(RecvExactTest, NothingToReadSucceedsAtOnce) {
  Pair p;
  ASSERT_TRUE(p.ok());
  char b[4];
  EXPECT_EQ(RecvExact(p.mine(), b, 0), 0);
  EXPECT_EQ(RecvExact(p.mine(), b, -3), 0);
}

TEST(RecvExactTest, ASlowSenderWithinTheGapIsReadWhole) {
  Pair p;
  ASSERT_TRUE(p.ok());
  std::thread sender([&] {
    p.Send("00");
    plat::SleepMs(700);
    p.Send("0");
    plat::SleepMs(700);
    p.Send("7");
  });
  char b[5] = {};
  EXPECT_EQ(RecvExact(p.mine(), b, 4), 0);
  sender.join();
  EXPECT_STREQ(b, "0007");
}

TEST(RecvExactTest, APeerThatEndsEarlyFails) {
  Pair p;
  ASSERT_TRUE(p.ok());
  p.Send("00");
  p.EndPeer();
  char b[4];
  EXPECT_EQ(RecvExact(p.mine(), b, 4), -1);
}

TEST(RecvExactTest, ASilentPeerTimesOut) {
  Pair p;
  ASSERT_TRUE(p.ok());
  char b[4];
  EXPECT_EQ(RecvExact(p.mine(), b, 4), -1);  // after the 2 s gap
}

TEST(RecvAtLeastTest, TakesWhatHasArrivedUpToTheMost) {
  Pair p;
  ASSERT_TRUE(p.ok());
  p.Send("0009000000010");
  char b[32] = {};
  int got = 0;
  // What has come, up to the most; then the rest, on top of what is there.
  plat::SleepMs(50);
  EXPECT_EQ(RecvAtLeast(p.mine(), b, 1, 4, &got), kRecvComplete);
  EXPECT_EQ(got, 4);
  EXPECT_STREQ(b, "0009");
  EXPECT_EQ(RecvAtLeast(p.mine(), b, 5, 32, &got), kRecvComplete);
  EXPECT_EQ(got, 13);
  EXPECT_STREQ(b, "0009000000010");
  // The peer's end fails a read that wants more, and so does no room to read into.
  p.EndPeer();
  EXPECT_EQ(RecvAtLeast(p.mine(), b, 14, 32, &got), kRecvFailed);
  EXPECT_EQ(RecvAtLeast(p.mine(), b, 14, 13, &got), kRecvFailed);
}

// With a deadline, the waits end there even when no single gap is long.
TEST(RecvAtLeastTest, ADeadlineEndsAllWaits) {
  Pair p;
  ASSERT_TRUE(p.ok());
  std::thread sender([&] {
    for (int i = 0; i < 6; ++i) {
      plat::SleepMs(300);
      plat::SendSome(p.peer(), "x", 1);
    }
  });
  RecvLimits limits;
  limits.GapMs = 1000;
  limits.Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(700);
  limits.TryFirst = false;
  char b[8] = {};
  int got = 0;
  EXPECT_EQ(RecvAtLeast(p.mine(), b, 6, 8, &got, limits), kRecvFailed);
  EXPECT_LT(got, 6);
  sender.join();
}

struct FrameCase {
  const char* name;
  std::string sent;   // what the peer sends before ending its side
  int result;
  std::string record;  // the record's first `result` characters
};
void PrintTo(const FrameCase& c, std::ostream* os) { *os << c.name; }

class RecvFrameTest : public ::testing::TestWithParam<FrameCase> {};

TEST_P(RecvFrameTest, ReadsOneRecord) {
  const FrameCase& c = GetParam();
  Pair p;
  ASSERT_TRUE(p.ok());
  p.Send(c.sent);
  p.EndPeer();
  char record[kRecordBytes];
  std::memset(record, 'x', sizeof record);
  ASSERT_EQ(RecvFrame(p.mine(), record), c.result);
  if (c.result > 0) {
    EXPECT_EQ(std::string(record, static_cast<size_t>(c.result)), c.record);
    EXPECT_EQ(record[c.result], '\0');
  }
}

INSTANTIATE_TEST_SUITE_P(
    Records, RecvFrameTest,
    ::testing::Values(
        FrameCase{"StatusQueryScreen5", "0007" "3" "9" "0001" "5", 11, "0007" "3" "9" "0001" "5"},
        FrameCase{"StatusQueryScreen12", "0008" "3" "9" "0002" "12", 12,
                  "0008" "3" "9" "0002" "12"},
        FrameCase{"ShowCall", "0025" "3" "8" "0001" "1" "0004" "A001" "0001" "3" "0001" "1", 29,
                  "0025" "3" "8" "0001" "1" "0004" "A001" "0001" "3" "0001" "1"},
        FrameCase{"BinaryBody", std::string("0003\0\xFF\x01", 7), 7, std::string("0003\0\xFF\x01", 7)},
        FrameCase{"LettersReadAsEmpty", "abcd" "3" "9", 4, "abcd"},
        FrameCase{"BlankPaddedPrefix", "  2" "x" "39", 6, "  2x39"},
        FrameCase{"NegativePrefix", "-001" "3", -2, ""},
        FrameCase{"BodyCutShort", "0010" "39", -2, ""},
        FrameCase{"PrefixCutShort", "00", -1, ""},
        FrameCase{"NothingSent", "", -1, ""}),
    [](const ::testing::TestParamInfo<FrameCase>& param) { return std::string(param.param.name); });

// A message usually comes in one piece with its connection's end; when more follows it in the
// same piece, the record still ends where the message does.
TEST(RecvFrameTrailingTest, BytesPastTheMessageAreNotInTheRecord) {
  Pair p;
  ASSERT_TRUE(p.ok());
  p.Send("0007" "3" "9" "0001" "5" "trailing");
  p.EndPeer();
  char record[kRecordBytes];
  std::memset(record, 'x', sizeof record);
  ASSERT_EQ(RecvFrame(p.mine(), record), 11);
  EXPECT_EQ(std::string(record, 11), "0007" "3" "9" "0001" "5");
  EXPECT_EQ(std::string(record + 11, 9), std::string(9, '\0'));
}

TEST(RecvFrameLongTest, APrefixOf3000ReadsThe2047BytesARecordHolds) {
  Pair p;
  ASSERT_TRUE(p.ok());
  std::string body(3000, 'b');
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 26);
  p.Send("3000" + body);
  p.EndPeer();
  char record[kRecordBytes];
  ASSERT_EQ(RecvFrame(p.mine(), record), 4 + 2047);
  EXPECT_EQ(std::string(record, 4), "3000");
  EXPECT_EQ(std::string(record + 4, 2047), body.substr(0, 2047));
  EXPECT_EQ(record[4 + 2047], '\0');
  // The rest stays unread for the connection's owner.
  char rest[1024];
  EXPECT_EQ(RecvExact(p.mine(), rest, 953), 0);
  EXPECT_EQ(std::string(rest, 953), body.substr(2047));
}

}  // namespace
