#include "core/request_server.h"

// Stand-in so that the library links: the library entry calls these at load. The request
// server proper replaces this file.
void StartRequestServer() {}

void WaitForRequestServerAttempt(unsigned timeout_ms) { (void)timeout_ms; }
