#include "web_server.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <system_error>
#include <vector>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#endif

namespace ddtool {

namespace {

constexpr int kBacklog = 32;
constexpr int kSliceMs = 50;        // how often a waiting thread looks at the stop request
constexpr int kSendTimeoutMs = 5000;  // a reader that takes nothing frees its thread after this
constexpr int kDrainMs = 500;       // reading what the peer still sends after our answer

using Clock = std::chrono::steady_clock;

const char* Reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

WebReply Refusal(int status, const std::string& why) {
  return {status, "text/plain; charset=utf-8", std::to_string(status) + " " + Reason(status) +
                                                   ": " + why + "\n"};
}

// The reason of the last failed socket call, in the system's words where they are clear.
std::string LastSocketError() {
#ifdef _WIN32
  const int code = WSAGetLastError();
  // The system's own texts for these are long sentences; these say the same as on Linux.
  switch (code) {
    case WSAEADDRINUSE:
      return "Address already in use (WSAEADDRINUSE)";
    case WSAEACCES:
      return "Permission denied (WSAEACCES)";
    case WSAEADDRNOTAVAIL:
      return "Cannot assign requested address (WSAEADDRNOTAVAIL)";
    default: {
      std::string text = std::system_category().message(code);
      while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == '.'))
        text.pop_back();
      return text + " (error " + std::to_string(code) + ")";
    }
  }
#else
  return std::generic_category().message(errno);
#endif
}

#ifdef _WIN32
using NativeSocket = SOCKET;
constexpr NativeSocket kBadNative = INVALID_SOCKET;
void CloseNative(NativeSocket s) { closesocket(s); }
#else
using NativeSocket = int;
constexpr NativeSocket kBadNative = -1;
void CloseNative(NativeSocket s) { close(s); }
#endif

// A listener on 127.0.0.1:port, made here rather than by the platform layer so that a failure
// can be told with its reason. A second live listener on the port is refused on both systems.
plat::Socket ListenLoopback(uint16_t port, std::string* error) {
  NativeSocket s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == kBadNative) {
    *error = LastSocketError();
    return plat::kInvalidSocket;
  }
  int one = 1;
#ifdef _WIN32
  setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&one), sizeof one);
#else
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
#endif
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(s, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0 ||
      listen(s, kBacklog) != 0) {
    *error = LastSocketError();
    CloseNative(s);
    return plat::kInvalidSocket;
  }
  return static_cast<plat::Socket>(s);
}

void SetSendTimeout(plat::Socket s, int ms) {
#ifdef _WIN32
  DWORD value = static_cast<DWORD>(ms);
  setsockopt(static_cast<SOCKET>(s), SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&value),
             sizeof value);
#else
  timeval tv{};
  tv.tv_sec = ms / 1000;
  tv.tv_usec = (ms % 1000) * 1000;
  setsockopt(static_cast<int>(s), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
#endif
}

std::string Lower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

std::string TrimBlanks(const std::string& text) {
  size_t b = 0;
  size_t e = text.size();
  while (b < e && (text[b] == ' ' || text[b] == '\t')) ++b;
  while (e > b && (text[e - 1] == ' ' || text[e - 1] == '\t')) --e;
  return text.substr(b, e - b);
}

bool IsToken(const std::string& text) {
  if (text.empty()) return false;
  for (unsigned char c : text)
    if (c <= 0x20 || c >= 0x7F || c == ':' || c == '(' || c == ')' || c == '"' || c == '/' ||
        c == '[' || c == ']' || c == '{' || c == '}' || c == ',' || c == ';' || c == '=' ||
        c == '<' || c == '>' || c == '?' || c == '@' || c == '\\')
      return false;
  return true;
}

// The Host header names this server: a loopback name with our port (or without it on port 80,
// where a browser leaves it out).
bool IsOwnHost(const std::string& host, uint16_t port) {
  const std::string h = Lower(host);
  const std::string p = ":" + std::to_string(port);
  for (const char* name : {"127.0.0.1", "localhost", "[::1]"}) {
    if (h == name + p) return true;
    if (port == 80 && h == name) return true;
  }
  return false;
}

