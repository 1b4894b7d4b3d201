#include "core/serving_term.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace dd {

namespace {

std::atomic<ServingTerm> g_term{kNoTerm};
ServingTerm g_last_term = kNoTerm;  // under g_lock
std::atomic<int> g_link_threads{0};

// Wakes the pauses of a term that ends and the wait for the links to end. Function-local, so
// that a link thread running while the process's statics are destroyed still finds them.
std::mutex& Lock() {
  static auto* lock = new std::mutex;
  return *lock;
}
std::condition_variable& Changed() {
  static auto* changed = new std::condition_variable;
  return *changed;
}

}  // namespace

ServingTerm BeginServingTerm() {
  const std::lock_guard<std::mutex> guard(Lock());
  ++g_last_term;
  if (g_last_term == kNoTerm) ++g_last_term;
  g_term.store(g_last_term);
  return g_last_term;
}

void EndServingTerm() {
  {
    const std::lock_guard<std::mutex> guard(Lock());
    g_term.store(kNoTerm);
  }
  Changed().notify_all();
}

bool StillServing(ServingTerm term) { return term == kNoTerm || g_term.load() == term; }

ServingTerm CurrentServingTerm() { return g_term.load(); }

bool PauseWhileServing(ServingTerm term, unsigned milliseconds) {
  std::unique_lock<std::mutex> guard(Lock());
  Changed().wait_for(guard, std::chrono::milliseconds(milliseconds),
                     [&] { return !StillServing(term); });
  return StillServing(term);
}

void LinkThreadStarted() { g_link_threads.fetch_add(1); }

void LinkThreadEnded() {
  {
    const std::lock_guard<std::mutex> guard(Lock());
    g_link_threads.fetch_sub(1);
  }
  Changed().notify_all();
}

int LinkThreadsRunning() { return g_link_threads.load(); }

bool WaitForLinkThreadsToEnd(unsigned timeout_ms) {
  std::unique_lock<std::mutex> guard(Lock());
  return Changed().wait_for(guard, std::chrono::milliseconds(timeout_ms),
                            [] { return g_link_threads.load() <= 0; });
}

}  // namespace dd
