// The request server: claims TCP port 2011 on the loopback address, starts the controller
// links, then gives every request connection a handler thread of its own.
#pragma once

#include "platform/platform.h"

// Creates a listening TCP socket for `port` (2011: 127.0.0.1 only; 9002: every interface).
// 0 with the socket in `*out`, -1 on failure.
int CreateListenSocket(uint16_t port, plat::Socket* out);

// The request-server thread's body.
int ServiceDevice(void* unused);

// Started from the library entry: creates the ServiceDevice thread.
void StartRequestServer();

// A call made right after load waits (at most `timeout_ms`) until this process's own request
// server has tried to claim port 2011. Returns at once when no server was started here.
void WaitForRequestServerAttempt(unsigned timeout_ms);