// Where the request head ends: the first empty line (CR LF or a bare LF). npos while it has not
// come yet; `*head` is what comes before the empty line.
size_t HeadEnd(const std::string& buffer, std::string* head) {
  const size_t lf = buffer.find("\n\n");
  const size_t crlf = buffer.find("\n\r\n");
  const size_t at = std::min(lf, crlf);
  if (at == std::string::npos) return at;
  *head = buffer.substr(0, at);
  return at;
}

}  // namespace

WebRequest ParseWebRequest(const std::string& head, uint16_t port) {
  WebRequest r;
  std::vector<std::string> lines;
  size_t start = 0;
  while (start <= head.size()) {
    size_t end = head.find('\n', start);
    if (end == std::string::npos) end = head.size();
    std::string line = head.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
    start = end + 1;
  }
  // The request line: METHOD SP TARGET SP HTTP/1.x, the target a path on this server.
  const std::string& first = lines[0];
  const size_t sp1 = first.find(' ');
  const size_t sp2 = sp1 == std::string::npos ? sp1 : first.find(' ', sp1 + 1);
  if (sp2 == std::string::npos || first.find(' ', sp2 + 1) != std::string::npos) {
    r.error = 400;
    return r;
  }
  r.method = first.substr(0, sp1);
  const std::string target = first.substr(sp1 + 1, sp2 - sp1 - 1);
  const std::string version = first.substr(sp2 + 1);
  if (!IsToken(r.method) || target.empty() || target[0] != '/' ||
      (version != "HTTP/1.1" && version != "HTTP/1.0")) {
    r.error = 400;
    return r;
  }
  for (unsigned char c : target)
    if (c < 0x21 || c >= 0x7F) {
      r.error = 400;
      return r;
    }
  r.path = target.substr(0, target.find_first_of("?#"));

  int hosts = 0;
  std::string host;
  for (size_t i = 1; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    const size_t colon = line.find(':');
    // A header line continued on the next (leading blank) is not accepted: no browser sends it.
    if (colon == std::string::npos || !IsToken(line.substr(0, colon))) {
      r.error = 400;
      return r;
    }
    if (Lower(line.substr(0, colon)) == "host") {
      ++hosts;
      host = TrimBlanks(line.substr(colon + 1));
    }
  }
  if (hosts > 1) {
    r.error = 400;
    return r;
  }
  if (hosts == 0 || !IsOwnHost(host, port)) {
    r.error = 403;
    return r;
  }
  if (r.method != "GET" && r.method != "HEAD") r.error = 405;
  return r;
}

std::string WebResponse(const WebReply& reply, bool head_only) {
  std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + Reason(reply.status) +
                    "\r\nContent-Type: " +
                    (reply.content_type.empty() ? "text/plain; charset=utf-8"
                                                : reply.content_type) +
                    "\r\nContent-Length: " + std::to_string(reply.body.size()) +
                    "\r\nCache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\n";
  if (reply.status == 405) out += "Allow: GET, HEAD\r\n";
  out += "Connection: close\r\n\r\n";
  if (!head_only) out += reply.body;
  return out;
}

WebServer::~WebServer() { Stop(); }

bool WebServer::Start(uint16_t port, WebHandler handler, std::string* error) {
  Stop();
  plat::SocketStartup();
  sockets_started_ = true;
  std::string reason;
  listener_ = ListenLoopback(port, &reason);
  uint32_t address = 0;
  if (listener_ == plat::kInvalidSocket) {
    *error = "cannot listen on 127.0.0.1:" + std::to_string(port) + ": " + reason;
    Stop();
    return false;
  }
  if (!plat::LocalEndpoint(listener_, &address, &port_)) {
    *error = "cannot tell the port of the listener on 127.0.0.1:" + std::to_string(port);
    Stop();
    return false;
  }
  handler_ = std::move(handler);
  stop_ = false;
  accept_thread_ = std::thread([this] { AcceptLoop(); });
  return true;
}

void WebServer::Stop() {
  stop_ = true;
  if (accept_thread_.joinable()) accept_thread_.join();
  // Nothing but Reap closes a connection's socket, so these stay valid until then. Shutting
  // them down ends a send that a stalled reader holds up.
  std::vector<plat::Socket> live;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& c : connections_) live.push_back(c->socket);
  }
  for (plat::Socket s : live) plat::ShutdownSend(s);
  Reap(true);
  if (listener_ != plat::kInvalidSocket) plat::CloseSocket(listener_);
  listener_ = plat::kInvalidSocket;
  if (sockets_started_) plat::SocketCleanup();
  sockets_started_ = false;
}

