// The local request protocol over real loopback connections: decimal prefixes, exact reads
// with their 2 s gap, length-prefixed records cut at 2047 body bytes, and the client's
// SendRequest with every result code.
#include "api/request_protocol.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <iterator>
#include <string>
#include <thread>

#include "fake_request_server.h"
#include "test_support.h"

namespace {

using testing_support::FakeRequestServer;

// A connected loopback pair; [0] plays the peer, [1] the side under test.
class Pair {
 public:
  Pair() {
    testing_support::KeepSocketsStarted();
    ok_ = plat::TcpPair(s_) == 0;
  }
  ~Pair() {
    for (plat::Socket s : s_) {
      if (s != plat::kInvalidSocket) plat::CloseSocket(s);
    }
  }
  bool ok() const { return ok_; }
  plat::Socket peer() const { return s_[0]; }
  plat::Socket mine() const { return s_[1]; }
  void Send(const std::string& bytes) const { ASSERT_EQ(plat::SendAll(s_[0], bytes.data(), bytes.size()), 0); }
  void EndPeer() const { plat::ShutdownSend(s_[0]); }

 private:
  plat::Socket s_[2] = {plat::kInvalidSocket, plat::kInvalidSocket};
  bool ok_ = false;
};

TEST(DecimalValueTest, ReadsLikeAtoiWithinTheCount) {
  struct Case {
    const char* text;
    int count;
    int expected;
  } cases[] = {
      {"0007", 4, 7},      {"0025", 4, 25},       {"  12", 4, 12},   {"\t-1x", 4, -1},
      {"+5", 2, 5},        {"abcd", 4, 0},        {"12ab", 4, 12},   {"12345", 4, 1234},
      {"", 0, 0},          {"-", 1, 0},           {"- 5", 3, 0},     {"99999999999999", 14, INT_MAX},
      {"-99999999999999", 15, INT_MIN},           {"5\0" "7", 3, 5}, {"0000", 4, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(DecimalValue(c.text, c.count), c.expected) << c.text;
  EXPECT_EQ(DecimalValue(nullptr, 4), 0);
}

TEST(RecvExactTest, NothingToReadSucceedsAtOnce) {
  Pair p;
  ASSERT_TRUE(p.ok());
  char b[4];
  EXPECT_EQ(RecvExact(0, p.mine(), b), 0);
  EXPECT_EQ(RecvExact(-3, p.mine(), b), 0);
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
  EXPECT_EQ(RecvExact(4, p.mine(), b), 0);
  sender.join();
  EXPECT_STREQ(b, "0007");
}

TEST(RecvExactTest, APeerThatEndsEarlyFails) {
  Pair p;
  ASSERT_TRUE(p.ok());
  p.Send("00");
  p.EndPeer();
  char b[4];
  EXPECT_EQ(RecvExact(4, p.mine(), b), -1);
}

TEST(RecvExactTest, ASilentPeerTimesOut) {
  Pair p;
  ASSERT_TRUE(p.ok());
  char b[4];
  EXPECT_EQ(RecvExact(4, p.mine(), b), -1);  // after the 2 s gap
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
  EXPECT_EQ(RecvExact(953, p.mine(), rest), 0);
  EXPECT_EQ(std::string(rest, 953), body.substr(2047));
}

TEST(RecvWaitTest, TakesWhatHasArrivedUpToTheSize) {
  Pair p;
  ASSERT_TRUE(p.ok());
  p.Send("0009000000010");
  char b[16] = {};
  EXPECT_EQ(RecvWait(p.mine(), b, 4), 4);
  EXPECT_STREQ(b, "0009");
  plat::SleepMs(50);
  char rest[32] = {};
  EXPECT_EQ(RecvWait(p.mine(), rest, 32), 9);
  EXPECT_STREQ(rest, "000000010");
  p.EndPeer();
  EXPECT_EQ(RecvWait(p.mine(), rest, 32), -1);
  EXPECT_EQ(RecvWait(p.mine(), rest, 0), -1);
}

// SendRequest against a server of the test's own on the fixed port.
class SendRequestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!server_.Listen()) GTEST_SKIP() << "127.0.0.1:2011 is taken by another process";
  }
  int Send(const std::string& request) {
    plat::SocketStartup();  // SendRequest releases it once
    std::memset(reply_, 0, sizeof reply_);
    return SendRequest(request.data(), static_cast<int>(request.size()), reply_);
  }

