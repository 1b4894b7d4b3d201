// The platform layer on both systems: events, locks, threads, loopback sockets, files, the
// clock and the module folder.
#include "platform/platform.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#ifdef _WIN32
#include <winsock2.h>
#else
#include <sys/socket.h>
#include <sys/time.h>
#endif

#include "bound_port.h"
#include "file_links.h"
#include "test_support.h"

namespace {

using testing_support::Lines;
using testing_support::ReadFileBytes;
using testing_support::TempDir;
using testing_support::WriteFileBytes;

// The line end that text mode writes: CR LF on Windows, LF elsewhere.
std::string TextLineEnd() { return plat::kPathSeparator == '\\' ? "\r\n" : "\n"; }

// Runs `count` copies of a body on plat threads and waits (bounded) until all have returned.
class ThreadGroup {
 public:
  using Body = void (*)(void* context, int index);
  ThreadGroup(Body body, void* context) : body_(body), context_(context) {
    done_ = plat::EventCreate();
  }
  ~ThreadGroup() {
    // A thread may still be between its signal and its last touch of the group.
    for (int i = 0; i < 2000 && exited_.load() < started_; ++i) plat::SleepMs(1);
    plat::EventClose(done_);
  }

  int Start(int count, size_t stack = plat::kSmallStack) {
    int started = 0;
    for (int i = 0; i < count; ++i) {
      starts_.push_back(Start_{this, i});
    }
    for (int i = 0; i < count; ++i) {
      if (plat::StartThread(&ThreadGroup::Main, &starts_[static_cast<size_t>(i)], stack)) ++started;
    }
    started_ = started;
    return started;
  }
  // True when every started thread finished within `timeout_ms`.
  bool Join(unsigned timeout_ms = 20000) {
    while (finished_.load() < started_) {
      if (plat::EventWait(done_, timeout_ms) != plat::kWaitSignalled) return false;
    }
    return true;
  }

 private:
  struct Start_ {
    ThreadGroup* group;
    int index;
  };
  static int Main(void* raw) {
    Start_* s = static_cast<Start_*>(raw);
    ThreadGroup* g = s->group;
    g->body_(g->context_, s->index);
    g->finished_.fetch_add(1);
    plat::EventSignal(g->done_);
    g->exited_.fetch_add(1);  // the last touch of the group
    return 0;
  }
  Body body_;
  void* context_;
  plat::Event done_;
  std::vector<Start_> starts_;  // reserved before threads start; never reallocated after
  int started_ = 0;
  std::atomic<int> finished_{0};
  std::atomic<int> exited_{0};
};

// ---------------------------------------------------------------------------------------------
// Events

TEST(EventTest, ASignalBeforeTheWaitIsKeptAndConsumedOnce) {
  plat::Event e = plat::EventCreate();
  ASSERT_NE(e, nullptr);
  plat::EventSignal(e);
  EXPECT_EQ(plat::EventWait(e, 0), plat::kWaitSignalled);
  // Auto reset: the signal went to the first wait.
  EXPECT_EQ(plat::EventWait(e, 0), plat::kWaitTimedOut);
  EXPECT_EQ(plat::EventWait(e, 30), plat::kWaitTimedOut);
  plat::EventClose(e);
}

TEST(EventTest, TwoSignalsBeforeAWaitCountAsOne) {
  plat::Event e = plat::EventCreate();
  ASSERT_NE(e, nullptr);
  plat::EventSignal(e);
  plat::EventSignal(e);
  EXPECT_EQ(plat::EventWait(e, 0), plat::kWaitSignalled);
  EXPECT_EQ(plat::EventWait(e, 0), plat::kWaitTimedOut);
  plat::EventClose(e);
}

struct OneSignal {
  plat::Event event;
  std::atomic<int> signalled{0};
  std::atomic<int> timed_out{0};
};

TEST(EventTest, OneSignalReleasesExactlyOneOfTwoWaiters) {
  OneSignal s;
  s.event = plat::EventCreate();
  ASSERT_NE(s.event, nullptr);
  ThreadGroup waiters(
      [](void* context, int) {
        auto* one = static_cast<OneSignal*>(context);
        int r = plat::EventWait(one->event, 1500);
        (r == plat::kWaitSignalled ? one->signalled : one->timed_out).fetch_add(1);
      },
      &s);
  ASSERT_EQ(waiters.Start(2), 2);
  plat::SleepMs(100);  // let them wait; a signal sent earlier is kept, so either way one wins
  plat::EventSignal(s.event);
  ASSERT_TRUE(waiters.Join());
  EXPECT_EQ(s.signalled.load(), 1);
  EXPECT_EQ(s.timed_out.load(), 1);
  plat::EventClose(s.event);
}

TEST(EventTest, OpenCountFollowsCreateAndClose) {
  int before = plat::EventsOpen();
  std::vector<plat::Event> events;
  for (int i = 0; i < 5; ++i) events.push_back(plat::EventCreate());
  EXPECT_EQ(plat::EventsOpen(), before + 5);
  for (plat::Event e : events) plat::EventClose(e);
  EXPECT_EQ(plat::EventsOpen(), before);
  // Closing nothing changes nothing.
  plat::EventClose(nullptr);
  EXPECT_EQ(plat::EventsOpen(), before);
}

TEST(EventTest, WaitOnNoEventFails) { EXPECT_EQ(plat::EventWait(nullptr, 0), plat::kWaitFailed); }

// ---------------------------------------------------------------------------------------------
// Locks and threads

struct Counted {
  plat::Lock lock;
  long value;  // plain, so that a lock that does not exclude loses increments
};
Counted g_counted;  // static storage, as the driver's tables hold their locks

TEST(LockTest, ExcludesUnderContention) {
  constexpr int kThreads = 6;
  constexpr int kRounds = 20000;
  g_counted.lock.Init();
  g_counted.value = 0;
  ThreadGroup group(
      [](void*, int) {
        for (int i = 0; i < kRounds; ++i) {
          g_counted.lock.lock();
          long v = g_counted.value;
          g_counted.value = v + 1;
          g_counted.lock.unlock();
        }
      },
      nullptr);
  ASSERT_EQ(group.Start(kThreads), kThreads);
  ASSERT_TRUE(group.Join());
  EXPECT_EQ(g_counted.value, static_cast<long>(kThreads) * kRounds);
}

TEST(ThreadTest, ASmallStackThreadRunsAndUsesItsStack) {
  std::atomic<int> sum{0};
  ThreadGroup group(
      [](void* context, int index) {
        // Well within the small stack, but more than a few pages.
        volatile unsigned char buffer[64 * 1024];
        for (size_t i = 0; i < sizeof(buffer); i += 512) buffer[i] = static_cast<unsigned char>(i);
        int local = buffer[512] + index;
        static_cast<std::atomic<int>*>(context)->fetch_add(local);
      },
      &sum);
  ASSERT_EQ(group.Start(3), 3);
  ASSERT_TRUE(group.Join());
  EXPECT_EQ(sum.load(), 3 * 0 + (0 + 1 + 2));  // buffer[512] holds (unsigned char)512 == 0
}

struct Parked {
  plat::Event release;
  plat::Event running;
};

// The thread count once threads of earlier tests, which have returned, are gone: the same
// count three reads in a row (bounded).
int SettledThreadCount() {
  int count = plat::ThreadCount();
  for (int same = 0, i = 0; same < 3 && i < 300; ++i) {
    plat::SleepMs(10);
    int now = plat::ThreadCount();
    same = now == count ? same + 1 : 0;
    count = now;
  }
  return count;
}

TEST(ThreadTest, ThreadCountSeesARunningThreadAndItsEnd) {
  // A first thread may make the runtime start a helper of its own (TSan does): start and end
  // one before counting, so that only the thread under test makes a difference.
  {
    Parked warm{plat::EventCreate(), plat::EventCreate()};
    ThreadGroup first(
        [](void* context, int) { plat::EventSignal(static_cast<Parked*>(context)->running); },
        &warm);
    ASSERT_EQ(first.Start(1), 1);
    ASSERT_TRUE(first.Join());
    plat::EventClose(warm.release);
    plat::EventClose(warm.running);
  }
  int before = SettledThreadCount();
  ASSERT_GT(before, 0);
  Parked parked{plat::EventCreate(), plat::EventCreate()};
  ThreadGroup group(
      [](void* context, int) {
        auto* p = static_cast<Parked*>(context);
        plat::EventSignal(p->running);
        plat::EventWait(p->release, 20000);
      },
      &parked);
  ASSERT_EQ(group.Start(1), 1);
  ASSERT_EQ(plat::EventWait(parked.running, 20000), plat::kWaitSignalled);
  EXPECT_GE(plat::ThreadCount(), before + 1);
  plat::EventSignal(parked.release);
  ASSERT_TRUE(group.Join());
  // The thread has returned; give the system a bounded while to reap it.
  int after = plat::ThreadCount();
  for (int i = 0; i < 200 && after > before; ++i) {
    plat::SleepMs(10);
    after = plat::ThreadCount();
  }
  EXPECT_LE(after, before);
  plat::EventClose(parked.release);
  plat::EventClose(parked.running);
}

// ---------------------------------------------------------------------------------------------
// Sockets

class SocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(plat::SocketStartup(), 0);
    ASSERT_EQ(plat::TcpPair(pair_), 0);
  }
  void TearDown() override {
    plat::CloseSocket(pair_[0]);
    plat::CloseSocket(pair_[1]);
    plat::SocketCleanup();
  }

 public:
  // Reads exactly `n` bytes (bounded by time-outs); fewer when the stream ends.
  static std::string ReadExactly(plat::Socket s, size_t n) {
    std::string got;
    char buffer[4096];
    while (got.size() < n) {
      if (plat::WaitReadable(s, 5000) != 1) break;
      size_t want = n - got.size() < sizeof(buffer) ? n - got.size() : sizeof(buffer);
      int r = plat::Recv(s, buffer, want);
      if (r == plat::kNothingYet) continue;
      if (r <= 0) break;
      got.append(buffer, static_cast<size_t>(r));
    }
    return got;
  }

 protected:
  plat::Socket pair_[2] = {plat::kInvalidSocket, plat::kInvalidSocket};
};

