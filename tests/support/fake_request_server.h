// A stand-in for the request server on 127.0.0.1:2011, for tests of the client side of the
// local request protocol. The port is fixed, so a test that cannot claim it skips.
#pragma once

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

  // Claims 127.0.0.1:2011 (starting the socket library once for the process). False when
  // another listener holds the port.
  bool Listen();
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
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> requests_;
};

// Starts the socket library for the whole test process (never released), so that calls that
// release one start of it cannot shut it down under other sockets.
void KeepSocketsStarted();

}  // namespace testing_support
