// The tool's small HTTP server on loopback, for the live pages of `sim --web` and `watch --web`.
// Each connection is served on a thread of its own (a bounded number of them), so a browser's
// idle spare connection never holds up anyone's answer. Only requests that name this machine's
// loopback in their Host header are answered: a page of another site that reached the port
// through a rebound name gets 403 and learns nothing.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/platform.h"

namespace ddtool {

struct WebReply {
  int status = 200;
  std::string content_type;
  std::string body;
};

// Answers one request; `path` is the request target without its query ("/screens.json").
// Called on the connection's own thread, so it must be thread-safe. For HEAD the server sends
// the reply's headers only.
using WebHandler = std::function<WebReply(const std::string& method, const std::string& path)>;

// What a request's head says, or why it is refused.
struct WebRequest {
  int error = 0;  // 0, or the status that refuses the request (400, 403, 405)
  std::string method;
  std::string path;
};

// Parses a request head (request line and header lines, LF or CR LF line ends, without the
// empty line that ends it) for a server on 127.0.0.1:`port`.
WebRequest ParseWebRequest(const std::string& head, uint16_t port);

// The whole response for `reply` (status line, headers, and the body unless `head_only`).
std::string WebResponse(const WebReply& reply, bool head_only);

class WebServer {
 public:
  // Connections served at once; one more is answered 503 and closed.
  static constexpr int kMaxConnections = 24;
  // How long a connection may take to send its request before it is closed.
  static constexpr int kRequestTimeoutMs = 5000;
  // The longest request head that is read; a longer one gets 400.
  static constexpr size_t kMaxRequestBytes = 8192;

  WebServer() = default;
  ~WebServer();  // stops
  WebServer(const WebServer&) = delete;
  WebServer& operator=(const WebServer&) = delete;

  // Listens on 127.0.0.1:port (0: the system chooses) and serves each connection on a thread
  // of its own. False with the system's reason in *error when the port cannot be had.
  bool Start(uint16_t port, WebHandler handler, std::string* error);
  uint16_t port() const { return port_; }
  // The connections held now, as the bound counts them: accepted and not yet reaped.
  size_t connections();
  // Ends every connection and thread it started. The server may be started again after.
  void Stop();

 private:
  struct Connection {
    plat::Socket socket = plat::kInvalidSocket;
    std::thread thread;
    std::atomic<bool> done{false};
  };

  void AcceptLoop();
  void Serve(Connection* c);
  // Joins and closes the connections whose threads have ended (all of them with `all`).
  void Reap(bool all);

  WebHandler handler_;
  plat::Socket listener_ = plat::kInvalidSocket;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread accept_thread_;
  bool sockets_started_ = false;

  std::mutex mutex_;  // guards connections_
  std::list<std::unique_ptr<Connection>> connections_;
};

}  // namespace ddtool
