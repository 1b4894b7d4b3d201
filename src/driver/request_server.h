// The request server: claims TCP port 2011 on the loopback address, starts the controller
// links, then gives every request connection a handler thread of its own. Where another process
// holds the port, it tries again every kClaimRetryMs and, once it holds it, starts exactly as a
// first process does: the controller links, the start line, then the requests.
#pragma once

namespace dd {

// The pause between two tries to claim port 2011 while another process holds it: how long
// callers and controllers may go unserved after the serving process has ended.
constexpr unsigned kClaimRetryMs = 3000;

// Thread results of RunRequestServer (nobody reads them; they say why the thread ended).
enum RequestServerEnd : int {
  kServerListenerBroken = -2,  // the listening socket failed
};

// The request-server thread's body.
int RunRequestServer(void* unused);

// Started from the library entry: creates the RunRequestServer thread.
void StartRequestServer();

// At the process end, once the process's other threads are gone: closes the listening socket of
// port 2011 (when this process holds it), so that the port is free for the next process at once.
// Takes no lock and waits for nothing.
void ReleaseRequestPort();

// A call made right after load waits (at most `timeout_ms`) until this process's own request
// server has tried to claim port 2011. Returns at once when no server was started here.
void WaitForRequestServerAttempt(unsigned timeout_ms);

}  // namespace dd
