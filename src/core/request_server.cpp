#include "core/request_server.h"

// Stand-in so that the library links: the library entry calls these at load. The request
// server proper replaces this file.
void StartRequestServer() {}

void WaitForRequestServerAttempt(unsigned timeout_ms) { (void)timeout_ms; }

int CreateListenSocket(uint16_t port, plat::Socket* out) {
  // The request port serves only callers on this machine, which all connect to the loopback
  // address; the controller port (9002) serves controllers elsewhere on the network.
  // Requests come from this machine only; controllers connect from the network.
  constexpr uint16_t kRequestPort = 2011;
  constexpr int kBacklog = 64;
  const char* address = port == kRequestPort ? "127.0.0.1" : nullptr;
  const plat::Socket s = plat::TcpListen(address, port, kBacklog);
  if (s == plat::kInvalidSocket) return -1;
  *out = s;
  return 0;
}

int ServiceDevice(void* unused) {
  (void)unused;
  return 0;
}
