#include "core/thread_guard.h"

#include "core/log.h"

namespace dd {

namespace {

constexpr char kUnnamedThreadFailure[] = "[StartThread]线程异常结束";

void ReportThreadFailure(const char* note) { LogThreadFailure(note); }

// Set at load, before any driver thread starts.
[[maybe_unused]] const bool reporter_set = [] {
  plat::SetThreadFailureReporter(ReportThreadFailure);
  return true;
}();

}  // namespace

void LogThreadFailure(const char* line) noexcept {
  try {
    LogF(kLogPdj, "%s", line != nullptr ? line : kUnnamedThreadFailure);
  } catch (...) {
    // Out of memory even for the line: the failure goes unlogged, the host lives on.
  }
}

}  // namespace dd
