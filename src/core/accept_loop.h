// The accept loop of both listeners (the request server on port 2011 and the network controller
// listener on port 9002): every accepted connection is served by a thread of its own, which
// serves nothing else meanwhile. One thread of a listener at a time waits in accept; the thread
// that takes a connection serves it itself and hands the listener to an idle thread, which waits
// for that in user mode (a condition variable), not in a socket call. The loop's own thread keeps
// that pool topped up and ends threads that sit idle, without ever standing between a connection
// and its thread, and nothing it does can hold the pool up.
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

// Idle threads of one listener, done with their connection and waiting for the next one: the
// one at the listener and those waiting for it, together. Enough for a handful of callers at
// once; the threads of a larger burst end when they are done.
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

// How long the loop's own thread waits for the connection it makes to its listener to end the
// thread waiting in accept there (a thread blocked in accept cannot be given a time limit on
// Windows). Made at once on loopback unless the listener's queue is full, and then the thread
// in accept is about to take a connection anyway.
constexpr int kWakeConnectMs = 200;

// Called by the loop's own thread before each connection it makes to its listener: nothing in
// the driver, a delay in tests (a slow system).
using BeforeWakeHook = void (*)();

// Accepts on `listener` until the listening socket breaks, then closes it and returns. Every
// connection is served by `body` on a thread that serves nothing else meanwhile; the calling
// thread starts and ends those threads and serves no connection itself.
void RunAcceptLoop(plat::Socket listener, ConnectionBody body, const AcceptLoopTexts& texts,
                   AcceptFunction accept = plat::TcpAccept, BeforeWakeHook before_wake = nullptr);

}  // namespace dd
