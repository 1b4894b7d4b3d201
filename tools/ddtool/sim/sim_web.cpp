/*
 * Keeps the latest state of the simulated controller's link and of each screen, and renders it as
 * a full HTML page or as JSON for that page's script. Packets and link changes raise version_, and
 * the script redraws only when the version it receives differs from the one it drew last. Requests
 * arrive through the callback that Start gives to server_; Answer then picks Page or ScreensJson.
 * Both hold mutex_ while they read, so a reply is one consistent snapshot. The mutex is not
 * recursive: code that holds it must not call another method that takes it.
 */
#include "sim_web.h"

#include <chrono>
#include <cstdio>
#include <ctime>

#include "frame_decode.h"
#include "gbk_text.h"

namespace ddtool {

namespace {

// The page: it draws what the server put in it, then asks /screens.json every 250 ms and
// redraws when anything changed. Texts only ever enter the document as text nodes.
const char* const kPageHead = R"HTML(<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8"><title>ddtool sim: screens</title>
<style>
body{font-family:sans-serif;background:#20242a;color:#ddd;margin:1em}
h1{font-size:1.1em;font-weight:normal}
#link{font-size:.9em;margin:0 0 1.2em 0;border-collapse:collapse}
#link th{text-align:left;font-weight:normal;color:#999;padding:1px 1em 1px 0}
#link td{font-family:monospace}
#state.reached{color:#6d6}
#state.unreached{color:#f96}
.screen{display:flex;gap:1.5em;align-items:flex-start;margin:0 0 1.2em 0}
.name{width:9em;font-size:.9em}
.face{background:#000;color:#f33;font-family:monospace;font-size:20px;padding:6px 10px;
border:3px solid #555;white-space:pre;line-height:1.3em;overflow:hidden}
.face.line{color:#3f3}
.last{font-size:.8em;color:#aaa;max-width:40em;font-family:monospace}
#status{font-size:.8em;color:#888}
</style></head><body>
<h1>Screens seen by the simulated controller</h1>
)HTML";

// The first tag closes the screens div that Page opens. shown starts at -1 and version_ at 0, so
// the first poll draws. The next poll is set only once the fetch has settled, so polls never
// overlap and they go on after a failure. The ids given to put must exist in Page's table: a
// missing one throws inside draw and ends in the catch as "simulator not reachable".
const char* const kPageTail = R"HTML(</div>
<script>
"use strict";
let shown = -1;
function put(id, text) { document.getElementById(id).textContent = text; }
function draw(data) {
  const l = data.link;
  put("controller", l.controller);
  put("linkname", l.link);
  put("state", l.state);
  document.getElementById("state").className = l.reached ? "reached" : "unreached";
  put("packets", String(l.packets));
  put("lasttime", l.last_time === "" ? "none yet" : l.last_time);
  put("lastpacket", l.last_packet);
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
  put("status", data.screens.length + " screen(s), update " + data.version);
}
function poll() {
  fetch("/screens.json", {cache: "no-store"})
      .then(r => r.json())
      .then(d => { if (d.version !== shown) { shown = d.version; draw(d); } })
      .catch(() => { put("status", "simulator not reachable"); })
      .finally(() => setTimeout(poll, 250));
}
poll();
</script>
</body></html>
)HTML";

// The local time of now, "2026-12-25 14:03:07.125".
std::string LocalNow() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  // The remainder keeps only the part below a second: 1700000000125 ms since the epoch gives 125.
  const long ms = static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000);
  std::tm tm{};
#ifdef _WIN32
  // The two systems take these arguments in opposite order. Both variants fill the caller's tm
  // instead of the static buffer that std::localtime shares between threads.
  localtime_s(&tm, &t);
#else
  localtime_r(&t, &tm);
#endif
  char buf[80];
  // tm_year counts from 1900 and tm_mon from 0, so 126 and 11 print as 2026 and 12.
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%03ld", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
  return buf;
}

// Both ends belong to the range: 0xE0 and 0xFE are TWP screens, while 0xDF and 0xFF are drawn as
// line screens.
bool IsTwp(uint8_t address) { return address >= 0xE0 && address <= 0xFE; }

// The screen's rows padded to the TWP screens' height, so the face shows its real size.
std::vector<std::string> FaceRows(const WebScreen& s, unsigned height) {
  std::vector<std::string> rows = s.rows;
  if (IsTwp(s.address) && height > 0) {
    // With a height of 4, six rows are cut to the first four and two rows get two empty ones. An
    // unknown height (0) leaves the rows as they came.
    if (rows.size() > height) rows.resize(height);
    while (rows.size() < height) rows.push_back("");
  }
  // Callers can count on at least one row, even for a screen that sent none.
  if (rows.empty()) rows.push_back("");
  return rows;
}

}  // namespace

// One pass over the input, so the ampersand of a replacement is not escaped again: < becomes &lt;
// and not &amp;lt;. The bytes of multi-byte UTF-8 characters match no case and pass through
// unchanged.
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

// Stops the server while the state its callback reads through this still exists.
SimWeb::~SimWeb() { Stop(); }

bool SimWeb::Start(uint16_t port, std::string* error) {
  // The callback holds a bare this, so the object must outlive the serving and stay where it is.
  return server_.Start(
      port, [this](const std::string& method, const std::string& path) {
        return Answer(method, path);
      },
      error);
}

void SimWeb::Stop() { server_.Stop(); }

void SimWeb::SetController(uint8_t address, const std::string& link) {
  std::lock_guard<std::mutex> lock(mutex_);
  link_.controller = address;
  link_.link = link;
  ++version_;
}

void SimWeb::SetReached(bool reached, const std::string& state) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A repeated report returns before version_ rises and causes no redraw. New words with the same
  // flag still count as a change.
  if (link_.reached == reached && link_.state == state) return;
  link_.reached = reached;
  link_.state = state;
  ++version_;
}

