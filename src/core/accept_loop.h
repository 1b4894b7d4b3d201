// The accept loop of both listeners (the request server on port 2011 and the network controller
// listener on port 9002): every accepted connection is served by a thread of its own, which
// serves nothing else meanwhile. The idle threads of a listener all wait in accept on its socket,
// so the system hands each connection straight to the thread that will serve it; the loop's own
// thread keeps that pool topped up and ends threads that sit idle, without ever standing between
// a connection and its thread.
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

// Threads of one listener that wait in accept, done with their connection, for the next one.
// Enough for a handful of callers at once; the threads of a larger burst end when they are done.
constexpr int kMaxParkedThreads = 16;
// How long the idle threads of a listener live without a connection before they end, so that
// an idle driver holds no threads (and no stacks) for its listeners beyond the loop's own.
constexpr unsigned kParkedThreadLifeMs = 2000;

// Serves one accepted connection. The loop owns the socket: it closes it once the body has
// returned (or thrown), so a body never closes it itself. The result says how the connection
// ended; nobody acts on it.
using ConnectionBody = int (*)(plat::Socket connection);

// The loop's log lines; a null text is not written.
struct AcceptLoopTexts {
  const char* Transient;     // the first of a run of transient accept failures
  const char* Broken;        // the listening socket itself failed: the loop ends
  const char* ThreadFailed;  // a thread to wait at the listener could not start
  // Accepting works again after a run of transient failures; the loop adds how many failed,
  // as "[n]".
  const char* Recovered;
};

// How a connection is taken from the listener: plat::TcpAccept, or a stand-in in tests.
using AcceptFunction = plat::Socket (*)(plat::Socket listener, plat::AcceptError* error);

// Accepts on `listener` until the listening socket breaks, then closes it and returns. Every
// connection is handed to `body` on a thread that serves nothing else meanwhile; the calling
// thread starts and ends those threads and serves no connection itself.
void RunAcceptLoop(plat::Socket listener, ConnectionBody body, const AcceptLoopTexts& texts,
                   AcceptFunction accept = plat::TcpAccept);

}  // namespace dd
