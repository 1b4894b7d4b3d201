/*
 * Serves the simulated screens over HTTP from one background thread. Start opens the listener and
 * launches Serve, which accepts a connection, lets Answer read the request and send the page or
 * the JSON, and closes it before taking the next. Update and SetTwpSize share the screens, sizes
 * and version with that thread under mutex_, while the atomic stop_ tells it to end. The page's
 * script polls the JSON and redraws only when the version has changed.
 */
#include "sim_web.h"

#include <chrono>

#include "frame_decode.h"
#include "gbk_text.h"

namespace ddtool {

namespace {

constexpr int kBacklog = 16;
// Checked before each read of up to 1024 bytes, so a request can end above it: 8191 bytes held
// plus a full read make 9215.
constexpr size_t kMaxRequestBytes = 8192;
// The limit for reading the whole request, not for one read: a client that trickles bytes cannot
// renew it and keep the only serving thread.
constexpr int kRequestWaitMs = 2000;

// The page: it draws what the server put in it, then asks /screens.json every 250 ms and
// redraws when the screens changed. Texts only ever enter the document as text nodes.
const char* const kPageHead = R"HTML(<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8"><title>ddtool sim: screens</title>
<style>
body{font-family:sans-serif;background:#20242a;color:#ddd;margin:1em}
h1{font-size:1.1em;font-weight:normal}
.screen{display:flex;gap:1.5em;align-items:flex-start;margin:0 0 1.2em 0}
.name{width:9em;font-size:.9em}
.face{background:#000;color:#f33;font-family:monospace;font-size:20px;padding:6px 10px;
border:3px solid #555;white-space:pre;line-height:1.3em;overflow:hidden}
.face.line{color:#3f3}
.last{font-size:.8em;color:#aaa;max-width:40em;font-family:monospace}
#status{font-size:.8em;color:#888}
</style></head><body>
<h1>Screens seen by the simulated controller</h1>
<div id="status">waiting for packets</div>
<div id="screens">
)HTML";

// Starts by closing the screens div left open by the head. The -1 differs from any version the
// server counts up from 0, so the first answer is drawn. Scheduling in finally keeps one request
// in flight at a time and retries after errors.
const char* const kPageTail = R"HTML(</div>
<script>
"use strict";
let shown = -1;
function draw(data) {
  const box = document.getElementById("screens");
  while (box.firstChild) box.removeChild(box.firstChild);
  for (const s of data.screens) {
    const item = document.createElement("div");
    item.className = "screen";
    item.dataset.address = s.address;
    const name = document.createElement("div");
    name.className = "name";
    name.textContent = s.name + " (" + s.address + ")";
    const face = document.createElement("div");
    face.className = "face " + s.kind;
    if (s.width > 0) face.style.width = s.width + "ch";
    face.textContent = s.rows.join("\n");
    const last = document.createElement("div");
    last.className = "last";
    last.textContent = s.last;
    item.appendChild(name);
    item.appendChild(face);
    item.appendChild(last);
    box.appendChild(item);
  }
  document.getElementById("status").textContent =
      data.screens.length + " screen(s), update " + data.version;
}
function poll() {
  fetch("/screens.json", {cache: "no-store"})
      .then(r => r.json())
      .then(d => { if (d.version !== shown) { shown = d.version; draw(d); } })
      .catch(() => { document.getElementById("status").textContent = "simulator not reachable"; })
      .finally(() => setTimeout(poll, 250));
}
poll();
</script>
</body></html>
)HTML";

// Inclusive at both ends; an address outside the range, such as 0xFF, is treated as a line screen.
bool IsTwp(uint8_t address) { return address >= 0xE0 && address <= 0xFE; }

// The screen's rows padded to the TWP screens' height, so the face shows its real size.
std::vector<std::string> FaceRows(const WebScreen& s, unsigned height) {
  std::vector<std::string> rows = s.rows;
  if (IsTwp(s.address) && height > 0) {
    // Surplus rows are dropped from the end and missing ones added there: at height 2, three rows
    // lose the last and one row gains an empty one.
    if (rows.size() > height) rows.resize(height);
    while (rows.size() < height) rows.push_back("");
  }
  if (rows.empty()) rows.push_back("");
  return rows;
}

// Content-Length counts bytes, not characters: a Chinese character of three UTF-8 bytes counts 3.
// Connection: close matches Serve, which closes the socket after one reply.
std::string Response(const char* status, const char* type, const std::string& body) {
  return std::string("HTTP/1.1 ") + status + "\r\nContent-Type: " + type +
         "\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n" + body;
}

// The path of a GET request line, empty for anything else.
std::string RequestPath(const std::string& request) {
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  if (request.rfind("GET ", 0) != 0) return {};
  // The search starts behind "GET ". For "GET /a?x=1 HTTP/1.1" the space is at 10, the six
  // characters from 4 are "/a?x=1", and cutting at the question mark leaves "/a".
  const size_t end = request.find(' ', 4);
  if (end == std::string::npos) return {};
  std::string path = request.substr(4, end - 4);
  const size_t query = path.find('?');
  if (query != std::string::npos) path.resize(query);
  return path;
}

}  // namespace

// Looks at each input character once, so the entities it writes are not escaped a second time.
std::string HtmlEscape(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

SimWeb::~SimWeb() { Stop(); }

bool SimWeb::Start(uint16_t port, std::string* error) {
  plat::SocketStartup();
  // Set before listening, so that Stop also undoes the socket startup when Start fails.
  sockets_started_ = true;
  listener_ = plat::TcpListen("127.0.0.1", port, kBacklog);
  uint32_t address = 0;
  // The port is read back from the socket because a request for port 0 lets the system choose it.
  if (listener_ == plat::kInvalidSocket || !plat::LocalEndpoint(listener_, &address, &port_)) {
    *error = "cannot listen on 127.0.0.1:" + std::to_string(port);
    // Works on a half-started object: no thread is joinable yet, and the listener is closed only
    // if it was opened.
    Stop();
    return false;
  }
  // An earlier Stop leaves the flag set; unless it is cleared before the thread starts, Serve
  // would return at once.
  stop_ = false;
  thread_ = std::thread([this] { Serve(); });
  return true;
}

// The order matters: the thread must have ended before the listener it waits on is closed, and the
// sockets are cleaned up last. Each step checks its own state, so a second call, such as the
// destructor's, does no harm. The serving thread must not call this, as it would join itself.
void SimWeb::Stop() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  if (listener_ != plat::kInvalidSocket) plat::CloseSocket(listener_);
  listener_ = plat::kInvalidSocket;
  if (sockets_started_) plat::SocketCleanup();
  sockets_started_ = false;
}

void SimWeb::SetTwpSize(unsigned width, unsigned height) {
  std::lock_guard<std::mutex> lock(mutex_);
  width_ = width;
  height_ = height;
}

void SimWeb::Update(const WebScreen& screen) {
  std::lock_guard<std::mutex> lock(mutex_);
  WebScreen& s = screens_[screen.address];
  // The assignment below overwrites the whole entry, so the running count is carried across it;
  // the count in the caller's screen is not used.
  const long packets = s.packets;
  s = screen;
  s.packets = packets + 1;
  ++version_;
}

std::string SimWeb::ScreensJson() const {
  // One lock covers version and rows, so the version a page remembers belongs to the rows it drew.
  std::lock_guard<std::mutex> lock(mutex_);
  std::string j = "{\"version\":" + std::to_string(version_) + ",\"screens\":[";
  bool first = true;
  for (const auto& [address, s] : screens_) {
    if (!first) j += ",";
    first = false;
    const bool twp = IsTwp(address);
    j += "{\"address\":" + JsonString(HexByte(address)) +
         ",\"name\":" + JsonString(AddressName(address)) +
         ",\"kind\":" + JsonString(twp ? "twp" : "line") +
         ",\"width\":" + std::to_string(twp ? 2 * width_ : 0) +
         ",\"height\":" + std::to_string(twp ? height_ : 1) + ",\"rows\":[";
    const std::vector<std::string> rows = FaceRows(s, height_);
    for (size_t i = 0; i < rows.size(); ++i) j += (i ? "," : "") + JsonString(rows[i]);
    j += "],\"last\":" + JsonString(s.last) + ",\"packets\":" + std::to_string(s.packets) + "}";
  }
  return j + "]}";
}

std::string SimWeb::Page() const {
  // Held until the page is complete, so an Update waits instead of changing screens halfway
  // through.
  std::string body = kPageHead;
  std::lock_guard<std::mutex> lock(mutex_);
  // The first picture comes with the page; the script takes over from there.
  for (const auto& [address, s] : screens_) {
    const bool twp = IsTwp(address);
    std::string rows;
    for (const auto& r : FaceRows(s, height_)) rows += (rows.empty() ? "" : "\n") + HtmlEscape(r);
    body += "<div class=\"screen\" data-address=\"" + HexByte(address) + "\"><div class=\"name\">" +
            HtmlEscape(AddressName(address)) + " (" + HexByte(address) +
            ")</div><div class=\"face " + (twp ? "twp" : "line") + "\"" +
            (twp && width_ ? " style=\"width:" + std::to_string(2 * width_) + "ch\"" : "") + ">" +
            rows + "</div><div class=\"last\">" + HtmlEscape(s.last) + "</div></div>\n";
  }
  return body + kPageTail;
}

void SimWeb::Serve() {
  while (!stop_) {
    // The short wait lets the loop look at stop_ again within about 50 ms when no client comes.
    if (plat::WaitReadable(listener_, 50) != 1) continue;
    plat::AcceptError e;
    plat::Socket s = plat::TcpAccept(listener_, &e);
    if (s == plat::kInvalidSocket) continue;
    Answer(s);
    plat::CloseSocket(s);
  }
}

// Runs on the serving thread, which keeps ownership of the socket and closes it after the return.
void SimWeb::Answer(plat::Socket s) {
  std::string request;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kRequestWaitMs);
  // The blank line ends the headers, and nothing after it is needed for a GET. The size, the
  // deadline and stop_ end the loop for clients that never send it.
  while (request.find("\r\n\r\n") == std::string::npos && request.size() < kMaxRequestBytes &&
         std::chrono::steady_clock::now() < until && !stop_) {
    if (plat::WaitReadable(s, 50) != 1) continue;
    char buf[1024];
    const int n = plat::Recv(s, buf, sizeof buf);
    // A closed or failed connection ends reading, but what has arrived is still judged: a complete
    // request line gets its answer, and nothing at all gives an empty path and so a 405.
    if (n <= 0) break;
    request.append(buf, static_cast<size_t>(n));
  }
  const std::string path = RequestPath(request);
  std::string response;
  if (path == "/" || path == "/index.html")
    response = Response("200 OK", "text/html; charset=utf-8", Page());
  else if (path == "/screens.json")
    response = Response("200 OK", "application/json; charset=utf-8", ScreensJson());
  else if (path.empty())
    response = Response("405 Method Not Allowed", "text/plain", "GET only\n");
  else
    response = Response("404 Not Found", "text/plain", "not found\n");
  plat::SendAll(s, response.data(), response.size());
  // Marks the end of the reply for the client before Serve closes the socket.
  plat::ShutdownSend(s);
}

}  // namespace ddtool
