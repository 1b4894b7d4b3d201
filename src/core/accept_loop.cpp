#include "core/accept_loop.h"

#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "core/log.h"
#include "core/os_reason.h"

namespace dd {

namespace {

// The threads of one listener:
// - acceptors: one of them at a time has the listener and waits in accept on it. The one that
//   takes a connection serves it itself (nothing is handed from thread to thread on the way to
//   the body) and first hands the listener on to an idle acceptor, which waits for that on a
//   condition variable ("parked"), not in a socket call: under Wine a process whose threads sit
//   in socket calls can stall at its end. With nobody parked it asks the keeper for a new one.
//   Done, an acceptor takes the listener if nobody has it, parks, or ends when enough others
//   are idle already. A parked one ends by itself once its life runs out without a turn.
// - the keeper (the loop's own thread): it starts the new acceptors. When no acceptor exists
//   at all (a quiet listener), it waits in accept itself and starts a thread with the
//   connection it gets, then another for the listener. When the listener has had no
//   connection for an acceptor's life, it ends the one at the listener.
//
// A thread blocked in accept cannot be given a timeout on Windows, so the keeper ends it by
// connecting to the listener itself. Its socket is bound, and its endpoint recorded, before it
// connects: the acceptor that takes it knows it at once and never waits for the keeper, and the
// keeper never waits for an acceptor (its connect is bounded). The acceptor closes it and ends,
// with the parked ones, unless others still serve.
//
// Every wait of every thread is bounded except the keeper's accept while no acceptor exists and
// the acceptor's accept, which the keeper ends as above.
//
// Shared by every thread of the listener: a thread still serving may outlive a loop whose
// listener broke.
struct Pool {
  using Clock = std::chrono::steady_clock;

  // A connection the keeper makes to its own listener: its end, as the acceptor sees its peer.
  struct Wake {
    uint32_t address;
    uint16_t port;
  };

  // Set before any thread starts and never changed after.
  plat::Socket listener = plat::kInvalidSocket;
  ConnectionBody body = nullptr;
  AcceptFunction accept = plat::TcpAccept;
  BeforeWakeHook before_wake = nullptr;
  AcceptLoopTexts texts{};
  uint32_t wake_address = 0;  // where wake connections go (network order); with port 0, nowhere
  uint16_t wake_port = 0;
  // The run of transient accept failures under way, counted by whoever meets them.
  std::atomic<int> failures{0};

  // Everything below is read and changed under `lock` only.
  std::mutex lock;
  // The keeper's: a top-up asked for, the listener left, no acceptor left, closing.
  std::condition_variable changed;
  // The parked acceptors': the listener handed to one of them, a quiet spell's end, closing.
  std::condition_variable turn;
  int threads = 0;           // acceptor threads alive (or starting)
  int serving = 0;           // of them, serving a connection
  int parked = 0;            // of them, waiting for the listener with none handed to them
  int handed = 0;            // the listener handed to a parked one not yet awake (0 or 1)
  bool at_listener = false;  // a thread (the keeper too) has the listener, or is on its way
  bool top_up = false;       // an acceptor took a connection and nobody was parked
  bool dismissed = false;    // a quiet spell ended the acceptor at the listener: all end
  bool closing = false;      // the listener broke: every thread ends
  std::vector<Wake> wakes;   // wake connections made (or being made) and not yet taken
  Clock::time_point last_connection = Clock::now();
};

using Guard = std::unique_lock<std::mutex>;

// The pool's lock released for a scope and taken again at its end, however the scope ends.
// Within it only what never changes after the start (the first block of Pool), the atomic
// failure count and the scope's own copies are read.
class Unlocked {
 public:
  explicit Unlocked(Guard& guard) : guard_(guard) { guard_.unlock(); }
  ~Unlocked() { guard_.lock(); }
  Unlocked(const Unlocked&) = delete;
  Unlocked& operator=(const Unlocked&) = delete;

