// Whether the process is past the point where its other threads were ended.
#include <atomic>

#include "platform/platform.h"

namespace plat {

namespace {
constinit std::atomic<bool> g_process_ending{false};
}  // namespace

void MarkProcessEnding() { g_process_ending.store(true); }

bool ProcessEnding() { return g_process_ending.load(); }

}  // namespace plat