TEST_F(SocketTest, PairCarriesBytesBothWays) {
  const char hello[] = "\xE1\x21\x00\xFF\xFF";
  ASSERT_EQ(plat::SendAll(pair_[0], hello, 5), 0);
  EXPECT_EQ(ReadExactly(pair_[1], 5), std::string(hello, 5));
  ASSERT_EQ(plat::SendSome(pair_[1], "ok", 2), 2);
  EXPECT_EQ(ReadExactly(pair_[0], 2), "ok");
}

struct BulkReader {
  plat::Socket socket;
  std::string got;
  unsigned delay_ms;
};

// SendAll from pair_[0] of a 4 MiB block that pair_[1]'s reader takes whole, starting after
// `reader_delay_ms` (so that the sender meets full buffers first).
void ExpectLargeBlockDelivered(plat::Socket (&pair)[2], unsigned reader_delay_ms) {
  std::string block(4 * 1024 * 1024, '\0');
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 7 + i / 251);
  BulkReader reader{pair[1], std::string(), reader_delay_ms};
  ThreadGroup group(
      [](void* context, int) {
        auto* r = static_cast<BulkReader*>(context);
        plat::SleepMs(r->delay_ms);
        r->got = SocketTest::ReadExactly(r->socket, 4 * 1024 * 1024);
      },
      &reader);
  ASSERT_EQ(group.Start(1), 1);
  EXPECT_EQ(plat::SendAll(pair[0], block.data(), block.size()), 0);
  ASSERT_TRUE(group.Join());
  EXPECT_TRUE(reader.got == block) << "received " << reader.got.size() << " bytes";
}

TEST_F(SocketTest, SendAllDeliversABlockLargerThanTheSocketBuffers) {
  ExpectLargeBlockDelivered(pair_, 0);
}

TEST_F(SocketTest, WaitReadableTimesOutThenSeesData) {
  EXPECT_EQ(plat::WaitReadable(pair_[1], 50), 0);
  ASSERT_EQ(plat::SendAll(pair_[0], "x", 1), 0);
  EXPECT_EQ(plat::WaitReadable(pair_[1], 5000), 1);
}

// RecvReady never waits: with nothing there it says so at once; with bytes there it reads them
// where the system can without waiting (POSIX), or says nothing yet and leaves them (Windows).
TEST_F(SocketTest, RecvReadyReadsWhatIsThereWithoutWaiting) {
  char b[8] = {};
  EXPECT_EQ(plat::RecvReady(pair_[1], b, sizeof b), plat::kNothingYet);
  ASSERT_EQ(plat::SendAll(pair_[0], "abc", 3), 0);
  ASSERT_EQ(plat::WaitReadable(pair_[1], 5000), 1);
  const int n = plat::RecvReady(pair_[1], b, sizeof b);
  if (n == plat::kNothingYet) {
    EXPECT_EQ(ReadExactly(pair_[1], 3), "abc");
  } else {
    EXPECT_EQ(std::string(b, static_cast<size_t>(n)), "abc");
  }
  plat::CloseSocket(pair_[0]);
  pair_[0] = plat::kInvalidSocket;
  ASSERT_EQ(plat::WaitReadable(pair_[1], 5000), 1);
  const int end = plat::RecvReady(pair_[1], b, sizeof b);
  EXPECT_TRUE(end == 0 || end == plat::kNothingYet) << end;
}

TEST_F(SocketTest, PeerCloseReadsAsEndOfStream) {
  plat::CloseSocket(pair_[0]);
  pair_[0] = plat::kInvalidSocket;
  EXPECT_EQ(plat::WaitReadable(pair_[1], 5000), 1);
  char c;
  EXPECT_EQ(plat::Recv(pair_[1], &c, 1), 0);
}

TEST_F(SocketTest, ShutdownSendEndsOneDirectionOnly) {
  ASSERT_EQ(plat::SendAll(pair_[0], "ab", 2), 0);
  plat::ShutdownSend(pair_[0]);
  EXPECT_EQ(ReadExactly(pair_[1], 3), "ab");  // then end of stream
  char c;
  EXPECT_EQ(plat::Recv(pair_[1], &c, 1), 0);
  // The other direction still works.
  ASSERT_EQ(plat::SendAll(pair_[1], "z", 1), 0);
  EXPECT_EQ(ReadExactly(pair_[0], 1), "z");
}

