// The request server: claims TCP port 2011 on the loopback address, starts the controller
// links, then gives every request connection a handler thread of its own.
#pragma once

namespace dd {

// Thread results of RunRequestServer (nobody reads them; they say why the thread ended).
enum RequestServerEnd : int {
  kServerPortTaken = -1,       // another process serves port 2011, or it cannot be bound
  kServerListenerBroken = -2,  // the listening socket failed
};

// The request-server thread's body.
int RunRequestServer(void* unused);

// Started from the library entry: creates the RunRequestServer thread.
void StartRequestServer();

// A call made right after load waits (at most `timeout_ms`) until this process's own request
// server has tried to claim port 2011. Returns at once when no server was started here.
void WaitForRequestServerAttempt(unsigned timeout_ms);

}  // namespace dd
