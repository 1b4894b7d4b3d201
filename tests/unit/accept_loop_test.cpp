// The accept loop over real loopback connections: every connection is served once, by a
// thread that serves nothing else meanwhile, and closed by the loop once its body is done (or
// has thrown); a thread that is done may serve a later one; the listener is never left
// unwatched; one thread at a time waits in accept, however many the listener keeps; idle
// threads end when their life runs out, and the connections that end them never reach a body;
// no more threads stay idle after a burst than the bound; a burst after a quiet spell is
// answered in full even when the loop's own connections are slow; a run of transient accept
// failures is logged when it starts and when it ends; a broken listener ends every thread.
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
// Every connection a body was given, whatever it then read.
std::atomic<int> g_bodies{0};

// The body of the test listener. The client's first byte says what to do:
//   'a' answer 'k' at once; 'h' hold the connection until a second byte comes, then answer;
//   't' throw. The loop closes the connection in every case.
int TestBody(plat::Socket s) {
  ++g_bodies;
  char what = 0;
  if (plat::WaitReadable(s, 5000) != 1 || plat::Recv(s, &what, 1) != 1) return -1;
  {
    std::lock_guard<std::mutex> guard(g_seen_lock);
    g_seen.push_back(std::this_thread::get_id());
    g_seen_what.push_back(what);
  }
  if (what == 't') throw std::runtime_error("a body that fails");
  if (what == 'h') {
    char more = 0;
    if (plat::WaitReadable(s, 5000) != 1 || plat::Recv(s, &more, 1) != 1) return -1;
  }
  plat::SendAll(s, "k", 1);
  return 0;
}