TEST_F(SocketTest, SendingToAGonePeerFailsWithoutKillingTheProcess) {
  plat::CloseSocket(pair_[1]);
  pair_[1] = plat::kInvalidSocket;
  // The first sends may still be taken by the stack; after the reset they fail. A raised
  // SIGPIPE would end the test program here.
  char block[1024] = {};
  int result = 0;
  for (int i = 0; i < 1000 && result == 0; ++i) {
    result = plat::SendAll(pair_[0], block, sizeof(block));
    if (result == 0) plat::SleepMs(1);
  }
  EXPECT_EQ(result, -1);
}

TEST_F(SocketTest, RemoteAddressOfALoopbackPeer) {
  char address[16];
  ASSERT_TRUE(plat::RemoteAddress(pair_[1], address));
  EXPECT_STREQ(address, "127.0.0.1");
  ASSERT_TRUE(plat::RemoteAddress(pair_[0], address));
  EXPECT_STREQ(address, "127.0.0.1");
}

TEST_F(SocketTest, AcceptOnASocketThatDoesNotListenIsFatal) {
  plat::AcceptError error = plat::AcceptError::kNone;
  EXPECT_EQ(plat::TcpAccept(pair_[0], &error), plat::kInvalidSocket);
  EXPECT_EQ(error, plat::AcceptError::kFatal);
}

// A listener on a loopback port the system picks; the port it got, or 0.
uint16_t ListenOnSomePort(plat::Socket* listener) {
  *listener = plat::TcpListen("127.0.0.1", 0, 4);
  return testing_support::BoundPort(*listener);
}

TEST_F(SocketTest, ListenAcceptConnectAndASecondListenerIsRefused) {
  plat::Socket listener;
  uint16_t port = ListenOnSomePort(&listener);
  ASSERT_NE(port, 0);
  EXPECT_EQ(plat::TcpListen("127.0.0.1", port, 4), plat::kInvalidSocket);
  EXPECT_EQ(plat::TcpListen(nullptr, port, 4), plat::kInvalidSocket);

  plat::Socket client = plat::TcpConnect("127.0.0.1", port);
  ASSERT_NE(client, plat::kInvalidSocket);
  plat::AcceptError error = plat::AcceptError::kFatal;
  plat::Socket server = plat::TcpAccept(listener, &error);
  ASSERT_NE(server, plat::kInvalidSocket);
  EXPECT_EQ(error, plat::AcceptError::kNone);
  ASSERT_EQ(plat::SendAll(client, "ping", 4), 0);
  EXPECT_EQ(ReadExactly(server, 4), "ping");

  // Bound to 127.0.0.1 only: another loopback address finds nobody there.
  EXPECT_EQ(plat::TcpConnect("127.0.0.2", port), plat::kInvalidSocket);

  plat::CloseSocket(server);
  plat::CloseSocket(client);
  plat::CloseSocket(listener);
  // Once the listener is gone the port can be listened on again at once.
  plat::Socket again = plat::TcpListen("127.0.0.1", port, 4);
  EXPECT_NE(again, plat::kInvalidSocket);
  plat::CloseSocket(again);
  // Nobody listens any more: connecting is refused.
  EXPECT_EQ(plat::TcpConnect("127.0.0.1", port), plat::kInvalidSocket);
}

// The loopback address as LocalEndpoint gives it (network order).
uint32_t LoopbackAddress() {
  const unsigned char bytes[4] = {127, 0, 0, 1};
  uint32_t address = 0;
  std::memcpy(&address, bytes, sizeof address);
  return address;
}

long long SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// What a receiving thread got from a socket it read with one plain Recv.
struct OneRecv {
  plat::Socket socket;
  int result = -3;
  char byte = 0;
};

// Small socket buffers (both directions), so that a peer that reads nothing stops a sender
// within milliseconds.
void SetBufferBytes(plat::Socket s, int bytes) {
  for (int option : {SO_SNDBUF, SO_RCVBUF}) {
#ifdef _WIN32
    setsockopt(static_cast<SOCKET>(s), SOL_SOCKET, option, reinterpret_cast<const char*>(&bytes),
               sizeof bytes);
#else
    setsockopt(static_cast<int>(s), SOL_SOCKET, option, &bytes, sizeof bytes);
#endif
  }
}

struct BulkSend {
  plat::Socket socket;
  std::vector<char> bytes;
  std::atomic<int> result{-3};  // -3 while the send is under way
};

TEST_F(SocketTest, BoundedConnectGivesABlockingConnectedSocket) {
  plat::Socket listener;
  const uint16_t port = ListenOnSomePort(&listener);
  ASSERT_NE(port, 0);
  constexpr int kBoundMs = 200;
  const plat::Socket client = plat::ConnectLoopback(port, kBoundMs);
  ASSERT_NE(client, plat::kInvalidSocket);
  plat::AcceptError error = plat::AcceptError::kFatal;
  const plat::Socket server = plat::TcpAccept(listener, &error);
  ASSERT_NE(server, plat::kInvalidSocket);
  // A receive made before anything was sent waits for the byte: a socket left non-blocking
  // would fail at once.
  OneRecv reader{client};
  ThreadGroup group(
      [](void* context, int) {
        auto* r = static_cast<OneRecv*>(context);
        r->result = plat::Recv(r->socket, &r->byte, 1);
      },
      &reader);
  ASSERT_EQ(group.Start(1), 1);
  plat::SleepMs(100);
  ASSERT_EQ(plat::SendAll(server, "k", 1), 0);
  ASSERT_TRUE(group.Join());
  EXPECT_EQ(reader.result, 1);
  EXPECT_EQ(reader.byte, 'k');

  // Its sends wait as long as the peer takes: the bound was the connect's alone. More than both
  // sides' buffers hold, and the peer reads nothing until well past the bound.
  SetBufferBytes(client, 16 * 1024);
  SetBufferBytes(server, 16 * 1024);
  BulkSend sender{client, std::vector<char>(4u << 20, 'b')};
  ThreadGroup sending(
      [](void* context, int) {
        auto* b = static_cast<BulkSend*>(context);
        b->result = plat::SendAll(b->socket, b->bytes.data(), b->bytes.size());
      },
      &sender);
  ASSERT_EQ(sending.Start(1), 1);
  plat::SleepMs(3 * kBoundMs);
  EXPECT_EQ(sender.result.load(), -3) << "the send ended before the peer read anything";
  std::vector<char> buffer(1u << 16);
  size_t drained = 0;
  while (drained < sender.bytes.size() && plat::WaitReadable(server, 5000) == 1) {
    const int n = plat::Recv(server, buffer.data(), buffer.size());
    if (n <= 0) break;
    drained += static_cast<size_t>(n);
  }
  ASSERT_TRUE(sending.Join());
  EXPECT_EQ(sender.result.load(), 0);
  EXPECT_EQ(drained, sender.bytes.size());
  plat::CloseSocket(server);
  plat::CloseSocket(client);
  plat::CloseSocket(listener);
}

