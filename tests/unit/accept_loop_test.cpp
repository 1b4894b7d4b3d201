// The accept loop over real loopback connections: every connection is served once, by a
// thread that serves nothing else meanwhile; a thread that is done may serve a later one; the
// listener is never left unwatched; a body that throws costs only its connection; parked
// threads end when their life runs out; at most a few threads stay parked after a burst; a run
// of transient accept failures is logged when it starts and when it ends.
#include "core/accept_loop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/log.h"
#include "fake_request_server.h"
#include "tables_fixture.h"

using namespace dd;  // the driver's own names, as its code uses them

namespace {

// What the bodies of all loops of this binary saw: the thread of every connection served, and
// what its client asked for (in the order the bodies read it, which need not be the order in
// which the clients connected).
std::mutex g_seen_lock;
std::vector<std::thread::id> g_seen;
std::vector<char> g_seen_what;

// The body of the test listener. The client's first byte says what to do:
//   'a' answer 'k' at once; 'h' hold the connection until a second byte comes, then answer;
//   't' close the connection and throw.
int TestBody(void* argument) {
  auto* start = static_cast<ConnectionStart*>(argument);
  const plat::Socket s = start->Connection;
  delete start;
  char what = 0;
  if (plat::WaitReadable(s, 5000) != 1 || plat::Recv(s, &what, 1) != 1) {
    plat::CloseSocket(s);
    return -1;
  }
  {
    std::lock_guard<std::mutex> guard(g_seen_lock);
    g_seen.push_back(std::this_thread::get_id());
    g_seen_what.push_back(what);
  }
  if (what == 't') {
    plat::CloseSocket(s);
    throw std::runtime_error("a body that fails");
  }
  if (what == 'h') {
    char more = 0;
    if (plat::WaitReadable(s, 5000) != 1 || plat::Recv(s, &more, 1) != 1) {
      plat::CloseSocket(s);
      return -1;
    }
  }
  plat::SendAll(s, "k", 1);
  plat::CloseSocket(s);
  return 0;
}

constexpr AcceptLoopTexts kNoTexts = {nullptr, nullptr, nullptr, nullptr};

int RunTestLoop(void* listener) {
  RunAcceptLoop(reinterpret_cast<plat::Socket>(listener), TestBody, kNoTexts);
  return 0;
}

class AcceptLoop : public testing::Test {
 protected:
  void SetUp() override {
    testing_support::KeepSocketsStarted();
    {
      std::lock_guard<std::mutex> guard(g_seen_lock);
      g_seen.clear();
      g_seen_what.clear();
    }
    const plat::Socket listener = plat::TcpListen("127.0.0.1", 0, kListenBacklog);
    ASSERT_NE(listener, plat::kInvalidSocket);
    uint32_t address = 0;
    ASSERT_TRUE(plat::LocalEndpoint(listener, &address, &port_));
    // The loop runs for the rest of the process, as the driver's do.
    ASSERT_TRUE(
        plat::StartThread(RunTestLoop, reinterpret_cast<void*>(listener), plat::kSmallStack));
    // With the loop's own thread (and whatever a sanitizer starts with the first thread).
    threads_before_ = plat::ThreadCount();
  }

  // A connection that has sent `what`; kInvalidSocket when it could not be made.
  plat::Socket Open(char what) {
    const plat::Socket s = plat::TcpConnect("127.0.0.1", port_);
    if (s != plat::kInvalidSocket && plat::SendAll(s, &what, 1) != 0) {
      plat::CloseSocket(s);
      return plat::kInvalidSocket;
    }
    return s;
  }

  // The answer byte of `s` (0 when none came within `timeout_ms`); closes it.
  static char AnswerOf(plat::Socket s, int timeout_ms = 5000) {
    char answer = 0;
    if (plat::WaitReadable(s, timeout_ms) != 1 || plat::Recv(s, &answer, 1) != 1) answer = 0;
    plat::CloseSocket(s);
    return answer;
  }

  static std::vector<std::thread::id> Seen() {
    std::lock_guard<std::mutex> guard(g_seen_lock);
    return g_seen;
  }
  static std::vector<char> SeenWhat() {
    std::lock_guard<std::mutex> guard(g_seen_lock);
    return g_seen_what;
  }

