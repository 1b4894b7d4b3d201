// The driver's threads end alone when their body fails (an allocation failure, say): the
// platform's thread start catches everything and reports the thread's failure note, and this
// module writes it as the one log line that tells which request, frame or connection was lost.
#pragma once

#include "platform/platform.h"

namespace dd {

// Writes `line` (a whole log line in the house style, naming the thread's function) to the PDJ
// log, or a general line when `line` is null. Never throws.
void LogThreadFailure(const char* line) noexcept;

// Makes LogThreadFailure the platform's thread failure reporter. The library entry calls it at
// load, before any thread starts; tests call it themselves.
void InstallThreadFailureReporter();

}  // namespace dd
