#include "core/accept_loop.h"

#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "core/log.h"

namespace dd {

namespace {

// The threads of one listener:
// - acceptors: every idle one blocks in accept on the listener itself, so the system wakes one
//   of them per connection and that thread serves it; nothing is handed from thread to thread.
//   Done, it goes back to accept (or ends when enough others already wait there).
// - the keeper (the loop's own thread): when an acceptor takes a connection and none is left in
//   accept, it starts another, so the thread start is not paid by that connection. When no
//   acceptor exists at all (a quiet listener), it waits in accept itself and starts a thread
//   with the connection it gets, then another for the listener. When the listener has had no
//   connection for an acceptor's life, it ends the idle ones.
//
// A thread blocked in accept cannot be given a timeout on Windows, so the keeper ends one by
// connecting to the listener itself: whichever acceptor takes such a wake connection (told
// apart by its peer's endpoint, which the keeper records) closes it and ends, unless it is the
// last one left at the listener while others serve.
//
// Shared by every thread of the listener: a thread still serving may outlive a loop whose
// listener broke.
struct Pool {
  using Clock = std::chrono::steady_clock;

  // A connection the keeper made to its own listener, to end one acceptor.
  struct Wake {
    uint32_t address;     // the keeper's end, as the acceptor sees its peer
    uint16_t port;
    plat::Socket client;  // the keeper's end, closed by the acceptor that takes the wake
  };

  plat::Socket listener = plat::kInvalidSocket;
  ConnectionBody body = nullptr;
  AcceptFunction accept = plat::TcpAccept;
  AcceptLoopTexts texts{};
  char wake_host[16] = {0};  // where wake connections go; empty when they cannot be made
  uint16_t wake_port = 0;
  // The run of transient accept failures under way, counted by every acceptor.
  std::atomic<int> failures{0};