  uint16_t port_ = 0;
  int threads_before_ = -1;
};

TEST_F(AcceptLoop, ConnectionsOneAfterAnotherAreAllServedAndReuseTheParkedThread) {
  for (int i = 0; i < 5; ++i) {
    const plat::Socket s = Open('a');
    ASSERT_NE(s, plat::kInvalidSocket);
    EXPECT_EQ(AnswerOf(s), 'k') << "connection " << i;
    // The thread parks only after its body returned, which is after the answer.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const std::vector<std::thread::id> seen = Seen();
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_LT(std::set<std::thread::id>(seen.begin(), seen.end()).size(), 5u)
      << "no connection was served by a parked thread";
}

TEST_F(AcceptLoop, AHeldConnectionDoesNotKeepItsThreadFromOthersNorOthersFromIt) {
  // A parked thread first, so the held connection takes it.
  ASSERT_EQ(AnswerOf(Open('a')), 'k');
  const plat::Socket held = Open('h');
  ASSERT_NE(held, plat::kInvalidSocket);
  // Served while the held one still waits: by another thread.
  std::vector<plat::Socket> others;
  for (int i = 0; i < 3; ++i) others.push_back(Open('a'));
  for (plat::Socket s : others) EXPECT_EQ(AnswerOf(s), 'k');
  ASSERT_EQ(plat::SendAll(held, "x", 1), 0);
  EXPECT_EQ(AnswerOf(held), 'k');
  const std::vector<std::thread::id> seen = Seen();
  const std::vector<char> what = SeenWhat();
  ASSERT_EQ(seen.size(), 5u);
  // The first connection was answered before the held one came; the held one and the three
  // others were then served in whatever order their threads got to them.
  size_t held_at = 0;
  for (size_t i = 1; i < what.size(); ++i) {
    if (what[i] == 'h') held_at = i;
  }
  ASSERT_NE(held_at, 0u);
  for (size_t i = 1; i < seen.size(); ++i) {
    if (i == held_at) continue;
    EXPECT_NE(seen[held_at], seen[i]) << "connection " << i;
  }
}

// The loop's own thread takes the first connection and serves it; the thread it started to
// wait meanwhile outlives its idle life when nobody else could take the wait over.
TEST_F(AcceptLoop, ConnectionsAreStillTakenWhileTheLoopsOwnThreadServesALongOne) {
  const plat::Socket held = Open('h');
  ASSERT_NE(held, plat::kInvalidSocket);
  std::this_thread::sleep_for(std::chrono::milliseconds(kParkedThreadLifeMs + 600));
  EXPECT_EQ(AnswerOf(Open('a'), 3000), 'k');
  ASSERT_EQ(plat::SendAll(held, "x", 1), 0);
  EXPECT_EQ(AnswerOf(held), 'k');
}

TEST_F(AcceptLoop, ABodyThatThrowsCostsOnlyItsConnection) {
  const plat::Socket failing = Open('t');
  ASSERT_NE(failing, plat::kInvalidSocket);
  EXPECT_EQ(AnswerOf(failing), 0);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(AnswerOf(Open('a')), 'k') << "connection " << i;
}

TEST_F(AcceptLoop, ParkedThreadsEndWhenTheirLifeRunsOut) {
  if (threads_before_ < 0) GTEST_SKIP() << "threads cannot be counted here";
  // A small burst: several threads at once, all of which park when done.
  std::vector<plat::Socket> held;
  for (int i = 0; i < 4; ++i) held.push_back(Open('h'));
  for (plat::Socket s : held) ASSERT_EQ(plat::SendAll(s, "x", 1), 0);
  for (plat::Socket s : held) EXPECT_EQ(AnswerOf(s), 'k');
  // Back to the count before any connection.
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(kParkedThreadLifeMs + 5000);
  int now = plat::ThreadCount();
  while (now > threads_before_ && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    now = plat::ThreadCount();
  }
  EXPECT_LE(now, threads_before_);
  // And the loop still serves afterwards, with a new thread.
  EXPECT_EQ(AnswerOf(Open('a')), 'k');
}

// A burst larger than the threads a listener keeps: once it is served, the threads beyond those
// kept end at once instead of parking for their life.
TEST_F(AcceptLoop, AfterABurstNoMoreThreadsStayParkedThanAreKept) {
  if (threads_before_ < 0) GTEST_SKIP() << "threads cannot be counted here";
  constexpr int kBurst = kMaxParkedThreads * 2 + 8;
  std::vector<plat::Socket> held;
  for (int i = 0; i < kBurst; ++i) {
    held.push_back(Open('h'));
    ASSERT_NE(held.back(), plat::kInvalidSocket);
  }
  // Every one is being served, each by a thread of its own.
  for (int i = 0; i < 1000 && Seen().size() < static_cast<size_t>(kBurst); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(Seen().size(), static_cast<size_t>(kBurst));
  for (plat::Socket s : held) ASSERT_EQ(plat::SendAll(s, "x", 1), 0);
  for (plat::Socket s : held) EXPECT_EQ(AnswerOf(s), 'k');
  // Well within a parked thread's life: the kept ones and the leader are left.
  const int most = threads_before_ + kMaxParkedThreads + 1;
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(kParkedThreadLifeMs / 2);
  int now = plat::ThreadCount();
  while (now > most && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    now = plat::ThreadCount();
  }
  EXPECT_LE(now, most);
}

// An accept that fails as the system does when it is out of descriptors, as many times in a row
// as the test asks, and otherwise accepts.
std::atomic<int> g_failures_to_come{0};

plat::Socket FailingAccept(plat::Socket listener, plat::AcceptError* error) {
  if (g_failures_to_come.load() > 0) {
    g_failures_to_come.fetch_sub(1);
    *error = plat::AcceptError::kTransient;
    return plat::kInvalidSocket;
  }
  return plat::TcpAccept(listener, error);
}

constexpr AcceptLoopTexts kTexts = {"[Test]accept failed", "[Test]broken", "[Test]no thread",
                                    "[Test]accepting again"};

int RunFailingLoop(void* listener) {
  RunAcceptLoop(reinterpret_cast<plat::Socket>(listener), TestBody, kTexts, FailingAccept);
  return 0;
}

class AcceptFailures : public testing_support::TablesFixture {
 protected:
  void TearDown() override {
    CloseLogFiles();
    TablesFixture::TearDown();
  }
  std::string Log() const {
    return testing_support::LogFilesOf(LogFolder(), "PDJ");
  }
};

TEST_F(AcceptFailures, ARunOfTransientFailuresIsLoggedWhenItStartsAndWhenItEnds) {
  testing_support::KeepSocketsStarted();
  // The loop's first accepts fail; it starts only once they are set.
  g_failures_to_come = 5;
  const plat::Socket listener = plat::TcpListen("127.0.0.1", 0, kListenBacklog);
  ASSERT_NE(listener, plat::kInvalidSocket);
  uint32_t address = 0;
  uint16_t port = 0;
  ASSERT_TRUE(plat::LocalEndpoint(listener, &address, &port));
  ASSERT_TRUE(
      plat::StartThread(RunFailingLoop, reinterpret_cast<void*>(listener), plat::kSmallStack));
  auto ask = [port] {
    const plat::Socket s = plat::TcpConnect("127.0.0.1", port);
    if (s == plat::kInvalidSocket || plat::SendAll(s, "a", 1) != 0) return '\0';
    char answer = 0;
    if (plat::WaitReadable(s, 5000) != 1 || plat::Recv(s, &answer, 1) != 1) answer = 0;
    plat::CloseSocket(s);
    return answer;
  };
  // Served once the failures are over, with one line for their start and one for their end.
  EXPECT_EQ(ask(), 'k');
  EXPECT_EQ(testing_support::CountOf(Log(), "[Test]accept failed"), 1u);
  EXPECT_EQ(testing_support::CountOf(Log(), "[Test]accepting again[5]"), 1u);
  // A second run, after a good accept, is a run of its own.
  g_failures_to_come = 3;
  // Whichever of the two meets the failures is served after them.
  EXPECT_EQ(ask(), 'k');
  EXPECT_EQ(ask(), 'k');
  EXPECT_EQ(testing_support::CountOf(Log(), "[Test]accept failed"), 2u);
  EXPECT_EQ(testing_support::CountOf(Log(), "[Test]accepting again[3]"), 1u);
  EXPECT_EQ(testing_support::CountOf(Log(), "[Test]accepting again"), 2u);
}

}  // namespace
