// The tool's loopback HTTP server: what it accepts and refuses, the bytes it answers with, and
// that a connection which sends nothing holds up no one else.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "web_server.h"

namespace ddtool {
namespace {

// The sockets library for the test's own clients.
class Sockets {
 public:
  Sockets() { plat::SocketStartup(); }
  ~Sockets() { plat::SocketCleanup(); }
};

// A client connection to the server under test.
class Client {
 public:
  explicit Client(uint16_t port) : s_(plat::TcpConnect("127.0.0.1", port)) {}
  ~Client() {
    if (s_ != plat::kInvalidSocket) plat::CloseSocket(s_);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  bool connected() const { return s_ != plat::kInvalidSocket; }
  void Send(const std::string& bytes) { plat::SendAll(s_, bytes.data(), bytes.size()); }
  // Everything until the server closes (or a bound that only a hang reaches).
  std::string ReadToEnd() {
    std::string got;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < until) {
      if (plat::WaitReadable(s_, 50) != 1) continue;
      char buf[4096];
      const int n = plat::Recv(s_, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    return got;
  }
  // True when something (data or the end) can be read right now.
  bool Readable() { return plat::WaitReadable(s_, 0) == 1; }

 private:
  plat::Socket s_;
};

std::string Host(uint16_t port) { return "Host: 127.0.0.1:" + std::to_string(port) + "\r\n"; }

std::string Exchange(uint16_t port, const std::string& request) {
  Client c(port);
  if (!c.connected()) return "";
  c.Send(request);
  return c.ReadToEnd();
}

std::string StatusLine(const std::string& response) { return response.substr(0, response.find('\r')); }

// A server whose handler answers the path it was asked for.
class EchoServer : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(server_.Start(
        0,
        [this](const std::string& method, const std::string& path) {
          ++calls_;
          if (path == "/throw") throw std::runtime_error("handler failed");
          return WebReply{200, "text/plain", method + " " + path};
        },
        &error))
        << error;
    port_ = server_.port();
  }
  Sockets sockets_;
  WebServer server_;
  uint16_t port_ = 0;
  std::atomic<int> calls_{0};
};

TEST(WebRequestParse, AcceptsOnlyWellFormedRequestsForThisServer) {
  struct Case {
    const char* head;
    int error;
    const char* method;
    const char* path;
  };
  const Case cases[] = {
      {"GET / HTTP/1.1\r\nHost: 127.0.0.1:8080", 0, "GET", "/"},
      {"GET /screens.json?t=5 HTTP/1.1\nHost: 127.0.0.1:8080", 0, "GET", "/screens.json"},
      {"HEAD /a#frag HTTP/1.0\r\nHost: localhost:8080\r\nAccept: */*", 0, "HEAD", "/a"},
      {"GET / HTTP/1.1\r\nhost:   LOCALHOST:8080  ", 0, "GET", "/"},
      {"GET / HTTP/1.1\r\nHost: [::1]:8080", 0, "GET", "/"},
      // Another name, another port, no port, no Host at all: a page elsewhere, refused.
      {"GET / HTTP/1.1\r\nHost: evil.example:8080", 403, "GET", "/"},
      {"GET / HTTP/1.1\r\nHost: 127.0.0.1:8081", 403, "GET", "/"},
      {"GET / HTTP/1.1\r\nHost: 127.0.0.1", 403, "GET", "/"},
      {"GET / HTTP/1.1\r\nHost: 127.0.0.1:8080.evil.example", 403, "GET", "/"},
      {"GET / HTTP/1.1\r\nAccept: */*", 403, "GET", "/"},
      {"POST / HTTP/1.1\r\nHost: 127.0.0.1:8080", 405, "POST", "/"},
      // Malformed: request line, version, target, header lines, two Hosts.
      {"GET /\r\nHost: 127.0.0.1:8080", 400, "", ""},
      {"GET  / HTTP/1.1\r\nHost: 127.0.0.1:8080", 400, "", ""},
      {"GET / HTTP/2.0\r\nHost: 127.0.0.1:8080", 400, "", ""},
      {"GET http://127.0.0.1:8080/ HTTP/1.1\r\nHost: 127.0.0.1:8080", 400, "", ""},
      {"GET /a\x01 HTTP/1.1\r\nHost: 127.0.0.1:8080", 400, "", ""},
      {"G(T / HTTP/1.1\r\nHost: 127.0.0.1:8080", 400, "", ""},
      {"GET / HTTP/1.1\r\nHost 127.0.0.1:8080", 400, "", ""},
      {"GET / HTTP/1.1\r\n folded: x\r\nHost: 127.0.0.1:8080", 400, "", ""},
      {"GET / HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nHost: evil.example", 400, "", ""},
      {"", 400, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.head);
    const WebRequest r = ParseWebRequest(c.head, 8080);
    EXPECT_EQ(r.error, c.error);
    if (c.error == 0 || c.error == 403 || c.error == 405) {
      EXPECT_EQ(r.method, c.method);
      EXPECT_EQ(r.path, c.path);
    }
  }
  // On port 80 a browser leaves the port out of Host.
  EXPECT_EQ(ParseWebRequest("GET / HTTP/1.1\r\nHost: localhost", 80).error, 0);
}

TEST(WebResponseBytes, StatusHeadersAndBody) {
  EXPECT_EQ(WebResponse({200, "text/plain", "hi"}, false),
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n"
            "Cache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\n"
            "Connection: close\r\n\r\nhi");
  // HEAD: the same headers, the length of the body that is not sent.
  EXPECT_EQ(WebResponse({404, "", "gone"}, true),
            "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "Content-Length: 4\r\nCache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\n"
            "Connection: close\r\n\r\n");
  EXPECT_EQ(WebResponse({405, "text/plain", ""}, false),
            "HTTP/1.1 405 Method Not Allowed\r\nContent-Type: text/plain\r\nContent-Length: 0\r\n"
            "Cache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\nAllow: GET, HEAD\r\n"
            "Connection: close\r\n\r\n");
}

TEST_F(EchoServer, AnswersWhatTheHandlerSaysAndRefusesTheRest) {
  EXPECT_EQ(Exchange(port_, "GET /x?y HTTP/1.1\r\n" + Host(port_) + "\r\n"),
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 6\r\n"
            "Cache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\n"
            "Connection: close\r\n\r\nGET /x");
  EXPECT_EQ(Exchange(port_, "HEAD /x HTTP/1.1\r\n" + Host(port_) + "\r\n").find("HEAD /x"),
            std::string::npos)
      << "no body for HEAD";
  const int before = calls_;
  struct Case {
    std::string request;
    const char* status;
  };
  const Case refused[] = {
      {"GET / HTTP/1.1\r\nHost: rebound.example:" + std::to_string(port_) + "\r\n\r\n",
       "HTTP/1.1 403 Forbidden"},
      {"DELETE / HTTP/1.1\r\n" + Host(port_) + "\r\n", "HTTP/1.1 405 Method Not Allowed"},
      {"NONSENSE\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"GET /" + std::string(WebServer::kMaxRequestBytes, 'a'), "HTTP/1.1 400 Bad Request"},
  };
  for (const Case& c : refused) EXPECT_EQ(StatusLine(Exchange(port_, c.request)), c.status);
  EXPECT_EQ(calls_, before) << "a refused request never reaches the handler";
  EXPECT_EQ(StatusLine(Exchange(port_, "GET /throw HTTP/1.1\r\n" + Host(port_) + "\r\n")),
            "HTTP/1.1 500 Internal Server Error");
}

// The answer comes as soon as the empty line does, also when it is a bare LF: were the end of
// the head missed, the server would wait out the request time and answer 408 instead.
TEST_F(EchoServer, BareLineFeedsEndTheRequest) {
  Client c(port_);
  c.Send("GET /lf HTTP/1.1\nHost: localhost:" + std::to_string(port_) + "\n\n");
  const std::string response = c.ReadToEnd();
  EXPECT_EQ(StatusLine(response), "HTTP/1.1 200 OK");
  EXPECT_NE(response.find("GET /lf"), std::string::npos) << response;
}

// Idle connections (a browser's spare ones, or a stalled peer) never hold up another's answer:
// it comes while they are all still open, none of them answered or closed yet.
TEST_F(EchoServer, IdleConnectionsDelayNoOne) {
  std::vector<std::unique_ptr<Client>> idle;
  for (int i = 0; i < 10; ++i) {
    idle.push_back(std::make_unique<Client>(port_));
    if (i % 2) idle.back()->Send("GET /half HTTP/1.1\r\n");  // a head that never ends
  }
  for (int round = 0; round < 3; ++round)
    EXPECT_EQ(StatusLine(Exchange(port_, "GET / HTTP/1.1\r\n" + Host(port_) + "\r\n")),
              "HTTP/1.1 200 OK");
  for (auto& c : idle) EXPECT_FALSE(c->Readable()) << "an idle connection was served first";
}

// Waits (bounded) until the server holds `n` connections.
bool HoldsConnections(WebServer& server, size_t n) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(4);
  while (server.connections() != n) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// The number of connection threads is bounded: with exactly kMaxConnections held, the next one
// is told so at once; one freed lets the next in; Stop ends the idle ones it holds. All within
// the request time, before any held one runs out of it.
TEST_F(EchoServer, ConnectionsAreBoundedAndStopEndsThem) {
  const auto started = std::chrono::steady_clock::now();
  std::vector<std::unique_ptr<Client>> idle;
  for (int i = 0; i < WebServer::kMaxConnections; ++i) {
    idle.push_back(std::make_unique<Client>(port_));
    idle.back()->Send("G");  // accepted and held by its thread
  }
  ASSERT_TRUE(HoldsConnections(server_, WebServer::kMaxConnections)) << server_.connections();
  EXPECT_EQ(StatusLine(Exchange(port_, "GET / HTTP/1.1\r\n" + Host(port_) + "\r\n")),
            "HTTP/1.1 503 Service Unavailable")
      << "one past the bound";
  // One held connection ends: there is room for one again.
  idle.back().reset();
  idle.pop_back();
  ASSERT_TRUE(HoldsConnections(server_, WebServer::kMaxConnections - 1)) << server_.connections();
  EXPECT_EQ(StatusLine(Exchange(port_, "GET / HTTP/1.1\r\n" + Host(port_) + "\r\n")),
            "HTTP/1.1 200 OK");
  EXPECT_LT(std::chrono::steady_clock::now() - started,
            std::chrono::milliseconds(WebServer::kRequestTimeoutMs))
      << "too slow to tell: the held connections may have run out of time";
  // Stop does not wait for the idle connections to run out of time.
  const auto stopping = std::chrono::steady_clock::now();
  server_.Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - stopping,
            std::chrono::milliseconds(WebServer::kRequestTimeoutMs));
  for (auto& c : idle) EXPECT_EQ(c->ReadToEnd(), "") << "ended without an answer";
  EXPECT_EQ(Exchange(port_, "GET / HTTP/1.1\r\n" + Host(port_) + "\r\n"), "");
}

// A head that never ends holds its thread only for the request time: half a head gets 408 then
// (else a few such peers would lock the page out for good).
TEST_F(EchoServer, AHeadThatNeverEndsGets408InTime) {
  Client c(port_);
  const auto sent = std::chrono::steady_clock::now();
  c.Send("GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\n");
  const std::string response = c.ReadToEnd();
  const auto took = std::chrono::steady_clock::now() - sent;
  EXPECT_EQ(StatusLine(response), "HTTP/1.1 408 Request Timeout") << response;
  EXPECT_GE(took, std::chrono::milliseconds(WebServer::kRequestTimeoutMs - 200));
  EXPECT_LT(took, std::chrono::milliseconds(WebServer::kRequestTimeoutMs + 3000));
  EXPECT_EQ(calls_, 0);
}

TEST(WebServerStart, APortInUseIsReportedWithTheSystemsReason) {
  Sockets sockets;
  WebServer first;
  WebServer second;
  std::string error;
  const auto handler = [](const std::string&, const std::string&) { return WebReply{}; };
  ASSERT_TRUE(first.Start(0, handler, &error)) << error;
  EXPECT_FALSE(second.Start(first.port(), handler, &error));
  EXPECT_EQ(error, "cannot listen on 127.0.0.1:" + std::to_string(first.port()) +
                       ": Address already in use" +
#ifdef _WIN32
                       " (WSAEADDRINUSE)"
#else
                       ""
#endif
  );
  // The one that holds the port still serves.
  EXPECT_EQ(StatusLine(Exchange(first.port(), "GET / HTTP/1.1\r\n" + Host(first.port()) + "\r\n")),
            "HTTP/1.1 200 OK");
}

}  // namespace
}  // namespace ddtool
