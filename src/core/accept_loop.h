// The accept loop of both listeners (the request server on port 2011 and the network controller
// listener on port 9002): every accepted connection gets a thread of its own, which owns it.
#pragma once

#include "platform/platform.h"

namespace dd {

// Connections the system holds for a listener before accept. Every call is a connection of its
// own and an application may fire hundreds at once: with a queue of only 5, the system drops the
// rest and retries them seconds later, past the caller's 6-second wait, so replies were lost.
constexpr int kListenBacklog = 256;

// Pause after a transient accept failure (out of descriptors, an aborted connection), so a
// burst does not spin the thread.
constexpr unsigned kAcceptRetryPauseMs = 100;

// Start record of a connection thread: heap-allocated by the loop, taken over (and freed) by
// the thread, which also closes the connection.
struct ConnectionStart {
  plat::Socket Connection;
};

// The loop's log lines; a null text is not written.
struct AcceptLoopTexts {
  const char* Transient;     // a transient accept failure, before the pause
  const char* Broken;        // the listening socket itself failed: the loop ends
  const char* ThreadFailed;  // the connection's thread could not start: it is closed
};

// Accepts on `listener` until the listening socket breaks, then closes it and returns.
void RunAcceptLoop(plat::Socket listener, plat::ThreadBody body, const AcceptLoopTexts& texts);

}  // namespace dd