  FakeRequestServer server_;
  char reply_[kReplyBufferBytes + 1] = {};
};

TEST_F(SendRequestTest, SendsTheWholeRequestAndReadsTheReply) {
  server_.Serve(FakeRequestServer::Reply("0009" "0000" "0001" "0"));
  ASSERT_EQ(Send("0007" "3" "9" "0001" "5"), 0);
  server_.Stop();
  EXPECT_STREQ(reply_, "0009" "0000" "0001" "0");
  ASSERT_EQ(server_.Requests().size(), 1u);
  EXPECT_EQ(server_.Requests()[0], "0007" "3" "9" "0001" "5");
}

TEST_F(SendRequestTest, AReplySplitAcrossSendsIsReadWhole) {
  server_.Serve([](FakeRequestServer& s, plat::Socket c) {
    s.ReadRequest(c);
    plat::SendAll(c, "00", 2);
    plat::SleepMs(200);
    plat::SendAll(c, "09" "00", 4);
    plat::SleepMs(200);
    plat::SendAll(c, "00" "0001" "1", 7);
  });
  ASSERT_EQ(Send("0025" "3" "8" "0001" "1" "0004" "A001" "0001" "5" "0001" "1"), 0);
  server_.Stop();
  EXPECT_STREQ(reply_, "0009" "0000" "0001" "1");
  EXPECT_EQ(server_.Requests().at(0), "0025" "3" "8" "0001" "1" "0004" "A001" "0001" "5" "0001" "1");
}

TEST_F(SendRequestTest, ALongReplyFillsNoMoreThanTheBuffer) {
  server_.Serve(FakeRequestServer::Reply("0600" + std::string(600, 'r')));
  ASSERT_EQ(Send("0007" "3" "9" "0001" "5"), 0);
  server_.Stop();
  EXPECT_EQ(std::string(reply_, 4), "0600");
  EXPECT_EQ(std::string(reply_ + 4), std::string(508, 'r'));
}

TEST_F(SendRequestTest, ReplyFailuresGiveTheirCodes) {
  struct Case {
    const char* name;
    FakeRequestServer::Respond respond;
    int expected;
  } cases[] = {
      {"closed without a reply", [](FakeRequestServer& s, plat::Socket c) { s.ReadRequest(c); }, -4},
      {"part of the prefix", [](FakeRequestServer& s, plat::Socket c) {
         s.ReadRequest(c);
         plat::SendAll(c, "00", 2);
       }, -4},
      {"prefix only", FakeRequestServer::Reply("0009"), -5},
      {"prefix 0000", FakeRequestServer::Reply("0000"), -5},
      {"body cut short", FakeRequestServer::Reply("0009" "0000"), -5},
  };
  // One listener for all cases, so no case depends on binding the port again.
  server_.Serve([&cases, served = size_t{0}](FakeRequestServer& s, plat::Socket c) mutable {
    cases[served++].respond(s, c);
  }, static_cast<int>(std::size(cases)));
  for (const Case& c : cases) EXPECT_EQ(Send("0007" "3" "9" "0001" "5"), c.expected) << c.name;
  server_.Stop();
}

TEST_F(SendRequestTest, AServerThatNeverAnswersTimesOut) {
  server_.Serve([](FakeRequestServer& s, plat::Socket c) {
    s.ReadRequest(c);
    char b[8];
    // Holds the connection until the client gives up (its 6 s wait), bounded.
    for (int i = 0; i < 100 && plat::WaitReadable(c, 100) != 1; ++i) {}
    plat::Recv(c, b, sizeof b);
  });
  EXPECT_EQ(Send("0007" "3" "9" "0001" "5"), -4);
  server_.Stop();
}

TEST_F(SendRequestTest, ASendThatFailsGivesMinus3) {
  // The server closes at once without reading: the kernel resets the connection, and a
  // request far larger than the socket buffers cannot all go out.
  server_.Serve([](FakeRequestServer&, plat::Socket) { plat::SleepMs(100); });
  const std::string huge = "9999" + std::string(64 * 1024 * 1024, '3');
  EXPECT_EQ(Send(huge), -3);
  server_.Stop();
}

TEST_F(SendRequestTest, NobodyListeningGivesMinus2) {
  server_.Stop();  // the port was ours, so now nobody holds it
  EXPECT_EQ(Send("0007" "3" "9" "0001" "5"), -2);
}

}  // namespace
