// A stand-in for the request server, for tests of the client side of the local request protocol:
// on the fixed 127.0.0.1:2011 that the exported functions call (a test that cannot claim it
// skips), or on a port the system picks, which port() then tells.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"

namespace testing_support {

class FakeRequestServer {
 public:
  // What the server does with one accepted connection; the server closes it afterwards.
  using Respond = std::function<void(FakeRequestServer& server, plat::Socket connection)>;

  FakeRequestServer() = default;
  ~FakeRequestServer();
  FakeRequestServer(const FakeRequestServer&) = delete;
  FakeRequestServer& operator=(const FakeRequestServer&) = delete;

  // Claims 127.0.0.1:`port` (starting the socket library once for the process); port 0 lets
  // the system choose a free one. False when another listener holds the port.
  bool Listen(uint16_t port = 2011);
  // The port listened on; 0 before Listen.
  uint16_t port() const { return port_; }
  // Serves up to `connections` connections on a thread of its own; each waits at most
  // `accept_wait_ms` for its client.
  void Serve(Respond respond, int connections = 1, int accept_wait_ms = 10000);
  // Waits for the serving thread and closes the listener.
  void Stop();

  // Reads one length-prefixed request from `connection` and keeps it; empty when none arrived.
  std::string ReadRequest(plat::Socket connection);
  std::vector<std::string> Requests();

  // Reads the request, then sends `bytes` (in one piece).
  static Respond Reply(std::string bytes);

 private:
  plat::Socket listener_ = plat::kInvalidSocket;
  uint16_t port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> requests_;
};

// Starts the socket library for the whole test process (never released), so that calls that
// release one start of it cannot shut it down under other sockets.
void KeepSocketsStarted();

}  // namespace testing_support
