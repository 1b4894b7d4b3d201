// The request client over real loopback connections: reads that wait for the reply, and
// SendRequest with every result code.
#include "api/request_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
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

// The request client against a server of the test's own on a port the system chose.
class SendRequestTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server_.Listen(0)) << "no loopback listener"; }
  int Send(const std::string& request) {
    plat::SocketStartup();  // SendRequestTo releases it once
    std::memset(reply_, 0, sizeof reply_);
    return SendRequestTo(server_.port(), request.data(), static_cast<int>(request.size()), reply_);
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

// The reply is read in as few reads as it came in; what came past the announced body is not
// left in the caller's buffer.
TEST_F(SendRequestTest, BytesPastTheAnnouncedBodyAreNotKept) {
  struct Case {
    const char* name;
    std::string sent;  // in one piece
    int expected;
    std::string reply;  // the buffer up to its first 0
  } cases[] = {
      {"a reply and more", "0009" "0000" "0001" "0" "junk", 0, "0009" "0000" "0001" "0"},
      {"a shorter body than sent", "0002" "00" "00" "0001" "0", 0, "0002" "00"},
      {"no body announced", "0000" "0000" "0001" "0", -5, "0000"},
  };
  server_.Serve([&cases, served = size_t{0}](FakeRequestServer& s, plat::Socket c) mutable {
    s.ReadRequest(c);
    const std::string& sent = cases[served++].sent;
    plat::SendAll(c, sent.data(), sent.size());
  }, static_cast<int>(std::size(cases)));
  for (const Case& c : cases) {
    EXPECT_EQ(Send("0007" "3" "9" "0001" "5"), c.expected) << c.name;
    EXPECT_EQ(std::string(reply_), c.reply) << c.name;
    EXPECT_EQ(std::string(reply_ + c.reply.size() + 1, 8), std::string(8, '\0')) << c.name;
  }
  server_.Stop();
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

// The 6 s wait is one deadline for the whole reply: a peer that trickles a byte every 1.5 s
// is left before its 13-byte reply is out, not after minutes.
TEST_F(SendRequestTest, APeerThatTricklesItsReplyIsLeftAtTheDeadline) {
  std::atomic<int> sent{0};
  server_.Serve([&sent](FakeRequestServer& s, plat::Socket c) {
    s.ReadRequest(c);
    const char reply[] = "0009" "0000" "0001" "0";
    for (int i = 0; i < 13; ++i) {
      plat::SleepMs(1500);
      if (plat::SendSome(c, reply + i, 1) != 1) break;
      ++sent;
    }
  });
  const int result = Send("0007" "3" "9" "0001" "5");
  server_.Stop();
  EXPECT_TRUE(result == -4 || result == -5) << result;
  EXPECT_LT(sent.load(), 13);
}

// The deadline is not started again for the body: a peer whose prefix comes late and whose body
// then trickles is left 6 s after the request, not 6 s after the prefix.
TEST_F(SendRequestTest, ALatePrefixDoesNotStartTheDeadlineAgainForTheBody) {
  server_.Serve([](FakeRequestServer& s, plat::Socket c) {
    s.ReadRequest(c);
    plat::SleepMs(4500);
    if (plat::SendAll(c, "0009", 4) != 0) return;
    const char body[] = "0000" "0001" "0";
    for (int i = 0; i < 9; ++i) {
      plat::SleepMs(1000);
      if (plat::SendSome(c, body + i, 1) != 1) break;
    }
  });
  const auto start = std::chrono::steady_clock::now();
  const int result = Send("0007" "3" "9" "0001" "5");
  const auto took = std::chrono::steady_clock::now() - start;
  server_.Stop();
  EXPECT_EQ(result, -5);
  // The whole reply would take 13.5 s; a deadline started again at the prefix ends at 10.5 s.
  EXPECT_LT(took, std::chrono::milliseconds(8500));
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