  std::mutex lock;
  // Every change a thread of the pool waits for: for the keeper a top-up, an empty pool or
  // closing; for an acceptor the wakes the keeper was making, recorded. One for both (and
  // notified to all), since on Windows a condition variable takes system handles the first time
  // it is waited on, which would then stay with the listener.
  std::condition_variable changed;
  int threads = 0;      // acceptor threads alive (or starting)
  int idle = 0;         // of them, in accept (or on their way into it)
  bool top_up = false;  // an acceptor took a connection and left nobody in accept
  bool closing = false; // the listener broke: every thread ends
  int connecting = 0;   // wake connections the keeper is making
  std::vector<Wake> wakes;  // wake connections made and not yet taken
  Clock::time_point last_connection = Clock::now();
};

using Guard = std::unique_lock<std::mutex>;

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
// the listener broke (`*broken`) or the loop is closing.
plat::Socket AcceptOne(Pool& pool, bool* broken) {
  *broken = false;
  for (;;) {
    plat::AcceptError error = plat::AcceptError::kNone;
    const plat::Socket connection = pool.accept(pool.listener, &error);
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
    // descriptors, the retries go on every pause until some are free: one line for the run,
    // whichever acceptors meet it.
    int before = pool.failures.load();
    while (before < INT_MAX && !pool.failures.compare_exchange_weak(before, before + 1)) {
    }
    if (before == 0 && pool.texts.Transient != nullptr) LogF(kLogPdj, "%s", pool.texts.Transient);
    plat::SleepMs(kAcceptRetryPauseMs);
    if (Closing(pool)) return plat::kInvalidSocket;
  }
}

// Marks the loop closing (the listener broke); the keeper closes the listener once every
// acceptor has left it. Called with `guard` held; returns it held.
void MarkBroken(Pool& pool, Guard& guard) {
  const bool first = !pool.closing;
  pool.closing = true;
  guard.unlock();
  pool.changed.notify_all();
  if (first && pool.texts.Broken != nullptr) LogF(kLogPdj, "%s", pool.texts.Broken);
  guard.lock();
}

// AcceptOne outside the pool's lock, which `guard` holds before and after; a broken listener is
// marked so. kInvalidSocket when no connection came.
plat::Socket AcceptUnlocked(Pool& pool, Guard& guard) {
  guard.unlock();
  bool broken = false;
  const plat::Socket connection = AcceptOne(pool, &broken);
  guard.lock();
  if (connection == plat::kInvalidSocket && broken) MarkBroken(pool, guard);
  return connection;
}

// Whether `connection` is one of the keeper's wake connections; if so, it is taken off the
// list and its other end returned in `*client`. Called with `guard` held, which it releases
// while it asks for the peer's endpoint.
bool TakeWake(Pool& pool, Guard& guard, plat::Socket connection, plat::Socket* client) {
  if (pool.connecting == 0 && pool.wakes.empty()) return false;
  guard.unlock();
  uint32_t address = 0;
  uint16_t port = 0;
  const bool known = plat::PeerEndpoint(connection, &address, &port);
  guard.lock();
  if (!known) return false;
  for (;;) {
    for (size_t i = 0; i < pool.wakes.size(); ++i) {
      if (pool.wakes[i].address == address && pool.wakes[i].port == port) {
        *client = pool.wakes[i].client;
        pool.wakes.erase(pool.wakes.begin() + static_cast<std::ptrdiff_t>(i));
        return true;
      }
    }
    // A wake the keeper has made but not yet recorded may be this one.
    if (pool.connecting == 0) return false;
    pool.changed.wait(guard);
  }
}

// `first`: a connection the keeper accepted and handed over with the thread's start (the first
// after a quiet spell), served before the thread goes to the listener.
void Accepting(const std::shared_ptr<Pool>& shared, plat::Socket first) {
  Pool& pool = *shared;
  Guard guard(pool.lock);
  bool enough = false;
  if (first != plat::kInvalidSocket) {
    guard.unlock();
    Serve(pool.body, first);
    guard.lock();
    enough = pool.idle >= kMaxParkedThreads;
    ++pool.idle;
  }
  // Counted in `idle` by whoever sent this thread to the listener: its start, or itself.
  while (!enough && !pool.closing) {
    const plat::Socket connection = AcceptUnlocked(pool, guard);
    if (connection == plat::kInvalidSocket) break;
    --pool.idle;
    plat::Socket client = plat::kInvalidSocket;
    if (TakeWake(pool, guard, connection, &client)) {
      // The last thread at the listener stays while others serve: nobody would take their
      // connections otherwise. With no other thread left, the keeper watches the listener.
      const bool end = pool.closing || pool.idle > 0 || pool.threads == 1;
      guard.unlock();
      plat::CloseSocket(connection);
      plat::CloseSocket(client);
      guard.lock();
      ++pool.idle;  // back at the listener, or counted out below as every way out is
      if (end) break;
      continue;
    }
    pool.last_connection = Pool::Clock::now();
    const bool top_up = pool.idle == 0 && !pool.closing;
    if (top_up) pool.top_up = true;
    guard.unlock();
    // Outside the lock, so that the keeper does not wake only to wait for it.
    if (top_up) pool.changed.notify_all();
    Serve(pool.body, connection);
    guard.lock();
    // Enough others wait at the listener already.
    enough = pool.idle >= kMaxParkedThreads;
    ++pool.idle;
  }
  --pool.idle;
  --pool.threads;
  const bool last = pool.threads == 0 || pool.idle == 0;
  guard.unlock();
  // The keeper closes the listener once nobody is at it, and watches it once nobody is left.
  if (last) pool.changed.notify_all();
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

// Starts one more acceptor, which first serves `first` when that is a connection; false (and
// logged) when it could not start. Called with `guard` held; returns it held.
bool StartAcceptor(const std::shared_ptr<Pool>& shared, Guard& guard,
                   plat::Socket first = plat::kInvalidSocket) {
  Pool& pool = *shared;
  const bool to_listener = first == plat::kInvalidSocket;
  ++pool.threads;
  if (to_listener) ++pool.idle;  // on its way to the listener
  guard.unlock();
  auto* argument = new (std::nothrow) AcceptorStart{shared, first};
  bool started = false;
  if (argument != nullptr) {
    started = plat::StartThread(AcceptorMain, argument, plat::kSmallStack);
    if (!started) delete argument;
  }
  if (!started && pool.texts.ThreadFailed != nullptr) LogF(kLogPdj, "%s", pool.texts.ThreadFailed);
  guard.lock();
  if (!started) {
    --pool.threads;
    if (to_listener) --pool.idle;
  }
  return started;
}

// Makes `count` wake connections to the listener and records them. Called with `guard` held;
// returns it held.
void SendWakes(Pool& pool, Guard& guard, int count) {
  if (count <= 0 || pool.wake_host[0] == '\0') return;
  pool.connecting += count;
  for (int i = 0; i < count; ++i) {
    guard.unlock();
    Pool::Wake wake{0, 0, plat::TcpConnect(pool.wake_host, pool.wake_port)};
    const bool made = wake.client != plat::kInvalidSocket &&
                      plat::LocalEndpoint(wake.client, &wake.address, &wake.port);
    if (!made && wake.client != plat::kInvalidSocket) {
      plat::CloseSocket(wake.client);
      wake.client = plat::kInvalidSocket;
    }
    guard.lock();
    --pool.connecting;
    if (made) {
      try {
        pool.wakes.push_back(wake);
      } catch (...) {
        // Unrecorded, it reaches an acceptor as a connection; closed, it ends there at once.
        plat::CloseSocket(wake.client);
      }
    }
    guard.unlock();
    pool.changed.notify_all();
    guard.lock();
  }
}

// While no acceptor exists the keeper accepts itself (an idle listener costs no thread beyond
// it) and starts a thread with the connection, which serves it; a second one then goes to the
// listener. A connection that finds no thread able to start is closed.
void AcceptFirst(const std::shared_ptr<Pool>& shared, Guard& guard) {
  Pool& pool = *shared;
  const plat::Socket connection = AcceptUnlocked(pool, guard);
  if (connection == plat::kInvalidSocket) return;
  plat::Socket client = plat::kInvalidSocket;
  if (TakeWake(pool, guard, connection, &client)) {
    // One the last acceptor left behind.
    guard.unlock();
    plat::CloseSocket(connection);
    plat::CloseSocket(client);
    guard.lock();
    return;
  }
  pool.last_connection = Pool::Clock::now();
  if (StartAcceptor(shared, guard, connection)) {
    pool.top_up = true;  // nobody is at the listener while it serves
    return;
  }
  guard.unlock();
  plat::CloseSocket(connection);
  guard.lock();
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
      // A thread may have come back to the listener meanwhile.
      if (pool.idle == 0 && !StartAcceptor(shared, guard)) {
        // Retried after a pause while nobody is at the listener; the connections wait in
        // the backlog meanwhile.
        guard.unlock();
        plat::SleepMs(kAcceptRetryPauseMs);
        guard.lock();
        if (pool.idle == 0 && pool.threads > 0) pool.top_up = true;
      }
      continue;
    }
    // Connections may have come while the keeper slept: the quiet counts from the last one.
    if (woken ||
        Pool::Clock::now() < pool.last_connection + std::chrono::milliseconds(kParkedThreadLifeMs))
      continue;
    // No connection for an acceptor's life: the idle acceptors end, except one while others
    // still serve (it takes their next connections).
    const int serving = pool.threads - pool.idle;
    const int ending = pool.idle - (serving > 0 ? 1 : 0) -
                       static_cast<int>(pool.wakes.size()) - pool.connecting;
    const auto looked = Pool::Clock::now();
    SendWakes(pool, guard, ending);
    // The next look comes an acceptor's life from now, unless a connection comes first.
    if (pool.last_connection < looked) pool.last_connection = looked;
  }

