#include "core/accept_loop.h"

#include <chrono>
#include <climits>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>

#include "core/log.h"

namespace dd {

namespace {

// The threads of one listener take turns at its socket. One of them, the leader, waits for the
// next connection; when one comes it passes the wait on (to a parked thread, else to a thread it
// starts) and serves the connection itself. A connection is thus served by the very thread the
// system woke for it, with no hand-over on its way, and by a thread that serves nothing else
// meanwhile. A thread that is done parks until the wait is free again.
//
// Shared by every thread of the listener: a thread still serving may outlive a loop whose
// listener broke.
struct Pool {
  plat::Socket listener = plat::kInvalidSocket;
  plat::ThreadBody body = nullptr;
  AcceptFunction accept = plat::TcpAccept;
  AcceptLoopTexts texts{};
  // The run of transient accept failures under way: touched by the leader only, and handed on
  // with the wait (under `lock`).
  int failures = 0;
  std::mutex lock;
  std::condition_variable turn;  // the wait at the listener is free (or the loop is closing)
  bool leading = false;          // a thread waits at the listener
  int parked = 0;                // threads waiting for their turn
  bool closing = false;          // the listener broke: every thread ends
};

void Serve(plat::ThreadBody body, plat::Socket connection) {
  auto* start = new (std::nothrow) ConnectionStart{connection};
  if (start == nullptr) {
    plat::CloseSocket(connection);
    return;
  }
  // A thread body takes over its record and closes its connection; nothing it throws may end
  // the thread (and with it the process).
  try {
    body(start);
  } catch (...) {
  }
}

enum class Waited { kConnection, kIdle, kBroken };

// The leader's wait. The loop's own thread waits as long as it takes; any other gives up after
// its life, so that an idle driver holds no threads (and no stacks) beyond the loop's own.
Waited WaitForConnection(Pool& pool, bool permanent, plat::Socket* connection) {
  for (;;) {
    // Only the leader waits here, so a connection wakes one thread, not every parked one.
    if (!permanent && plat::WaitReadable(pool.listener, kParkedThreadLifeMs) == 0)
      return Waited::kIdle;
    plat::AcceptError error = plat::AcceptError::kNone;
    *connection = pool.accept(pool.listener, &error);
    if (*connection != plat::kInvalidSocket) {
      if (pool.failures > 0 && pool.texts.Recovered != nullptr)
        LogF(kLogPdj, "%s[%d]", pool.texts.Recovered, pool.failures);
      pool.failures = 0;
      return Waited::kConnection;
    }
    if (error != plat::AcceptError::kTransient) return Waited::kBroken;
    // A burst of connections or a peer that gave up must not stop the listener. Out of
    // descriptors, the retries go on every pause until some are free: one line for the run.
    if (pool.failures == 0 && pool.texts.Transient != nullptr)
      LogF(kLogPdj, "%s", pool.texts.Transient);
    if (pool.failures < INT_MAX) ++pool.failures;
    plat::SleepMs(kAcceptRetryPauseMs);
  }
}

bool StartPooledThread(const std::shared_ptr<Pool>& pool);

// Takes turns until this thread is to end: its life ran out while parked or leading, more
// threads are parked than are kept, or the listener broke. `permanent`: the loop's own thread,
// which ends only with the listener.
void TakeTurns(const std::shared_ptr<Pool>& shared, bool permanent) {
  Pool& pool = *shared;
  std::unique_lock<std::mutex> guard(pool.lock);
  for (;;) {
    if (pool.leading && !pool.closing) {
      if (!permanent && pool.parked >= kMaxParkedThreads) return;
      ++pool.parked;
      const auto free = [&] { return !pool.leading || pool.closing; };
      bool mine = true;
      if (permanent) {
        pool.turn.wait(guard, free);
      } else {
        mine = pool.turn.wait_for(guard, std::chrono::milliseconds(kParkedThreadLifeMs), free);
      }
      --pool.parked;
      if (!mine) return;
    }
    if (pool.closing) return;
    pool.leading = true;
    guard.unlock();

    plat::Socket connection = plat::kInvalidSocket;
    const Waited waited = WaitForConnection(pool, permanent, &connection);

    guard.lock();
    pool.leading = false;
    if (waited == Waited::kBroken) {
      pool.closing = true;
      pool.turn.notify_all();
      guard.unlock();
      if (pool.texts.Broken != nullptr) LogF(kLogPdj, "%s", pool.texts.Broken);
      plat::CloseSocket(pool.listener);
      return;
    }
    const bool handed = pool.parked > 0;
    // An idle leader leaves the wait only to a parked thread: with none (the loop's own thread
    // may be serving a long call), it stays the leader.
    if (waited == Waited::kIdle && !handed) continue;
    guard.unlock();
    // Outside the lock, so that the woken thread does not wait for it.
    if (handed) pool.turn.notify_one();
    if (waited == Waited::kIdle) return;

    // Somebody must wait at the listener while this thread serves.
    if (!handed && !StartPooledThread(shared)) {
      if (pool.texts.ThreadFailed != nullptr) LogF(kLogPdj, "%s", pool.texts.ThreadFailed);
      plat::CloseSocket(connection);
    } else {
      Serve(pool.body, connection);
    }
    guard.lock();
  }
}

int PooledThreadMain(void* argument) {
  std::unique_ptr<std::shared_ptr<Pool>> pool(static_cast<std::shared_ptr<Pool>*>(argument));
  TakeTurns(*pool, false);
  return 0;
}

bool StartPooledThread(const std::shared_ptr<Pool>& pool) {
  auto* argument = new (std::nothrow) std::shared_ptr<Pool>(pool);
  if (argument == nullptr) return false;
  if (!plat::StartThread(PooledThreadMain, argument, plat::kSmallStack)) {
    delete argument;
    return false;
  }
  return true;
}

}  // namespace

plat::Socket TakeConnection(void* start) {
  const std::unique_ptr<ConnectionStart> record(static_cast<ConnectionStart*>(start));
  return record ? record->Connection : plat::kInvalidSocket;
}

void RunAcceptLoop(plat::Socket listener, plat::ThreadBody body, const AcceptLoopTexts& texts,
                   AcceptFunction accept) {
  std::shared_ptr<Pool> pool;
  try {
    pool = std::make_shared<Pool>();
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
  TakeTurns(pool, true);
}

}  // namespace dd