// The wait's forms: what the build runs, and on Windows each of its two forms (the select that
// Windows runs and the event wait that runs under Wine), so that the rig tests both.
using WaitForm = int (*)(plat::Socket, int);
struct NamedWaitForm {
  const char* name;
  WaitForm wait;
};

void PrintTo(const NamedWaitForm& form, std::ostream* out) { *out << form.name; }

class SocketWaitTest : public SocketTest, public ::testing::WithParamInterface<NamedWaitForm> {
 protected:
  static int Wait(plat::Socket s, int timeout_ms) { return GetParam().wait(s, timeout_ms); }
};

INSTANTIATE_TEST_SUITE_P(Forms, SocketWaitTest,
                         ::testing::Values(NamedWaitForm{"AsBuilt", plat::WaitReadable},
                                           NamedWaitForm{"BySelect", plat::WaitReadableBySelect},
                                           NamedWaitForm{"ByEvent", plat::WaitReadableByEvent}),
                         [](const ::testing::TestParamInfo<NamedWaitForm>& form) {
                           return std::string(form.param.name);
                         });

// A wait answers 1 for data, for a peer's close, and for a listener with a connection waiting;
// 0 when its time runs out (0 ms: a look); -1 for a socket that is gone. What came before the
// wait counts as well as what comes during it.
TEST_P(SocketWaitTest, AnswersForEachStateOfTheSocket) {
  plat::Socket listener;
  const uint16_t port = ListenOnSomePort(&listener);
  ASSERT_NE(port, 0);
  EXPECT_EQ(Wait(listener, 50), 0) << "a listener nobody connected to";
  const plat::Socket client = plat::ConnectLoopback(port, 2000);
  ASSERT_NE(client, plat::kInvalidSocket);
  EXPECT_EQ(Wait(listener, 5000), 1) << "a listener with a connection waiting";
  plat::AcceptError error = plat::AcceptError::kFatal;
  const plat::Socket server = plat::TcpAccept(listener, &error);
  EXPECT_NE(server, plat::kInvalidSocket);

  EXPECT_EQ(Wait(pair_[1], 0), 0) << "a look with nothing there";
  ASSERT_EQ(plat::SendAll(pair_[0], "x", 1), 0);
  EXPECT_EQ(Wait(pair_[1], 5000), 1) << "data";
  EXPECT_EQ(Wait(pair_[1], 0), 1) << "a look at data still unread";
  char c = 0;
  EXPECT_EQ(plat::Recv(pair_[1], &c, 1), 1);
  EXPECT_EQ(Wait(pair_[1], 50), 0) << "the data read";
  plat::CloseSocket(pair_[0]);
  pair_[0] = plat::kInvalidSocket;
  EXPECT_EQ(Wait(pair_[1], 5000), 1) << "the peer closed";
  EXPECT_EQ(Wait(pair_[1], -1), 1) << "the peer closed, no limit";
  plat::CloseSocket(pair_[1]);
  const plat::Socket gone = pair_[1];
  pair_[1] = plat::kInvalidSocket;
  EXPECT_EQ(Wait(gone, 50), -1) << "a closed socket";
  plat::CloseSocket(server);
  plat::CloseSocket(client);
  plat::CloseSocket(listener);
}

