// The request server: claims TCP port 2011 on the loopback address, starts the controller
// links, then gives every request connection a handler thread of its own. Where another process
// holds the port, it tries again every kClaimRetryMs and, once it holds it, starts exactly as a
// first process does: the controller links, the start line, then the requests. A listener that
// breaks is logged with the system's reason; the links of that serving term end and let their
// ports go, and the server claims port 2011 again.
#pragma once

#include "core/serving_term.h"  // kClaimRetryMs

namespace dd {

// The request-server thread's body. Never returns.
int RunRequestServer(void* unused);

// Started from the library entry: creates the RunRequestServer thread.
void StartRequestServer();

// At a process end under Wine, once the process's other threads are gone: closes the listening
// socket of port 2011 (when this process holds it), so that the port is free for the next
// process at once (see library_entry.cpp for why only there). Takes no lock and waits for
// nothing.
void ReleaseRequestPort();

// A call made right after load waits (at most `timeout_ms`) until this process's own request
// server has tried to claim port 2011. Returns at once when no server was started here.
void WaitForRequestServerAttempt(unsigned timeout_ms);

}  // namespace dd