// What the client of `s` got: its answer byte once the connection then ended, 0 for a
// connection that ended without one, '?' for one not ended within `timeout_ms`. Closes `s`.
char AnswerOf(plat::Socket s, int timeout_ms = 5000) {
  char answer = 0;
  char got = 0;
  for (int i = 0; i < 2; ++i) {
    if (plat::WaitReadable(s, timeout_ms) != 1) {
      answer = '?';
      break;
    }
    const int n = plat::Recv(s, &got, 1);
    if (n <= 0) break;  // the end
    if (i == 1) answer = '?';  // more than one byte
    else answer = got;
  }
  plat::CloseSocket(s);
  return answer;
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
    g_bodies = 0;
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

// Idle threads end once the listener has been quiet for their life, but the last one at the
// listener stays while another thread still serves a long connection.
TEST_F(AcceptLoop, ConnectionsAreStillTakenWhileAThreadServesALongOne) {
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
  EXPECT_EQ(AnswerOf(failing), 0) << "not closed after the body threw";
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
  // What ended them reached no body.
  EXPECT_EQ(g_bodies.load(), 4);
  // And the loop still serves afterwards, with a new thread, and keeps serving.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(AnswerOf(Open('a')), 'k') << "connection " << i;
  EXPECT_EQ(g_bodies.load(), 7);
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
  // Well within a parked thread's life: the kept ones are left (the one at the listener among
  // them), not one more.
  const int most = threads_before_ + kMaxParkedThreads;
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(kParkedThreadLifeMs / 2);
  int now = plat::ThreadCount();
  while (now > most && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    now = plat::ThreadCount();
  }
  EXPECT_LE(now, most);
}

// An accept that counts how many threads are in it at once, and the most there ever were.
std::atomic<int> g_in_accept{0};
std::atomic<int> g_most_in_accept{0};

plat::Socket CountingAccept(plat::Socket listener, plat::AcceptError* error) {
  const int now = ++g_in_accept;
  int most = g_most_in_accept.load();
  while (now > most && !g_most_in_accept.compare_exchange_weak(most, now)) {
  }
  const plat::Socket s = plat::TcpAccept(listener, error);
  --g_in_accept;
  return s;
}

int RunCountingLoop(void* listener) {
  RunAcceptLoop(reinterpret_cast<plat::Socket>(listener), TestBody, kNoTexts, CountingAccept);
  return 0;
}

// However many threads a listener has, and whatever they are doing, at most one of them waits
// in accept: the idle others wait in user mode (Wine can stall the end of a process whose
// threads sit in socket calls).
TEST(AcceptLoopWaits, OneThreadAtATimeWaitsInAccept) {
  testing_support::KeepSocketsStarted();
  g_in_accept = 0;
  g_most_in_accept = 0;
  {
    std::lock_guard<std::mutex> guard(g_seen_lock);
    g_seen.clear();
  }
  const plat::Socket listener = plat::TcpListen("127.0.0.1", 0, kListenBacklog);
  ASSERT_NE(listener, plat::kInvalidSocket);
  uint32_t address = 0;
  uint16_t port = 0;
  ASSERT_TRUE(plat::LocalEndpoint(listener, &address, &port));
  std::thread([] {}).join();  // whatever a sanitizer starts with the first thread
  const int threads_before = plat::ThreadCount();
  ASSERT_TRUE(
      plat::StartThread(RunCountingLoop, reinterpret_cast<void*>(listener), plat::kSmallStack));
  auto open = [port](char what) {
    const plat::Socket s = plat::ConnectLoopback(port, 5000);
    if (s != plat::kInvalidSocket && plat::SendAll(s, &what, 1) != 0) {
      plat::CloseSocket(s);
      return plat::kInvalidSocket;
    }
    return s;
  };
  // A burst held at once, then let go: many threads, each of them idle once done.
  constexpr int kHeld = 12;
  std::vector<plat::Socket> held;
  for (int i = 0; i < kHeld; ++i) {
    held.push_back(open('h'));
    ASSERT_NE(held.back(), plat::kInvalidSocket);
  }
  for (int i = 0; i < 1000; ++i) {
    {
      std::lock_guard<std::mutex> guard(g_seen_lock);
      if (g_seen.size() >= static_cast<size_t>(kHeld)) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  for (plat::Socket s : held) ASSERT_EQ(plat::SendAll(s, "x", 1), 0);
  for (plat::Socket s : held) EXPECT_EQ(AnswerOf(s), 'k');
  // Callers one after another and a few at once, served by the idle threads.
  for (int i = 0; i < 20; ++i) EXPECT_EQ(AnswerOf(open('a')), 'k') << "call " << i;
  std::vector<plat::Socket> some;
  for (int i = 0; i < 6; ++i) some.push_back(open('a'));
  for (plat::Socket s : some) EXPECT_EQ(AnswerOf(s), 'k');
  // The idle threads are still there (well within their life), and only one is in accept.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  if (threads_before >= 0) {
    EXPECT_GT(plat::ThreadCount(), threads_before + 2) << "no idle threads were kept";
  }
  EXPECT_EQ(g_in_accept.load(), 1);
  EXPECT_EQ(g_most_in_accept.load(), 1);
}

// The loop's own connections made slow, as on a loaded machine: each one 50 ms late. The test
// hears when the first of them starts.
std::atomic<int> g_slow_wakes{0};

void SlowWake() {
  ++g_slow_wakes;
  plat::SleepMs(50);
}

int RunSlowKeeperLoop(void* listener) {
  RunAcceptLoop(reinterpret_cast<plat::Socket>(listener), TestBody, kNoTexts, plat::TcpAccept,
                SlowWake);
  return 0;
}

// After a quiet spell the loop's own thread makes its connections to end idle threads; a burst
// of callers that comes meanwhile, more than the listener's queue holds, is answered in full
// however slow those connections are, and the listener serves on afterwards.
TEST(AcceptLoopSlowKeeper, ABurstAfterAQuietSpellIsAnsweredInFull) {
  testing_support::KeepSocketsStarted();
  g_slow_wakes = 0;
  const plat::Socket listener = plat::TcpListen("127.0.0.1", 0, kListenBacklog);
  ASSERT_NE(listener, plat::kInvalidSocket);
  uint32_t address = 0;
  uint16_t port = 0;
  ASSERT_TRUE(plat::LocalEndpoint(listener, &address, &port));
  ASSERT_TRUE(plat::StartThread(RunSlowKeeperLoop, reinterpret_cast<void*>(listener),
                                plat::kSmallStack));
  auto open = [port](char what, int timeout_ms) {
    const plat::Socket s = plat::ConnectLoopback(port, timeout_ms);
    if (s != plat::kInvalidSocket && plat::SendAll(s, &what, 1) != 0) {
      plat::CloseSocket(s);
      return plat::kInvalidSocket;
    }
    return s;
  };
  // A few threads at once, idle once their connections are answered.
  std::vector<plat::Socket> held;
  for (int i = 0; i < 4; ++i) held.push_back(open('h', 5000));
  for (plat::Socket s : held) ASSERT_EQ(plat::SendAll(s, "x", 1), 0);
  for (plat::Socket s : held) ASSERT_EQ(AnswerOf(s), 'k');
  // The quiet spell ends them: the burst comes as the loop's thread starts its connections.
  const auto quiet_ends =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(kParkedThreadLifeMs + 10000);
  while (g_slow_wakes.load() == 0 && std::chrono::steady_clock::now() < quiet_ends)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_GT(g_slow_wakes.load(), 0) << "the loop never ended its idle threads";

  constexpr int kBurst = 700;
  static_assert(kBurst > kListenBacklog * 2, "the burst must overfill the listener's queue");
  // Each connect may wait for room in the queue; all of them together are bounded.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  std::vector<plat::Socket> burst;
  int not_connected = 0;
  for (int i = 0; i < kBurst; ++i) {
    if (std::chrono::steady_clock::now() >= deadline) {
      not_connected += kBurst - i;
      break;
    }
    const plat::Socket s = open('a', 3000);
    if (s == plat::kInvalidSocket) {
      ++not_connected;
    } else {
      burst.push_back(s);
    }
  }
  int answered = 0;
  for (plat::Socket s : burst) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    if (AnswerOf(s, left > 0 ? static_cast<int>(left) : 0) == 'k') ++answered;
  }
  EXPECT_EQ(not_connected, 0);
  EXPECT_EQ(answered, kBurst);
  EXPECT_EQ(AnswerOf(open('a', 3000)), 'k') << "a caller after the burst";
}

// An accept that fails as the system does when it is out of descriptors, as many times in a row
// as the test asks, and otherwise accepts; and one that reports the listener broken, once the
// test says so, for every connection it takes (the loop's own wake connections included).
std::atomic<int> g_failures_to_come{0};
std::atomic<bool> g_listener_breaks{false};

plat::Socket FailingAccept(plat::Socket listener, plat::AcceptError* error) {
  int left = g_failures_to_come.load();
  while (left > 0 && !g_failures_to_come.compare_exchange_weak(left, left - 1)) {
  }
  if (left > 0) {
    *error = plat::AcceptError::kTransient;
    return plat::kInvalidSocket;
  }
  const plat::Socket s = plat::TcpAccept(listener, error);
  if (s != plat::kInvalidSocket && g_listener_breaks.load()) {
    plat::CloseSocket(s);
    *error = plat::AcceptError::kFatal;
    return plat::kInvalidSocket;
  }
  return s;
}

constexpr AcceptLoopTexts kTexts = {"[Test]accept failed", "[Test]broken", "[Test]no thread",
                                    "[Test]accepting again"};

std::atomic<bool> g_failing_loop_ended{false};

int RunFailingLoop(void* listener) {
  RunAcceptLoop(reinterpret_cast<plat::Socket>(listener), TestBody, kTexts, FailingAccept);
  g_failing_loop_ended = true;
  return 0;
}

class AcceptFailures : public testing_support::TablesFixture {
 protected:
  void SetUp() override {
    TablesFixture::SetUp();
    testing_support::KeepSocketsStarted();
    g_failures_to_come = 0;
    g_listener_breaks = false;
    g_failing_loop_ended = false;
  }
  void TearDown() override {
    CloseLogFiles();
    TablesFixture::TearDown();
  }
  std::string Log() const {
    return testing_support::LogFilesOf(LogFolder(), "PDJ");
  }
  // Starts the loop with the failing accept on a fresh listener; false when it could not.
  bool StartLoop() {
    const plat::Socket listener = plat::TcpListen("127.0.0.1", 0, kListenBacklog);
    if (listener == plat::kInvalidSocket) return false;
    uint32_t address = 0;
    if (!plat::LocalEndpoint(listener, &address, &port_)) return false;
    // Whatever a sanitizer starts with the first thread is there before the count.
    std::thread([] {}).join();
    threads_before_ = plat::ThreadCount();
    return plat::StartThread(RunFailingLoop, reinterpret_cast<void*>(listener),
                             plat::kSmallStack);
  }
  plat::Socket Open(char what) const {
    const plat::Socket s = plat::TcpConnect("127.0.0.1", port_);
    if (s != plat::kInvalidSocket && plat::SendAll(s, &what, 1) != 0) {
      plat::CloseSocket(s);
      return plat::kInvalidSocket;
    }
    return s;
  }
  char Ask() const {
    const plat::Socket s = Open('a');
    return s == plat::kInvalidSocket ? '\0' : AnswerOf(s);
  }
  // The failures the "accepting again" lines of the log counted, together.
  unsigned CountedFailures() const {
    const std::string log = Log();
    const std::string text = "[Test]accepting again[";
    unsigned sum = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1))
      sum += static_cast<unsigned>(std::stoul(log.substr(at + text.size())));
    return sum;
  }

  uint16_t port_ = 0;
  int threads_before_ = -1;
};