void SimWeb::CountPacket(const std::string& description) {
  // The time is taken and formatted before locking, which keeps the lock short.
  const std::string now = LocalNow();
  std::lock_guard<std::mutex> lock(mutex_);
  ++link_.packets;
  link_.last_time = now;
  link_.last_packet = description;
  ++version_;
}

void SimWeb::SetTwpSize(unsigned width, unsigned height) {
  std::lock_guard<std::mutex> lock(mutex_);
  width_ = width;
  height_ = height;
}

void SimWeb::Update(const WebScreen& screen) {
  std::lock_guard<std::mutex> lock(mutex_);
  WebScreen& s = screens_[screen.address];
  // The count belongs to this class: it is saved before the whole struct is overwritten, and the
  // caller's packets value is ignored. A stored 4 becomes 5; a new address starts from the default
  // 0 and becomes 1.
  const long packets = s.packets;
  s = screen;
  s.packets = packets + 1;
  ++version_;
}

std::string SimWeb::ScreensJson() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // The version is read under the same lock as the data. Read apart, a page could note a new
  // version with old rows and then skip the redraw it needs.
  std::string j = "{\"version\":" + std::to_string(version_) +
                  ",\"link\":{\"controller\":" + JsonString(HexByte(link_.controller)) +
                  ",\"link\":" + JsonString(link_.link) +
                  ",\"reached\":" + (link_.reached ? "true" : "false") +
                  ",\"state\":" + JsonString(link_.state) +
                  ",\"packets\":" + std::to_string(link_.packets) +
                  ",\"last_time\":" + JsonString(link_.last_time) +
                  ",\"last_packet\":" + JsonString(link_.last_packet) + "},\"screens\":[";
  bool first = true;
  // The map is ordered by address, so screens keep their places from one redraw to the next.
  for (const auto& [address, s] : screens_) {
    if (!first) j += ",";
    first = false;
    const bool twp = IsTwp(address);
    // width_ counts characters of 2 bytes, each drawn two columns wide: 8 characters give 16. A
    // width of 0 tells the script to set none.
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
  std::string body = kPageHead;
  std::lock_guard<std::mutex> lock(mutex_);
  // Only text is escaped here; title, id and cls go in as they are and must be plain literals. The
  // ids are the ones the script's put looks up.
  const auto row = [](const char* title, const char* id, const std::string& text,
                      const char* cls = nullptr) {
    return std::string("<tr><th>") + title + "</th><td id=\"" + id + "\"" +
           (cls ? std::string(" class=\"") + cls + "\"" : "") + ">" + HtmlEscape(text) +
           "</td></tr>\n";
  };
  body += "<table id=\"link\">\n" + row("controller", "controller", HexByte(link_.controller)) +
          row("link", "linkname", link_.link) +
          row("driver", "state", link_.state, link_.reached ? "reached" : "unreached") +
          row("packets", "packets", std::to_string(link_.packets)) +
          row("last packet at", "lasttime", link_.last_time.empty() ? "none yet" : link_.last_time) +
          row("last packet", "lastpacket", link_.last_packet) + "</table>\n";
  body += "<div id=\"status\">waiting for packets</div>\n<div id=\"screens\">\n";
  // The first picture comes with the page; the script takes over from there.
  for (const auto& [address, s] : screens_) {
    const bool twp = IsTwp(address);
    std::string rows;
    for (const auto& r : FaceRows(s, height_)) rows += (rows.empty() ? "" : "\n") + HtmlEscape(r);
    // Uses the same classes and nesting as the script's draw, so the first poll replaces this
    // picture without a change of look.
    body += "<div class=\"screen\" data-address=\"" + HexByte(address) + "\"><div class=\"name\">" +
            HtmlEscape(AddressName(address)) + " (" + HexByte(address) +
            ")</div><div class=\"face " + (twp ? "twp" : "line") + "\"" +
            (twp && width_ ? " style=\"width:" + std::to_string(2 * width_) + "ch\"" : "") + ">" +
            rows + "</div><div class=\"last\">" + HtmlEscape(s.last) + "</div></div>\n";
  }
  return body + kPageTail;
}

WebReply SimWeb::Answer(const std::string& method, const std::string& path) const {
  (void)method;  // the server lets only GET and HEAD through
  // The path is compared whole, so anything but these exact names ends in the 404 below.
  if (path == "/" || path == "/index.html") return {200, "text/html; charset=utf-8", Page()};
  if (path == "/screens.json") return {200, "application/json; charset=utf-8", ScreensJson()};
  return {404, "text/plain; charset=utf-8", "not found\n"};
}

}  // namespace ddtool
