// What both systems' thread start shares: the start record handed to a new thread, and the
// guard that runs its body so that nothing it throws ends the host application.
#pragma once

#include "platform/platform.h"

namespace plat {

struct ThreadStart {
  ThreadBody body;
  void* argument;
  const char* failure_note;
};

// Runs the body; when it throws, the thread ends alone and the failure reporter (if one is
// set) is told with the start's note. A reporter that throws in turn is ignored.
void RunGuarded(const ThreadStart& start);

}  // namespace plat