TEST_F(AcceptFailures, ARunOfTransientFailuresIsLoggedWhenItStartsAndWhenItEnds) {
  // The loop's first accepts fail; it starts only once they are set, and a single thread meets
  // them.
  g_failures_to_come = 5;
  ASSERT_TRUE(StartLoop());
  // Served once the failures are over, with one line for their start and one for their end.
  EXPECT_EQ(Ask(), 'k');
  EXPECT_EQ(testing_support::CountOf(Log(), "[Test]accept failed"), 1u);
  EXPECT_EQ(testing_support::CountOf(Log(), "[Test]accepting again[5]"), 1u);
  // A second run, after a good accept, is a run of its own. Several threads now wait at the
  // listener, and one that accepts ends a run another one met: whichever way the failures fall
  // among the runs, each run has its two lines, and the runs count every failure once.
  g_failures_to_come = 3;
  for (int i = 0; i < 100 && (g_failures_to_come.load() > 0 || CountedFailures() < 8); ++i) {
    EXPECT_EQ(Ask(), 'k') << "call " << i;
    plat::SleepMs(20);
  }
  EXPECT_EQ(CountedFailures(), 8u);
  const size_t runs = testing_support::CountOf(Log(), "[Test]accept failed");
  EXPECT_GE(runs, 2u);
  EXPECT_EQ(testing_support::CountOf(Log(), "[Test]accepting again"), runs);
}

