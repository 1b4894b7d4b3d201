// The part of starting a thread that is the same on both systems.
#include <atomic>

#include "platform/thread_start.h"

namespace plat {

namespace {
std::atomic<ThreadFailureReporter> failure_reporter{nullptr};
}  // namespace

void SetThreadFailureReporter(ThreadFailureReporter report) { failure_reporter.store(report); }

void RunGuarded(const ThreadStart& start) {
  try {
    start.body(start.argument);
  } catch (...) {
    const ThreadFailureReporter report = failure_reporter.load();
    if (report == nullptr) return;
    try {
      report(start.failure_note);
    } catch (...) {
    }
  }
}

}  // namespace plat