  // Closing: the acceptors still in accept are woken, and the listener is closed once they have
  // left it (or after a bound, should one not wake: the loop must end).
  SendWakes(pool, guard, pool.idle - static_cast<int>(pool.wakes.size()));
  pool.changed.wait_for(guard, std::chrono::milliseconds(kParkedThreadLifeMs),
                       [&] { return pool.idle == 0; });
  std::vector<Pool::Wake> left;
  left.swap(pool.wakes);
  guard.unlock();
  pool.changed.notify_all();
  for (const Pool::Wake& wake : left) plat::CloseSocket(wake.client);
  plat::CloseSocket(pool.listener);
}

}  // namespace

void RunAcceptLoop(plat::Socket listener, ConnectionBody body, const AcceptLoopTexts& texts,
                   AcceptFunction accept) {
  std::shared_ptr<Pool> pool;
  try {
    pool = std::make_shared<Pool>();
    pool->wakes.reserve(kMaxParkedThreads);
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
  // Wake connections go to the listener's own address; one that listens on every interface
  // is reached on the loopback address.
  uint32_t address = 0;
  uint16_t port = 0;
  if (plat::LocalEndpoint(listener, &address, &port) && port != 0) {
    const auto* b = reinterpret_cast<const unsigned char*>(&address);
    if (address == 0) {
      std::snprintf(pool->wake_host, sizeof pool->wake_host, "127.0.0.1");
    } else {
      std::snprintf(pool->wake_host, sizeof pool->wake_host, "%u.%u.%u.%u", b[0], b[1], b[2],
                    b[3]);
    }
    pool->wake_port = port;
  }
  Keep(pool);
}

}  // namespace dd
