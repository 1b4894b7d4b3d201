// The accept loop of both listeners (the request server on port 2011 and the network controller
// listener on port 9002): every accepted connection is served by a thread of its own, which
// owns it until it is done. The threads of a listener take turns at its socket: the one that
// accepts a connection serves it, and first passes the wait on to a thread that is done with its
// own connection (parked), or to a new one. A steady stream of calls thus starts no threads and
// hands no connection from one thread to another.
#pragma once

#include "platform/platform.h"

namespace dd {

// Connections the system holds for a listener before accept. Every call is a connection of its
// own and an application may fire hundreds at once: with a queue of only 5, the system drops the
// rest and retries them seconds later, past the caller's 6-second wait, so replies were lost.
constexpr int kListenBacklog = 256;

// Pause after a transient accept failure (out of descriptors, an aborted connection), so a
// burst does not spin the thread. A run of such failures is logged twice, when it starts and
// when accepting works again, not at every retry.
constexpr unsigned kAcceptRetryPauseMs = 100;

// Threads of one listener that wait, done with their connection, for their turn at the
// listener. Enough for a handful of callers at once; the threads of a larger burst end when
// they are done.
constexpr int kMaxParkedThreads = 16;
// How long a parked or waiting thread lives without a connection before it ends, so that an
// idle driver holds no threads (and no stacks) for its listeners beyond the loop's own.
constexpr unsigned kParkedThreadLifeMs = 2000;

// Start record of a connection: heap-allocated by the loop, taken over (and freed) by the
// thread body, which also closes the connection.
struct ConnectionStart {
  plat::Socket Connection;
};

// For a thread body: frees the start record `start` (a ConnectionStart) and returns its
// connection, which the body then owns; kInvalidSocket for a null record.
plat::Socket TakeConnection(void* start);

// The loop's log lines; a null text is not written.
struct AcceptLoopTexts {
  const char* Transient;     // the first of a run of transient accept failures
  const char* Broken;        // the listening socket itself failed: the loop ends
  const char* ThreadFailed;  // the connection's thread could not start: it is closed
  // Accepting works again after a run of transient failures; the loop adds how many failed,
  // as "[n]".
  const char* Recovered;
};

// How a connection is taken from the listener: plat::TcpAccept, or a stand-in in tests.
using AcceptFunction = plat::Socket (*)(plat::Socket listener, plat::AcceptError* error);

// Accepts on `listener` until the listening socket breaks, then closes it and returns. Every
// connection is handed to `body` on a thread that serves nothing else meanwhile; the calling
// thread takes its turns too.
void RunAcceptLoop(plat::Socket listener, plat::ThreadBody body, const AcceptLoopTexts& texts,
                   AcceptFunction accept = plat::TcpAccept);

}  // namespace dd