size_t WebServer::connections() {
  std::lock_guard<std::mutex> lock(mutex_);
  return connections_.size();
}

void WebServer::Reap(bool all) {
  std::list<std::unique_ptr<Connection>> ended;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = connections_.begin(); it != connections_.end();) {
      auto next = std::next(it);
      if (all || (*it)->done) ended.splice(ended.end(), connections_, it);
      it = next;
    }
  }
  for (auto& c : ended) {
    if (c->thread.joinable()) c->thread.join();
    plat::CloseSocket(c->socket);
  }
}

void WebServer::AcceptLoop() {
  while (!stop_) {
    Reap(false);
    if (plat::WaitReadable(listener_, kSliceMs) != 1) continue;
    plat::AcceptError e = plat::AcceptError::kNone;
    plat::Socket s = plat::TcpAccept(listener_, &e);
    if (s == plat::kInvalidSocket) {
      // Out of descriptors and the like: wait a little rather than spin on the listener.
      std::this_thread::sleep_for(std::chrono::milliseconds(kSliceMs));
      continue;
    }
    SetSendTimeout(s, kSendTimeoutMs);
    size_t count = 0;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      count = connections_.size();
    }
    if (count >= static_cast<size_t>(kMaxConnections)) {
      // A short answer fits the socket's buffer, so this never waits on the peer.
      const std::string busy = WebResponse(Refusal(503, "too many connections"), false);
      plat::SendAll(s, busy.data(), busy.size());
      plat::CloseSocket(s);
      continue;
    }
    auto c = std::make_unique<Connection>();
    c->socket = s;
    Connection* raw = c.get();
    try {
      c->thread = std::thread([this, raw] { Serve(raw); });
    } catch (const std::system_error&) {
      plat::CloseSocket(s);
      continue;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    connections_.push_back(std::move(c));
  }
}

void WebServer::Serve(Connection* c) {
  const plat::Socket s = c->socket;
  const auto until = Clock::now() + std::chrono::milliseconds(kRequestTimeoutMs);
  std::string buffer;
  std::string head;
  bool ended = false;  // the peer closed or the socket failed before a whole head came
  while (HeadEnd(buffer, &head) == std::string::npos && buffer.size() <= kMaxRequestBytes) {
    if (stop_ || Clock::now() >= until) break;
    if (plat::WaitReadable(s, kSliceMs) != 1) continue;
    char chunk[2048];
    const int n = plat::Recv(s, chunk, sizeof chunk);
    if (n <= 0) {
      ended = true;
      break;
    }
    buffer.append(chunk, static_cast<size_t>(n));
  }
  const bool complete = HeadEnd(buffer, &head) != std::string::npos;
  if (!complete && (ended || stop_)) {
    c->done = true;
    return;
  }
  WebReply reply;
  bool head_only = false;
  if (!complete && buffer.size() > kMaxRequestBytes) {
    reply = Refusal(400, "request too long");
  } else if (!complete) {
    reply = Refusal(408, "the request did not come in time");
  } else {
    const WebRequest r = ParseWebRequest(head, port_);
    head_only = r.method == "HEAD";
    if (r.error == 403)
      reply = Refusal(403, "this server answers only to 127.0.0.1:" + std::to_string(port_));
    else if (r.error == 405)
      reply = Refusal(405, "GET or HEAD only");
    else if (r.error != 0)
      reply = Refusal(r.error, "malformed request");
    else {
      try {
        reply = handler_(r.method, r.path);
      } catch (const std::exception& e) {
        reply = Refusal(500, e.what());
      }
    }
  }
  const std::string response = WebResponse(reply, head_only);
  plat::SendAll(s, response.data(), response.size());
  plat::ShutdownSend(s);
  // What the peer still sends (a body we ignore) is read before the socket is closed, or the
  // close would reset the connection and the peer could lose the answer.
  const auto drain_until = Clock::now() + std::chrono::milliseconds(kDrainMs);
  while (!stop_ && Clock::now() < drain_until) {
    if (plat::WaitReadable(s, kSliceMs) != 1) continue;
    char chunk[2048];
    if (plat::Recv(s, chunk, sizeof chunk) <= 0) break;
  }
  c->done = true;
}

}  // namespace ddtool
