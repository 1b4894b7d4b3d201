// The driver's threads end alone when their body fails (an allocation failure, say): the
// platform's thread start catches everything and reports the thread's failure note, and this
// module writes it as the one log line that tells which request, frame or connection was lost.
#pragma once

#include "platform/platform.h"

namespace dd {

// Writes `line` (a whole log line in the house style, naming the thread's function) to the PDJ
// log, or a general line when `line` is null. Never throws. This is also the platform's
// failure reporter, set when the library is loaded.
void LogThreadFailure(const char* line) noexcept;

}  // namespace dd
