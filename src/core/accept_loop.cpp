#include "core/accept_loop.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "core/log.h"

namespace dd {

namespace {

struct Pool;

// One connection thread. While it serves, only it knows of itself; while it is parked, the
// pool lists it and the loop may hand it the next connection through `next`.
struct Worker {
  std::shared_ptr<Pool> pool;
  plat::ThreadBody body = nullptr;
  ConnectionStart* next = nullptr;  // set (under the pool's lock) to wake it with work
  std::condition_variable wake;
};

// The parked threads of one listener. Shared by the loop and its threads: a thread may outlive
// a loop whose listener broke.
struct Pool {
  std::mutex lock;
  std::vector<Worker*> parked;  // the most recently parked last: its stack is the warmest
  bool closing = false;         // the loop has ended: parked threads end too
};

void Serve(plat::ThreadBody body, ConnectionStart* start) {
  // A thread body takes over its record and closes its connection; nothing it throws may end
  // the thread (and with it the process).
  try {
    body(start);
  } catch (...) {
  }
}

// Parks `worker` until a connection comes or its life runs out. The connection, or nullptr
// when the thread is to end (it is then no longer listed).
ConnectionStart* Park(Worker* worker) {
  Pool& pool = *worker->pool;
  std::unique_lock<std::mutex> guard(pool.lock);
  if (pool.closing || static_cast<int>(pool.parked.size()) >= kMaxParkedThreads) return nullptr;
  try {
    pool.parked.push_back(worker);
  } catch (...) {
    return nullptr;
  }
  worker->wake.wait_for(guard, std::chrono::milliseconds(kParkedThreadLifeMs),
                        [&] { return worker->next != nullptr || pool.closing; });
  ConnectionStart* start = worker->next;
  worker->next = nullptr;
  if (start == nullptr) {
    // Still listed: the loop takes a thread off the list and gives it work in one step.
    for (auto it = pool.parked.begin(); it != pool.parked.end(); ++it) {
      if (*it == worker) {
        pool.parked.erase(it);
        break;
      }
    }
  }
  return start;
}

int WorkerMain(void* argument) {
  std::unique_ptr<Worker> worker(static_cast<Worker*>(argument));
  ConnectionStart* start = worker->next;
  worker->next = nullptr;
  while (start != nullptr) {
    Serve(worker->body, start);
    start = Park(worker.get());
  }
  return 0;
}

// Hands `start` to a parked thread; false when none is parked.
bool HandToParked(Pool& pool, ConnectionStart* start) {
  std::lock_guard<std::mutex> guard(pool.lock);
  if (pool.parked.empty()) return false;
  Worker* worker = pool.parked.back();
  pool.parked.pop_back();
  worker->next = start;
  // Under the lock: once unlocked, the thread may serve, time out and end at any moment.
  worker->wake.notify_one();
  return true;
}

bool StartWorker(const std::shared_ptr<Pool>& pool, plat::ThreadBody body, ConnectionStart* start) {
  auto* worker = new (std::nothrow) Worker;
  if (worker == nullptr) return false;
  worker->pool = pool;
  worker->body = body;
  worker->next = start;
  if (!plat::StartThread(WorkerMain, worker, plat::kSmallStack)) {
    delete worker;
    return false;
  }
  return true;
}

void ClosePool(Pool& pool) {
  std::lock_guard<std::mutex> guard(pool.lock);
  pool.closing = true;
  for (Worker* w : pool.parked) w->wake.notify_one();
}

}  // namespace

plat::Socket TakeConnection(void* start) {
  const std::unique_ptr<ConnectionStart> record(static_cast<ConnectionStart*>(start));
  return record ? record->Connection : plat::kInvalidSocket;
}

void RunAcceptLoop(plat::Socket listener, plat::ThreadBody body, const AcceptLoopTexts& texts) {
  std::shared_ptr<Pool> pool(new (std::nothrow) Pool, std::default_delete<Pool>());
  for (;;) {
    plat::AcceptError error = plat::AcceptError::kNone;
    const plat::Socket connection = plat::TcpAccept(listener, &error);
    if (connection == plat::kInvalidSocket) {
      if (error == plat::AcceptError::kTransient) {
        // A burst of connections or a peer that gave up must not stop the listener.
        if (texts.Transient != nullptr) LogF(kLogPdj, "%s", texts.Transient);
        plat::SleepMs(kAcceptRetryPauseMs);
        continue;
      }
      if (texts.Broken != nullptr) LogF(kLogPdj, "%s", texts.Broken);
      plat::CloseSocket(listener);
      if (pool) ClosePool(*pool);
      return;
    }
    auto* start = new (std::nothrow) ConnectionStart{connection};
    if (start == nullptr) {
      plat::CloseSocket(connection);
      continue;
    }
    if (pool && HandToParked(*pool, start)) continue;
    const bool started =
        pool ? StartWorker(pool, body, start) : plat::StartThread(body, start, plat::kSmallStack);
    if (!started) {
      if (texts.ThreadFailed != nullptr) LogF(kLogPdj, "%s", texts.ThreadFailed);
      plat::CloseSocket(connection);
      delete start;
    }
  }
}

}  // namespace dd