// A wait answers for its own socket only. The event form ties every socket a thread waited on
// to that thread's one event, so what another of them (still open, or just closed) signals may
// wake it; the reader's wait and receive together still take their whole time and read
// nothing (the wait says 0, or the receive after it says nothing yet).
TEST_P(SocketWaitTest, AWaitIsAnsweredByItsOwnSocketOnly) {
  // What the other socket does after it was tied: its data read first or not, then more data,
  // its peer's close, and this thread's close of it as well.
  struct Case {
    const char* name;
    bool read_first;
    bool more_data;
    bool peer_closes;
    bool closed_here;
  } const cases[] = {
      {"another socket's data came before, unread", false, false, false, false},
      {"another socket's data read, then more came", true, true, false, false},
      {"another socket's peer closed after its data was read", true, false, true, false},
      {"another socket closed by this thread after its peer's close", true, false, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    plat::Socket mine[2];
    plat::Socket other[2];
    ASSERT_EQ(plat::TcpPair(mine), 0);
    ASSERT_EQ(plat::TcpPair(other), 0);
    ASSERT_EQ(Wait(other[1], 0), 0);  // the other socket is tied to this thread's wait first
    char got = 0;
    ASSERT_EQ(plat::SendAll(other[0], "x", 1), 0);
    if (c.read_first) {
      ASSERT_EQ(Wait(other[1], 5000), 1);
      ASSERT_EQ(plat::Recv(other[1], &got, 1), 1);
    }
    if (c.more_data) ASSERT_EQ(plat::SendAll(other[0], "y", 1), 0);
    if (c.peer_closes) {
      plat::CloseSocket(other[0]);
      other[0] = plat::kInvalidSocket;
    }
    if (c.closed_here) {
      plat::SleepMs(50);  // the peer's close reaches it
      plat::CloseSocket(other[1]);
      other[1] = plat::kInvalidSocket;
    }
    const long long start = SteadyMs();
    if (Wait(mine[1], 300) == 1) EXPECT_EQ(plat::Recv(mine[1], &got, 1), plat::kNothingYet);
    EXPECT_GE(SteadyMs() - start, 250) << "the wait ended early";
    // And its own data still answers it.
    ASSERT_EQ(plat::SendAll(mine[0], "m", 1), 0);
    EXPECT_EQ(Wait(mine[1], 5000), 1);
    EXPECT_EQ(plat::Recv(mine[1], &got, 1), 1);
    EXPECT_EQ(got, 'm');
    for (plat::Socket s : {mine[0], mine[1], other[0], other[1]}) plat::CloseSocket(s);
  }
}

// Threads that wait at the same time are each answered by their own socket: those whose peer
// sends get 1, the others wait out their time.
struct ParallelWait {
  WaitForm wait;
  int timeout_ms[4];
  plat::Socket pairs[4][2] = {{plat::kInvalidSocket, plat::kInvalidSocket},
                              {plat::kInvalidSocket, plat::kInvalidSocket},
                              {plat::kInvalidSocket, plat::kInvalidSocket},
                              {plat::kInvalidSocket, plat::kInvalidSocket}};
  int result[4] = {-3, -3, -3, -3};

  // Four threads, each waiting on its pair's second socket within its own time; `meanwhile`
  // runs while they wait. False when a pair or a thread could not be made or a thread hung.
  template <typename Meanwhile>
  bool Run(Meanwhile meanwhile) {
    for (auto& p : pairs)
      if (plat::TcpPair(p) != 0) return false;
    ThreadGroup group(
        [](void* context, int i) {
          auto* w = static_cast<ParallelWait*>(context);
          w->result[i] = w->wait(w->pairs[i][1], w->timeout_ms[i]);
        },
        this);
    if (group.Start(4) != 4) return false;
    meanwhile();
    return group.Join();
  }
  ~ParallelWait() {
    for (auto& p : pairs) {
      plat::CloseSocket(p[0]);
      plat::CloseSocket(p[1]);
    }
  }
};

TEST_P(SocketWaitTest, WaitsInSeveralThreadsAreAnsweredByTheirOwnSockets) {
  ParallelWait w{GetParam().wait, {10000, 300, 10000, 300}};
  ASSERT_TRUE(w.Run([&w] {
    plat::SendAll(w.pairs[0][0], "a", 1);
    plat::SendAll(w.pairs[2][0], "c", 1);
  }));
  EXPECT_EQ(w.result[0], 1);
  EXPECT_EQ(w.result[1], 0);
  EXPECT_EQ(w.result[2], 1);
  EXPECT_EQ(w.result[3], 0);
}

// How long a blocking receive on `s` may wait before it fails.
bool SetReceiveTimeout(plat::Socket s, int ms) {
#ifdef _WIN32
  const DWORD value = static_cast<DWORD>(ms);
  return setsockopt(static_cast<SOCKET>(s), SOL_SOCKET, SO_RCVTIMEO,
                    reinterpret_cast<const char*>(&value), sizeof value) == 0;
#else
  timeval value{};
  value.tv_sec = ms / 1000;
  value.tv_usec = (ms % 1000) * 1000;
  return setsockopt(static_cast<int>(s), SOL_SOCKET, SO_RCVTIMEO, &value, sizeof value) == 0;
#endif
}

// After any wait a receive never fails for nothing. With nothing there it waits: until the
// receive time-out where the socket is blocking (the select leaves it so), until the data where
// the event wait left it non-blocking. What comes is read either way.
struct LateByte {
  plat::Socket to;
};

TEST_P(SocketWaitTest, AReceiveAfterAnyWaitWaitsForItsData) {
  struct Case {
    const char* name;
    bool data;
    int timeout_ms;
    int expected;
  } const cases[] = {
      {"timed out", false, 50, 0},
      {"a look with nothing there", false, 0, 0},
      {"readable, then read", true, 5000, 1},
      {"readable without a limit, then read", true, -1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    plat::Socket p[2];
    ASSERT_EQ(plat::TcpPair(p), 0);
    if (c.data) {
      ASSERT_EQ(plat::SendAll(p[0], "x", 1), 0);
    }
    EXPECT_EQ(Wait(p[1], c.timeout_ms), c.expected);
    char byte = 0;
    if (c.data) {
      EXPECT_EQ(plat::Recv(p[1], &byte, 1), 1);
    }
    ASSERT_TRUE(SetReceiveTimeout(p[1], 300));
    LateByte late{p[0]};
    ThreadGroup sender(
        [](void* context, int) {
          plat::SleepMs(400);
          plat::SendAll(static_cast<LateByte*>(context)->to, "y", 1);
        },
        &late);
    ASSERT_EQ(sender.Start(1), 1);
    const long long start = SteadyMs();
    const int n = plat::Recv(p[1], &byte, 1);
    EXPECT_GE(SteadyMs() - start, 250) << "the receive did not wait";
    if (n != 1) {
      EXPECT_EQ(n, -1);  // the receive time-out of a blocking socket
      EXPECT_EQ(Wait(p[1], 5000), 1);
      EXPECT_EQ(plat::Recv(p[1], &byte, 1), 1);
    }
    EXPECT_EQ(byte, 'y');
    ASSERT_TRUE(sender.Join());
    plat::CloseSocket(p[0]);
    plat::CloseSocket(p[1]);
  }
}

// A socket a wait left non-blocking still sends a block larger than its buffers whole: the send
// waits for room as a blocking one does.
TEST_P(SocketWaitTest, SendAllAfterAWaitDeliversALargeBlock) {
  ASSERT_EQ(Wait(pair_[0], 0), 0);
  ExpectLargeBlockDelivered(pair_, 200);
}

// The event form's one event a thread is closed when a thread the library started ends: a
// stream of short-lived waiting threads leaves no event behind.
TEST_P(SocketWaitTest, AnEndedThreadLeavesNoWaitEventBehind) {
  const int before = plat::ThreadWaitEventsOpen();
  {
    ParallelWait w{GetParam().wait, {20, 20, 20, 20}};
    ASSERT_TRUE(w.Run([] {}));
  }
  // The group's threads end a moment after their last touch of it.
  for (int i = 0; i < 200 && plat::ThreadWaitEventsOpen() > before; ++i) plat::SleepMs(10);
  EXPECT_EQ(plat::ThreadWaitEventsOpen(), before);
}

TEST_F(SocketTest, ABoundSocketIsKnownByItsEndpointBeforeItConnects) {
  plat::Socket listener;
  const uint16_t port = ListenOnSomePort(&listener);
  ASSERT_NE(port, 0);
  const plat::Socket client = plat::BoundTcpSocket(LoopbackAddress());
  ASSERT_NE(client, plat::kInvalidSocket);
  uint32_t address = 0;
  uint16_t own_port = 0;
  ASSERT_TRUE(plat::LocalEndpoint(client, &address, &own_port));
  EXPECT_EQ(address, LoopbackAddress());
  EXPECT_NE(own_port, 0);
  ASSERT_EQ(plat::ConnectWithin(client, LoopbackAddress(), port, 2000), 0);
  plat::AcceptError error = plat::AcceptError::kFatal;
  const plat::Socket server = plat::TcpAccept(listener, &error);
  ASSERT_NE(server, plat::kInvalidSocket);
  uint32_t peer_address = 0;
  uint16_t peer_port = 0;
  ASSERT_TRUE(plat::PeerEndpoint(server, &peer_address, &peer_port));
  EXPECT_EQ(peer_address, address);
  EXPECT_EQ(peer_port, own_port);
  plat::CloseSocket(server);
  plat::CloseSocket(client);
  plat::CloseSocket(listener);
}

TEST_F(SocketTest, BoundedConnectToARefusedPortAnswersPromptly) {
  plat::Socket listener;
  const uint16_t port = ListenOnSomePort(&listener);
  ASSERT_NE(port, 0);
  plat::CloseSocket(listener);  // nobody listens there now
  // Well inside the bound: the refusal itself is the answer, not the time running out.
  const long long start = SteadyMs();
  EXPECT_EQ(plat::ConnectLoopback(port, 5000), plat::kInvalidSocket);
  EXPECT_LT(SteadyMs() - start, 2500);
  const plat::Socket bound = plat::BoundTcpSocket(LoopbackAddress());
  ASSERT_NE(bound, plat::kInvalidSocket);
  EXPECT_EQ(plat::ConnectWithin(bound, LoopbackAddress(), port, 5000), -1);
  plat::CloseSocket(bound);
}

TEST_F(SocketTest, BoundedConnectToAFullListenerEndsAtItsBound) {
  // Nobody accepts: once its queue is full the system takes no more connections (Linux drops
  // the request and lets the client try again for minutes; Windows refuses it).
  const plat::Socket listener = plat::TcpListen("127.0.0.1", 0, 1);
  const uint16_t port = testing_support::BoundPort(listener);
  ASSERT_NE(port, 0);
  std::vector<plat::Socket> queued;
  bool full = false;
  for (int i = 0; i < 64 && !full; ++i) {
    const plat::Socket s = plat::ConnectLoopback(port, 200);
    if (s == plat::kInvalidSocket) {
      full = true;
    } else {
      queued.push_back(s);
    }
  }
  ASSERT_TRUE(full) << queued.size() << " connections queued and the listener took more";
  const long long start = SteadyMs();
  EXPECT_EQ(plat::ConnectLoopback(port, 300), plat::kInvalidSocket);
  EXPECT_LT(SteadyMs() - start, 2500);
  for (plat::Socket s : queued) plat::CloseSocket(s);
  plat::CloseSocket(listener);
}

TEST_F(SocketTest, BadAddressesAreRefused) {
  EXPECT_EQ(plat::TcpListen("not-an-address", 42199, 4), plat::kInvalidSocket);
  EXPECT_EQ(plat::TcpListen("127.0.0.256", 42199, 4), plat::kInvalidSocket);
  EXPECT_EQ(plat::TcpConnect(nullptr, 42199), plat::kInvalidSocket);
  EXPECT_EQ(plat::TcpConnect("localhost", 42199), plat::kInvalidSocket);
}

// ---------------------------------------------------------------------------------------------
// Files

TEST(FileTest, AppendCreatesThenAppendsInTextMode) {
  TempDir dir;
  std::string file = dir.file("log.txt");
  EXPECT_FALSE(plat::FileExists(file.c_str()));
  ASSERT_TRUE(plat::AppendToFile(file.c_str(), "one\n", 4));
  EXPECT_TRUE(plat::FileExists(file.c_str()));
  ASSERT_TRUE(plat::AppendToFile(file.c_str(), "two\n", 4));
  ASSERT_TRUE(plat::AppendToFile(file.c_str(), "", 0));
  const std::string eol = TextLineEnd();
  EXPECT_EQ(ReadFileBytes(file), "one" + eol + "two" + eol);
}

TEST(FileTest, AppendKeepsOtherBytesAsTheyAre) {
  TempDir dir;
  std::string file = dir.file("bytes.txt");
  WriteFileBytes(file, "old\r\n");
  const char gbk[] = "\xC7\xEB\x00\x1A\r|";
  ASSERT_TRUE(plat::AppendToFile(file.c_str(), gbk, sizeof(gbk) - 1));
  EXPECT_EQ(ReadFileBytes(file), std::string("old\r\n") + std::string(gbk, sizeof(gbk) - 1));
}

TEST(FileTest, AppendIntoAMissingFolderFails) {
  TempDir dir;
  std::string file = dir.file("nowhere") + plat::kPathSeparator + "log.txt";
  EXPECT_FALSE(plat::AppendToFile(file.c_str(), "x\n", 2));
}

struct Appenders {
  std::string file;
  std::atomic<int> failed{0};
};

TEST(FileTest, LinesFromSeveralThreadsStayWhole) {
  constexpr int kThreads = 4;
  constexpr int kLines = 200;
  TempDir dir;
  Appenders context{dir.file("shared.log"), {}};
  ThreadGroup group(
      [](void* raw, int index) {
        auto* a = static_cast<Appenders*>(raw);
        std::string line =
            "thread " + std::to_string(index) + " " + std::string(300, 'a' + index) + "\n";
        for (int i = 0; i < kLines; ++i) {
          if (!plat::AppendToFile(a->file.c_str(), line.data(), line.size()))
            a->failed.fetch_add(1);
        }
      },
      &context);
  ASSERT_EQ(group.Start(kThreads), kThreads);
  ASSERT_TRUE(group.Join());
  EXPECT_EQ(context.failed.load(), 0);
  std::string bytes = ReadFileBytes(context.file);
  std::vector<std::string> lines = Lines(bytes);
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
  for (const std::string& line : lines) {
    ASSERT_EQ(line.size(), 9u + 300u) << line.substr(0, 40);
    char c = static_cast<char>('a' + (line[7] - '0'));
    EXPECT_EQ(line.substr(9), std::string(300, c));
  }
  if (TextLineEnd() == "\r\n") {
    // Every line end went out as CR LF, none as a lone LF.
    size_t lf = 0, crlf = 0;
    for (size_t i = 0; i < bytes.size(); ++i) {
      if (bytes[i] == '\n') {
        ++lf;
        if (i > 0 && bytes[i - 1] == '\r') ++crlf;
      }
    }
    EXPECT_EQ(lf, crlf);
  }
}

TEST(FileTest, FoldersAndFilesAreToldApart) {
  TempDir dir;
  std::string folder = dir.file("Log");
  EXPECT_FALSE(plat::FolderExists(folder.c_str()));
  EXPECT_TRUE(plat::CreateFolder(folder.c_str()));
  EXPECT_TRUE(plat::FolderExists(folder.c_str()));
  EXPECT_FALSE(plat::FileExists(folder.c_str()));
  // Already there: still a success.
  EXPECT_TRUE(plat::CreateFolder(folder.c_str()));
  std::string file = folder + plat::kPathSeparator + "a.txt";
  ASSERT_TRUE(plat::AppendToFile(file.c_str(), "x", 1));
  EXPECT_TRUE(plat::FileExists(file.c_str()));
  EXPECT_FALSE(plat::FolderExists(file.c_str()));
  // A file is in the way: no folder can be made there.
  EXPECT_FALSE(plat::CreateFolder(file.c_str()));
  // Its parent is missing.
  std::string deep = dir.file("a") + plat::kPathSeparator + "b";
  EXPECT_FALSE(plat::CreateFolder(deep.c_str()));
  EXPECT_FALSE(plat::FolderExists(nullptr));
  EXPECT_FALSE(plat::FileExists(nullptr));
}

// A file kept open for appending, as the log writer keeps it.
class OpenFileTest : public ::testing::Test {
 protected:
  void TearDown() override { plat::CloseFile(file_); }
  TempDir dir_;
  std::string path_ = dir_.file("day.txt");
  plat::FileHandle file_ = plat::kInvalidFile;
};

TEST_F(OpenFileTest, AppendsInTextModeAndEachWriteIsInTheFileAtOnce) {
  file_ = plat::OpenForAppend(path_.c_str());
  ASSERT_NE(file_, plat::kInvalidFile);
  ASSERT_TRUE(plat::WriteToFile(file_, "one\n", 4));
  const std::string eol = TextLineEnd();
  EXPECT_EQ(ReadFileBytes(path_), "one" + eol);
  // Another writer of the same file appends after it, and so do we after that.
  ASSERT_TRUE(plat::AppendToFile(path_.c_str(), "\xC7\xEB\n", 3));
  ASSERT_TRUE(plat::WriteToFile(file_, "two\n", 4));
  EXPECT_EQ(ReadFileBytes(path_), "one" + eol + "\xC7\xEB" + eol + "two" + eol);
  // Opening an existing file keeps what is in it.
  plat::CloseFile(file_);
  file_ = plat::OpenForAppend(path_.c_str());
  ASSERT_TRUE(plat::WriteToFile(file_, "3", 1));
  EXPECT_EQ(ReadFileBytes(path_), "one" + eol + "\xC7\xEB" + eol + "two" + eol + "3");
}

TEST_F(OpenFileTest, OpeningInAMissingFolderFails) {
  const std::string nowhere = dir_.file("nowhere") + plat::kPathSeparator + "day.txt";
  EXPECT_EQ(plat::OpenForAppend(nowhere.c_str()), plat::kInvalidFile);
  EXPECT_FALSE(plat::WriteToFile(plat::kInvalidFile, "x", 1));
  EXPECT_FALSE(plat::FileStillAt(plat::kInvalidFile, path_.c_str()));
}

TEST_F(OpenFileTest, StillAtFollowsTheNameOfTheOpenFile) {
  file_ = plat::OpenForAppend(path_.c_str());
  ASSERT_NE(file_, plat::kInvalidFile);
  EXPECT_TRUE(plat::FileStillAt(file_, path_.c_str()));
  // Another file, even with the same content, is not this one.
  WriteFileBytes(dir_.file("other.txt"), "");
  EXPECT_FALSE(plat::FileStillAt(file_, dir_.file("other.txt").c_str()));
  EXPECT_FALSE(plat::FileStillAt(file_, dir_.file("missing.txt").c_str()));

  const std::string moved = dir_.file("moved.txt");
  if (plat::OpenFileRefusesDelete()) {
    // Windows: the open file is in use, so the system refuses the move and the name still
    // leads to it.
    EXPECT_NE(std::rename(path_.c_str(), moved.c_str()), 0);
    EXPECT_TRUE(plat::FileStillAt(file_, path_.c_str()));
    EXPECT_FALSE(plat::FileStillAt(file_, moved.c_str()));
    return;
  }
  // Moved away while open (the sharing allows it): the name no longer leads to it, and a new
  // file under the old name is another file.
  ASSERT_EQ(std::rename(path_.c_str(), moved.c_str()), 0);
  EXPECT_FALSE(plat::FileStillAt(file_, path_.c_str()));
  EXPECT_TRUE(plat::FileStillAt(file_, moved.c_str()));
  WriteFileBytes(path_, "");
  EXPECT_FALSE(plat::FileStillAt(file_, path_.c_str()));
  ASSERT_TRUE(plat::WriteToFile(file_, "late", 4));
  EXPECT_EQ(ReadFileBytes(moved), "late");
  EXPECT_EQ(ReadFileBytes(path_), "");
}

// POSIX deletes the open file at once; Windows refuses while it is open (it is in use) and
// deletes it once it is closed.
TEST_F(OpenFileTest, AnOpenFileIsDeletedOrRefusedAndIsGoneOnceClosed) {
  file_ = plat::OpenForAppend(path_.c_str());
  ASSERT_NE(file_, plat::kInvalidFile);
  if (plat::OpenFileRefusesDelete()) {
    EXPECT_EQ(plat::RemoveFile(path_.c_str()), -1);
    EXPECT_TRUE(plat::FileStillAt(file_, path_.c_str()));
  } else {
    EXPECT_EQ(plat::RemoveFile(path_.c_str()), 0);
    EXPECT_FALSE(plat::FileStillAt(file_, path_.c_str()));
  }
  plat::CloseFile(file_);
  file_ = plat::kInvalidFile;
  if (plat::OpenFileRefusesDelete()) {
    EXPECT_EQ(plat::RemoveFile(path_.c_str()), 0);
  }
  EXPECT_FALSE(plat::FileExists(path_.c_str()));
  EXPECT_EQ(plat::RemoveFile(path_.c_str()), 1);
}

// The per-line append checks the path against the identity taken at the open: written while the
// name leads to the file, kNotThere once it was moved or deleted or another file took its name.
TEST_F(OpenFileTest, AppendWhileAtWritesOnlyWhileThePathNamesTheFileOpened) {
  plat::FileIdentity identity;
  file_ = plat::OpenForAppend(path_.c_str(), &identity);
  ASSERT_NE(file_, plat::kInvalidFile);
  EXPECT_EQ(plat::AppendWhileAt(file_, identity, path_.c_str(), "one\n", 4),
            plat::LineAppend::kWritten);
  const std::string eol = TextLineEnd();
  EXPECT_EQ(ReadFileBytes(path_), "one" + eol);
  // Another file's name, or none.
  WriteFileBytes(dir_.file("other.txt"), "");
  EXPECT_EQ(plat::AppendWhileAt(file_, identity, dir_.file("other.txt").c_str(), "x", 1),
            plat::LineAppend::kNotThere);
  EXPECT_EQ(plat::AppendWhileAt(file_, identity, dir_.file("missing.txt").c_str(), "x", 1),
            plat::LineAppend::kNotThere);
  EXPECT_EQ(plat::AppendWhileAt(plat::kInvalidFile, identity, path_.c_str(), "x", 1),
            plat::LineAppend::kNotThere);
  EXPECT_EQ(ReadFileBytes(dir_.file("other.txt")), "");
  if (plat::OpenFileRefusesDelete()) {
    // Under Wine the open file refuses a move through the system (see OpenFileRefusesDelete).
    EXPECT_NE(std::rename(path_.c_str(), dir_.file("moved.txt").c_str()), 0);
    return;
  }
  // Moved, and a new file put under the old name: the line goes nowhere, and neither file
  // gets it.
  ASSERT_EQ(std::rename(path_.c_str(), dir_.file("moved.txt").c_str()), 0);
  EXPECT_EQ(plat::AppendWhileAt(file_, identity, path_.c_str(), "x", 1),
            plat::LineAppend::kNotThere);
  WriteFileBytes(path_, "");
  EXPECT_EQ(plat::AppendWhileAt(file_, identity, path_.c_str(), "x", 1),
            plat::LineAppend::kNotThere);
  EXPECT_EQ(plat::AppendWhileAt(file_, identity, dir_.file("moved.txt").c_str(), "two\n", 4),
            plat::LineAppend::kWritten);
  EXPECT_EQ(ReadFileBytes(dir_.file("moved.txt")), "one" + eol + "two" + eol);
  EXPECT_EQ(ReadFileBytes(path_), "");
  // Deleted (on Windows shared for delete: its delete shows on the handle at once).
  ASSERT_EQ(plat::RemoveFile(dir_.file("moved.txt").c_str()), 0);
  EXPECT_EQ(plat::AppendWhileAt(file_, identity, dir_.file("moved.txt").c_str(), "x", 1),
            plat::LineAppend::kNotThere);
}

TEST(FileTest, RemoveFileTellsGoneFromRefused) {
  TempDir dir;
  const std::string file = dir.file("a.txt");
  WriteFileBytes(file, "x");
  EXPECT_EQ(plat::RemoveFile(file.c_str()), 0);
  EXPECT_FALSE(plat::FileExists(file.c_str()));
  EXPECT_EQ(plat::RemoveFile(file.c_str()), 1);
  // A folder is not a file to delete.
  ASSERT_TRUE(plat::CreateFolder(dir.file("sub").c_str()));
  EXPECT_EQ(plat::RemoveFile(dir.file("sub").c_str()), -1);
  EXPECT_TRUE(plat::FolderExists(dir.file("sub").c_str()));
}

// Deleting by name inside a folder: only a plain file of that folder goes; a link is never
// followed to what it points to, a folder or a name with a path in it is left alone.
TEST(FileTest, RemoveFileInFolderDeletesOnlyAPlainFileOfTheFolder) {
  TempDir dir;
  const std::string folder = dir.file("Log");
  ASSERT_TRUE(plat::CreateFolder(folder.c_str()));
  const std::string in_folder = folder + plat::kPathSeparator;
  WriteFileBytes(in_folder + "plain.txt", "x");
  WriteFileBytes(dir.file("outside.txt"), "keep me");
  ASSERT_TRUE(plat::CreateFolder((in_folder + "sub").c_str()));
  const bool linked = testing_support::MakeSymbolicLink(folder, "link.txt", "../outside.txt");

  const struct {
    const char* name;
    int result;
  } cases[] = {
      {"plain.txt", 0},
      {"plain.txt", 1},  // gone already
      {"missing.txt", 1},
      {"sub", -2},
      {"", -2},
  };
  for (const auto& c : cases)
    EXPECT_EQ(plat::RemoveFileInFolder(folder.c_str(), c.name), c.result) << c.name;
  EXPECT_TRUE(plat::FolderExists((in_folder + "sub").c_str()));
  // A name that reaches out of the folder is no name of the folder's.
  const std::string escape = std::string("..") + plat::kPathSeparator + "outside.txt";
  EXPECT_EQ(plat::RemoveFileInFolder(folder.c_str(), escape.c_str()), -2);
  EXPECT_EQ(ReadFileBytes(dir.file("outside.txt")), "keep me");
  if (!linked) GTEST_SKIP() << "no symbolic link can be made here";
  EXPECT_EQ(plat::RemoveFileInFolder(folder.c_str(), "link.txt"), -2);
  EXPECT_EQ(ReadFileBytes(dir.file("outside.txt")), "keep me");
}

TEST(FileTest, ListFilesNamesPlainFilesOnly) {
  TempDir dir;
  std::vector<std::string> names;
  ASSERT_TRUE(plat::ListFiles(dir.path().c_str(), &names));
  EXPECT_TRUE(names.empty());
  WriteFileBytes(dir.file("PDJ.2024-01-01.txt"), "x");
  WriteFileBytes(dir.file("notes"), "");
  ASSERT_TRUE(plat::CreateFolder(dir.file("TWP.2024-01-01.txt").c_str()));
  // The folder without its trailing separator works the same.
  std::string folder = dir.path();
  folder.pop_back();
  ASSERT_TRUE(plat::ListFiles(folder.c_str(), &names));
  std::set<std::string> got(names.begin(), names.end());
  EXPECT_EQ(got, (std::set<std::string>{"PDJ.2024-01-01.txt", "notes"}));
  EXPECT_EQ(names.size(), 2u);
  names.clear();
  EXPECT_FALSE(plat::ListFiles(dir.file("missing").c_str(), &names));
}

// ---------------------------------------------------------------------------------------------
// Clock and module

TEST(ClockTest, UtcNowIsSane) {
  plat::DateTime t = plat::UtcNow();
  EXPECT_GE(t.year, 2024);
  EXPECT_LT(t.year, 2200);
  EXPECT_GE(t.month, 1);
  EXPECT_LE(t.month, 12);
  EXPECT_GE(t.day, 1);
  EXPECT_LE(t.day, 31);
  EXPECT_GE(t.hour, 0);
  EXPECT_LE(t.hour, 23);
  EXPECT_GE(t.minute, 0);
  EXPECT_LE(t.minute, 59);
  EXPECT_GE(t.second, 0);
  EXPECT_LE(t.second, 60);
  EXPECT_GE(t.millisecond, 0);
  EXPECT_LE(t.millisecond, 999);
}

TEST(ClockTest, MillisecondsMove) {
  // Not a timing check: within a bounded number of reads the millisecond field must change,
  // which a clock without sub-second resolution would never do.
  plat::DateTime first = plat::UtcNow();
  bool moved = false;
  for (int i = 0; i < 200 && !moved; ++i) {
    plat::SleepMs(3);
    plat::DateTime now = plat::UtcNow();
    moved = now.millisecond != first.millisecond && now.second == first.second;
    if (now.second != first.second) first = now;
  }
  EXPECT_TRUE(moved);
}

void FunctionInTheTestProgram() {}

TEST(ModuleTest, ModuleFolderOfTheTestProgramHoldsIt) {
  std::string folder = plat::ModuleFolder(reinterpret_cast<const void*>(&FunctionInTheTestProgram));
  ASSERT_FALSE(folder.empty());
  EXPECT_EQ(folder.back(), plat::kPathSeparator);
  EXPECT_TRUE(plat::FolderExists(folder.c_str()));
  EXPECT_TRUE(plat::FileExists((folder + "platform_test").c_str()) ||
              plat::FileExists((folder + "platform_test.exe").c_str()))
      << folder;
  // Code of the core library linked into the program is in the same module.
  EXPECT_EQ(plat::ModuleFolder(reinterpret_cast<const void*>(&plat::UtcNow)), folder);
}

}  // namespace

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#endif

namespace {

// Whether a child process started by the host (CreateProcess with inherited handles, exec) would
// get the socket.
bool Inheritable(plat::Socket s) {
#ifdef _WIN32
  DWORD flags = 0;
  return GetHandleInformation(reinterpret_cast<HANDLE>(s), &flags) == 0 ||
         (flags & HANDLE_FLAG_INHERIT) != 0;
#else
  const int flags = fcntl(static_cast<int>(s), F_GETFD);
  return flags < 0 || (flags & FD_CLOEXEC) == 0;
#endif
}

}  // namespace

// Every socket the driver makes is kept from child processes, whichever call made it: a child
// holding a listener, or a connection an exclusive listener accepted, would keep its port from
// every later process. (On Windows the listener and connecting sockets are non-inheritable from
// their creation; an accepted one is cleared at once. Wine cannot show the window between.)
TEST(SocketInheritance, NoSocketOfTheDriverIsInheritable) {
  ASSERT_EQ(plat::SocketStartup(), 0);
  const plat::Socket listener = plat::TcpListen("127.0.0.1", 0, 4);
  ASSERT_NE(listener, plat::kInvalidSocket);
  uint32_t address = 0;
  uint16_t port = 0;
  ASSERT_TRUE(plat::LocalEndpoint(listener, &address, &port));
  const plat::Socket client = plat::ConnectLoopback(port, 2000);
  ASSERT_NE(client, plat::kInvalidSocket);
  plat::AcceptError error = plat::AcceptError::kNone;
  const plat::Socket accepted = plat::TcpAccept(listener, &error);
  ASSERT_NE(accepted, plat::kInvalidSocket);
  const plat::Socket other = plat::TcpConnect("127.0.0.1", port);
  ASSERT_NE(other, plat::kInvalidSocket);
  EXPECT_FALSE(Inheritable(listener));
  EXPECT_FALSE(Inheritable(client));
  EXPECT_FALSE(Inheritable(accepted));
  EXPECT_FALSE(Inheritable(other));
  for (plat::Socket s : {other, accepted, client, listener}) plat::CloseSocket(s);
  plat::SocketCleanup();
}
