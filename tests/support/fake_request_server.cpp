/*
 * Listens on a local port and runs a scripted reply for one client at a time on a background
 * thread. Listen must succeed before Serve. Requests read on that thread go into a list that the
 * test copies out under the same mutex.
 */
#include "fake_request_server.h"

#include "bound_port.h"
#include "core/request_protocol.h"

using namespace dd;  // the driver's own names, as its code uses them

namespace testing_support {

void KeepSocketsStarted() {
  static const int started = plat::SocketStartup();
  (void)started;
}

FakeRequestServer::~FakeRequestServer() { Stop(); }

bool FakeRequestServer::Listen(uint16_t port) {
  KeepSocketsStarted();
  listener_ = plat::TcpListen(kRequestHost, port, 5);
  port_ = BoundPort(listener_);
  return listener_ != plat::kInvalidSocket && port_ != 0;
}

void FakeRequestServer::Serve(Respond respond, int connections, int accept_wait_ms) {
  // Assigning to a thread that is still joinable terminates the process, so a second Serve needs
  // Stop and a new Listen first.
  thread_ = std::thread([this, respond, connections, accept_wait_ms] {
    for (int i = 0; i < connections; ++i) {
      if (plat::WaitReadable(listener_, accept_wait_ms) != 1) return;
      plat::AcceptError error;
      const plat::Socket c = plat::TcpAccept(listener_, &error);
      if (c == plat::kInvalidSocket) return;
      respond(*this, c);
      plat::CloseSocket(c);
    }
  });
}

void FakeRequestServer::Stop() {
  // Joined before the close because the thread still uses the listener; a missing client can delay
  // this by accept_wait_ms.
  if (thread_.joinable()) thread_.join();
  if (listener_ != plat::kInvalidSocket) plat::CloseSocket(listener_);
  listener_ = plat::kInvalidSocket;
}

std::string FakeRequestServer::ReadRequest(plat::Socket connection) {
  char record[kRecordBytes] = {};
  const int n = RecvFrame(connection, record);
  // A failed read is recorded too, as an empty string.
  std::string request = n > 0 ? std::string(record, static_cast<size_t>(n)) : std::string();
  std::lock_guard<std::mutex> guard(mutex_);
  requests_.push_back(request);
  return request;
}

std::vector<std::string> FakeRequestServer::Requests() {
  std::lock_guard<std::mutex> guard(mutex_);
  return requests_;
}

FakeRequestServer::Respond FakeRequestServer::Reply(std::string bytes) {
  return [bytes](FakeRequestServer& server, plat::Socket c) {
    server.ReadRequest(c);
    plat::SendAll(c, bytes.data(), bytes.size());
  };
}

}  // namespace testing_support
