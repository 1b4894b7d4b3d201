#include "core/thread_guard.h"

#include "core/log.h"

namespace dd {

namespace {

constexpr char kUnnamedThreadFailure[] = "[StartThread]线程异常结束";

}  // namespace

// Installed by the library entry before any driver thread starts (not by a static initialiser:
// the loader may run those after the entry, which already starts threads).
void InstallThreadFailureReporter() { plat::SetThreadFailureReporter(LogThreadFailure); }

void LogThreadFailure(const char* line) noexcept {
  try {
    LogF(kLogPdj, "%s", line != nullptr ? line : kUnnamedThreadFailure);
  } catch (...) {
    // Out of memory even for the line: the failure goes unlogged, the host lives on.
  }
}

}  // namespace dd