// The listener breaks while several threads wait at it: each of them ends, the listener is
// closed and the loop returns, with one line.
TEST_F(AcceptFailures, ABrokenListenerEndsEveryThreadAndTheLoop) {
  ASSERT_TRUE(StartLoop());
  if (threads_before_ < 0) GTEST_SKIP() << "threads cannot be counted here";
  // A few threads, all back at the listener once their connections are answered.
  std::vector<plat::Socket> held;
  for (int i = 0; i < 4; ++i) held.push_back(Open('h'));
  for (plat::Socket s : held) ASSERT_EQ(plat::SendAll(s, "x", 1), 0);
  for (plat::Socket s : held) EXPECT_EQ(AnswerOf(s), 'k');
  ASSERT_GT(plat::ThreadCount(), threads_before_ + 1);

  g_listener_breaks = true;
  const plat::Socket last = plat::TcpConnect("127.0.0.1", port_);
  if (last != plat::kInvalidSocket) plat::CloseSocket(last);
  // Well within the bound after which the loop would close a listener some thread still waits
  // at.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
  while (!g_failing_loop_ended.load() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(g_failing_loop_ended.load());
  int now = plat::ThreadCount();
  for (int i = 0; i < 100 && now > threads_before_; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    now = plat::ThreadCount();
  }
  // The loop's own thread has ended too.
  EXPECT_LE(now, threads_before_);
  EXPECT_EQ(testing_support::CountOf(Log(), "[Test]broken"), 1u) << Log();
  // The port is given up.
  const plat::Socket after = plat::TcpConnect("127.0.0.1", port_);
  EXPECT_EQ(after, plat::kInvalidSocket);
  if (after != plat::kInvalidSocket) plat::CloseSocket(after);
}

}  // namespace