 private:
  Guard& guard_;
};

void Serve(ConnectionBody body, plat::Socket connection) {
  // Nothing a body throws may end the thread (and with it the process); whatever way it ends,
  // the connection is closed here, once.
  try {
    body(connection);
  } catch (...) {
  }
  plat::CloseSocket(connection);
}

bool Closing(Pool& pool) {
  const std::lock_guard<std::mutex> guard(pool.lock);
  return pool.closing;
}

// One accepted connection, after as many transient failures as it takes; kInvalidSocket when
// the listener broke (`*broken`) or the loop is closing. Called without the pool's lock.
plat::Socket AcceptOne(Pool& pool, bool* broken) {
  *broken = false;
  for (;;) {
    plat::AcceptError error = plat::AcceptError::kNone;
    const plat::Socket connection = pool.accept(pool.listener, &error);
    const int os_error = connection == plat::kInvalidSocket ? plat::LastOsError() : 0;
    if (connection != plat::kInvalidSocket) {
      if (pool.failures.load(std::memory_order_relaxed) > 0) {
        const int failed = pool.failures.exchange(0);
        if (failed > 0 && pool.texts.Recovered != nullptr)
          LogF(kLogPdj, "%s[%d]", pool.texts.Recovered, failed);
      }
      return connection;
    }
    if (error != plat::AcceptError::kTransient) {
      *broken = true;
      return plat::kInvalidSocket;
    }
    // A burst of connections or a peer that gave up must not stop the listener. Out of
    // descriptors, the retries go on every pause until some are free: one line for the run.
    int before = pool.failures.load();
    while (before < INT_MAX && !pool.failures.compare_exchange_weak(before, before + 1)) {
    }
    if (before == 0 && pool.texts.Transient != nullptr)
      LogF(kLogPdj, "%s%s", pool.texts.Transient, OsReason(os_error).c_str());
    plat::SleepMs(kAcceptRetryPauseMs);
    if (Closing(pool)) return plat::kInvalidSocket;
  }
}

// Marks the loop closing (the listener broke) and tells every thread; the keeper closes the
// listener once nobody is at it.
void MarkBroken(Pool& pool, Guard& guard) {
  const bool first = !pool.closing;
  pool.closing = true;
  const Unlocked unlocked(guard);
  pool.changed.notify_all();
  pool.turn.notify_all();
  if (first && pool.texts.Broken != nullptr) LogF(kLogPdj, "%s", pool.texts.Broken);
}

// Accepts for the thread that has the listener (the lock is released meanwhile); a broken
// listener is marked so. kInvalidSocket when no connection came; the listener is then left.
plat::Socket AcceptAtListener(Pool& pool, Guard& guard) {
  plat::Socket connection = plat::kInvalidSocket;
  bool broken = false;
  {
    const Unlocked unlocked(guard);
    connection = AcceptOne(pool, &broken);
  }
  if (connection != plat::kInvalidSocket) return connection;
  pool.at_listener = false;
  if (broken) MarkBroken(pool, guard);
  return plat::kInvalidSocket;
}

// Whether `connection` is one of the keeper's wake connections, which is then taken off the
// list and closed. Never waits: a wake is recorded before it is made.
bool TakeWake(Pool& pool, Guard& guard, plat::Socket connection) {
  if (pool.wakes.empty()) return false;
  uint32_t address = 0;
  uint16_t port = 0;
  bool known = false;
  {
    const Unlocked unlocked(guard);
    known = plat::PeerEndpoint(connection, &address, &port);
  }
  if (!known) return false;
  for (size_t i = 0; i < pool.wakes.size(); ++i) {
    if (pool.wakes[i].address == address && pool.wakes[i].port == port) {
      pool.wakes.erase(pool.wakes.begin() + static_cast<std::ptrdiff_t>(i));
      const Unlocked unlocked(guard);
      plat::CloseSocket(connection);
      return true;
    }
  }
  return false;
}

// The next connection for the acceptor that has the listener, with the listener handed on (or
// a new acceptor asked for); kInvalidSocket when this thread is to end (the listener broke,
// the loop is closing, or a quiet spell ended it), the listener then left.
plat::Socket TakeConnection(Pool& pool, Guard& guard) {
  for (;;) {
    if (pool.closing || pool.dismissed) {
      pool.at_listener = false;
      return plat::kInvalidSocket;
    }
    const plat::Socket connection = AcceptAtListener(pool, guard);
    if (connection == plat::kInvalidSocket) return plat::kInvalidSocket;
    if (TakeWake(pool, guard, connection)) {
      // The listener has been quiet. With nobody serving, every idle acceptor ends and the
      // keeper watches the listener; while others serve, this one stays for their next ones.
      if (pool.serving == 0) {
        pool.dismissed = true;
        pool.at_listener = false;
        const Unlocked unlocked(guard);
        pool.turn.notify_all();
        return plat::kInvalidSocket;
      }
      continue;
    }
    pool.last_connection = Pool::Clock::now();
    ++pool.serving;
    pool.at_listener = false;
    const bool hand = pool.parked > 0 && !pool.closing;
    if (hand) {
      --pool.parked;
      ++pool.handed;
      pool.at_listener = true;
    } else if (!pool.closing) {
      pool.top_up = true;
    }
    // Told outside the lock, so that the woken thread does not wake only to wait for it.
    const Unlocked unlocked(guard);
    if (hand) {
      pool.turn.notify_one();
    } else {
      pool.changed.notify_all();
    }
    return connection;
  }
}

// Waits, parked, until the listener is handed to this acceptor (true) or its life runs out, a
// quiet spell or the loop's end dismisses it (false: it ends).
bool Park(Pool& pool, Guard& guard) {
  ++pool.parked;
  const auto until = Pool::Clock::now() + std::chrono::milliseconds(kParkedThreadLifeMs);
  pool.turn.wait_until(guard, until,
                       [&] { return pool.handed > 0 || pool.closing || pool.dismissed; });
  if (pool.handed > 0) {
    --pool.handed;  // counted out of `parked` by the one who handed it
    return true;
  }
  --pool.parked;
  return false;
}

// An acceptor's life. `first`: a connection the keeper accepted and handed over with the
// thread's start (the first after a quiet spell), served before the thread goes on; without
// one, the thread was started to take the listener.
void Accepting(const std::shared_ptr<Pool>& shared, plat::Socket first) {
  Pool& pool = *shared;
  Guard guard(pool.lock);
  plat::Socket connection = first;
  for (;;) {
    if (connection == plat::kInvalidSocket) {
      connection = TakeConnection(pool, guard);
      if (connection == plat::kInvalidSocket) break;
    }
    {
      const Unlocked unlocked(guard);
      Serve(pool.body, connection);
    }
    connection = plat::kInvalidSocket;
    --pool.serving;
    if (pool.closing) break;
    // Nobody has the listener (no thread was parked and the new one has not come yet): this
    // one takes it.
    if (!pool.at_listener) {
      pool.at_listener = true;
      continue;
    }
    // Idle together: those parked, the one at the listener and this one.
    if (pool.parked + 2 > kMaxParkedThreads) break;
    // The listener was handed to a parked thread that is not awake yet: this one, running
    // already, takes it in its place, and that one stays parked (its wake finds nothing).
    if (pool.handed > 0) {
      --pool.handed;
      ++pool.parked;
      continue;
    }
    if (!Park(pool, guard)) break;
  }
  --pool.threads;
  const bool tell = pool.threads == 0 || pool.closing;
  guard.unlock();
  // The keeper closes the listener once nobody is at it, and watches it once nobody is left.
  if (tell) pool.changed.notify_all();
}

struct AcceptorStart {
  std::shared_ptr<Pool> pool;
  plat::Socket first;
};

int AcceptorMain(void* argument) {
  const std::unique_ptr<AcceptorStart> start(static_cast<AcceptorStart*>(argument));
  Accepting(start->pool, start->first);
  return 0;
}

// Starts one more acceptor, which first serves `first` when that is a connection and otherwise
// takes the listener; false (and logged) when it could not start.
bool StartAcceptor(const std::shared_ptr<Pool>& shared, Guard& guard,
                   plat::Socket first = plat::kInvalidSocket) {
  Pool& pool = *shared;
  const bool to_listener = first == plat::kInvalidSocket;
  ++pool.threads;
  if (to_listener) {
    pool.at_listener = true;  // on its way
  } else {
    ++pool.serving;
  }
  bool started = false;
  {
    const Unlocked unlocked(guard);
    int os_error = 0;  // none when the start record could not be made
    auto* argument = new (std::nothrow) AcceptorStart{shared, first};
    if (argument != nullptr) {
      started = plat::StartThread(AcceptorMain, argument, plat::kSmallStack);
      if (!started) os_error = plat::LastOsError();
      if (!started) delete argument;
    }
    if (!started && pool.texts.ThreadFailed != nullptr)
      LogF(kLogPdj, "%s%s", pool.texts.ThreadFailed, OsReason(os_error).c_str());
  }
  if (!started) {
    --pool.threads;
    if (to_listener) {
      pool.at_listener = false;
    } else {
      --pool.serving;
    }
  }
  return started;
}

// Ends the acceptor waiting in accept: a connection to the listener from a socket whose
// endpoint is recorded before it connects. Bounded however full the listener's queue is; a
// wake that could not be made is forgotten, and the next quiet look tries again.
void WakeListener(Pool& pool, Guard& guard) {
  if (pool.wake_port == 0) return;
  // One not taken since the last look never will be (the keeper's end is long closed).
  pool.wakes.clear();
  Pool::Wake wake{0, 0};
  const plat::Socket client = plat::BoundTcpSocket(pool.wake_address);
  if (client == plat::kInvalidSocket || !plat::LocalEndpoint(client, &wake.address, &wake.port)) {
    plat::CloseSocket(client);
    return;
  }
  pool.wakes.push_back(wake);  // room reserved at the start: never throws
  bool made = false;
  {
    const Unlocked unlocked(guard);
    if (pool.before_wake != nullptr) pool.before_wake();
    made = plat::ConnectWithin(client, pool.wake_address, pool.wake_port, kWakeConnectMs) == 0;
    // The acceptor needs only the connection, not this end: it reads nothing from it.
    plat::CloseSocket(client);
  }
  if (made) return;
  for (size_t i = 0; i < pool.wakes.size(); ++i) {
    if (pool.wakes[i].address == wake.address && pool.wakes[i].port == wake.port) {
      pool.wakes.erase(pool.wakes.begin() + static_cast<std::ptrdiff_t>(i));
      break;
    }
  }
}

// While no acceptor exists the keeper accepts itself (an idle listener costs no thread beyond
// it) and starts a thread with the connection, which serves it; another then goes to the
// listener. A connection that finds no thread able to start is closed.
void AcceptFirst(const std::shared_ptr<Pool>& shared, Guard& guard) {
  Pool& pool = *shared;
  pool.dismissed = false;
  pool.at_listener = true;
  const plat::Socket connection = AcceptAtListener(pool, guard);
  if (connection == plat::kInvalidSocket) return;
  pool.at_listener = false;
  if (TakeWake(pool, guard, connection)) return;  // one the last acceptor left behind
  pool.last_connection = Pool::Clock::now();
  if (StartAcceptor(shared, guard, connection)) {
    pool.top_up = true;  // nobody is at the listener while it serves
    return;
  }
  const Unlocked unlocked(guard);
  plat::CloseSocket(connection);
}

void Keep(const std::shared_ptr<Pool>& shared) {
  Pool& pool = *shared;
  Guard guard(pool.lock);
  while (!pool.closing) {
    if (pool.threads == 0) {
      AcceptFirst(shared, guard);
      continue;
    }
    const auto quiet_until =
        pool.last_connection + std::chrono::milliseconds(kParkedThreadLifeMs);
    const bool woken = pool.changed.wait_until(guard, quiet_until, [&] {
      return pool.closing || pool.top_up || pool.threads == 0;
    });
    if (pool.closing) break;
    if (pool.top_up) {
      pool.top_up = false;
      // Done with its connection, an acceptor may have taken the listener meanwhile.
      if (!pool.at_listener && !pool.dismissed && !StartAcceptor(shared, guard)) {
        // Retried after a pause while nobody is at the listener; the connections wait in
        // the backlog meanwhile.
        {
          const Unlocked unlocked(guard);
          plat::SleepMs(kAcceptRetryPauseMs);
        }
        if (!pool.at_listener && pool.threads > 0) pool.top_up = true;
      }
      continue;
    }
    // Connections may have come while the keeper slept: the quiet counts from the last one.
    if (woken ||
        Pool::Clock::now() < pool.last_connection + std::chrono::milliseconds(kParkedThreadLifeMs))
      continue;
    // No connection for an acceptor's life: the one in accept is woken to end, with the parked
    // ones (which otherwise end when their own life runs out), unless others still serve.
    const auto looked = Pool::Clock::now();
    if (pool.at_listener && pool.handed == 0 && pool.serving == 0) WakeListener(pool, guard);
    // The next look comes an acceptor's life from now, unless a connection comes first.
    if (pool.last_connection < looked) pool.last_connection = looked;
  }

  // Closing: the parked acceptors end, and the listener is closed once nobody is at it (the
  // one that found it broken has left it; a bound all the same: the loop must end).
  {
    const Unlocked unlocked(guard);
    pool.turn.notify_all();
  }
  if (pool.at_listener && pool.handed == 0) WakeListener(pool, guard);
  pool.changed.wait_for(guard, std::chrono::milliseconds(kParkedThreadLifeMs),
                        [&] { return !pool.at_listener; });
  pool.wakes.clear();
  guard.unlock();
  plat::CloseSocket(pool.listener);
}

}  // namespace

void RunAcceptLoop(plat::Socket listener, ConnectionBody body, const AcceptLoopTexts& texts,
                   AcceptFunction accept, BeforeWakeHook before_wake) {
  std::shared_ptr<Pool> pool;
  try {
    pool = std::make_shared<Pool>();
    pool->wakes.reserve(1);
  } catch (...) {
    // Without its few bytes of shared state the loop cannot run at all.
    if (texts.Broken != nullptr) LogF(kLogPdj, "%s", texts.Broken);
    plat::CloseSocket(listener);
    return;
  }
  pool->listener = listener;
  pool->body = body;
  pool->accept = accept != nullptr ? accept : plat::TcpAccept;
  pool->texts = texts;
  pool->before_wake = before_wake;
  // Wake connections go to the listener's own address; one that listens on every interface
  // is reached on the loopback address.
  uint32_t address = 0;
  uint16_t port = 0;
  if (plat::LocalEndpoint(listener, &address, &port) && port != 0) {
    if (address == 0) {
      const unsigned char loopback[4] = {127, 0, 0, 1};
      std::memcpy(&address, loopback, sizeof address);
    }
    pool->wake_address = address;
    pool->wake_port = port;
  }
  Keep(pool);
}

}  // namespace dd
