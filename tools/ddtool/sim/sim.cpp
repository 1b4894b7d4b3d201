/*
 * Reads the options of `ddtool sim`, then plays the controller's side of the line to the driver,
 * one frame per turn. ParseSimArgs fills a SimOptions and refuses combinations that conflict.
 * RunSim takes a SimRun through Open, PrintStart, Loop and PrintEnd in that order, because the
 * later steps use the link that Open creates. Each received packet is decoded, printed, put on the
 * ScreenBoard and handed to AnswerFor. An answer joins a queue in SimRun and goes out on a later
 * turn in place of a poll.
 */
#include "sim.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <memory>
#include <ostream>
#include <thread>

#include "cli_support.h"
#include "gbk_text.h"
#include "sim_link.h"
#include "sim_web.h"

namespace ddtool {

namespace {

using Clock = std::chrono::steady_clock;

// A status reply carries at least 8 data bytes, or the driver drops it.
const std::vector<uint8_t> kStatusReplyPayload = {0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00};
// Keeps a short --interval from cutting off the wait for an answer. It matters on byte lines; the
// TCP link ignores the wait it is given.
constexpr unsigned kMinSerialWaitMs = 100;
// The error text for --interval spells this limit out, so change both together.
constexpr unsigned kMaxIntervalMs = 60000;

bool ParseHostPort(const std::string& text, std::string* host, uint16_t* port) {
  std::string h = *host;
  std::string p = text;
  const size_t colon = text.rfind(':');
  if (colon != std::string::npos) {
    h = text.substr(0, colon);
    p = text.substr(colon + 1);
  }
  // The loop below accepts numbers only, so this one name has to be replaced before it.
  if (h == "localhost") h = "127.0.0.1";
  long value = 0;
  if (!ParseLong(p, &value) || value < 1 || value > 65535 || h.empty()) return false;
  // Dotted IPv4 only: four numbers 0-255.
  int parts = 0;
  size_t start = 0;
  for (;;) {
    size_t dot = h.find('.', start);
    long v = 0;
    if (!ParseLong(h.substr(start, dot == std::string::npos ? std::string::npos : dot - start),
                   &v) ||
        v < 0 || v > 255)
      return false;
    ++parts;
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  // The loop puts no limit on how many numbers it reads, so "10.1" and "1.2.3.4.5" both get this
  // far.
  if (parts != 4) return false;
  *host = h;
  *port = static_cast<uint16_t>(value);
  return true;
}

// Command and source go out as strings because JSON has no hexadecimal numbers.
std::string SentJson(const Packet& p) {
  return "{\"event\":\"sent\",\"command\":" + JsonString(HexByte(p.command)) +
         ",\"kind\":" + JsonString(p.kind) + ",\"source\":" + JsonString(HexByte(p.source)) +
         ",\"hex\":" + JsonString(HexText(p.wire.data(), p.wire.size())) + "}";
}

std::string ScreenJson(uint8_t address, const std::string& text) {
  return "{\"event\":\"screen\",\"address\":" + JsonString(HexByte(address)) +
         ",\"name\":" + JsonString(AddressName(address)) + ",\"text\":" + JsonString(text) + "}";
}

// Flushes every line, so a program reading through a pipe gets each event at once, not when a
// buffer fills.
void Line(std::ostream& out, const std::string& text) { out << text << '\n' << std::flush; }

}  // namespace

// Repeats the defaults of SimOptions (port 9002, address 0x80, 200 ms) and the 30 seconds of
// kDefaultSimSeconds; keep them in step. The extern declaration in sim.h gives this const external
// linkage.
const char* const kSimHelp =
    "usage: ddtool sim [--tcp [HOST:]PORT | --serial DEVICE | --pty] [options]\n"
    "A simulated wireless controller with its screens. It sends polls to the driver, decodes\n"
    "every packet it receives and shows what each screen displays.\n"
    "  --tcp [HOST:]PORT  connect to the driver's controller port, one connection per frame\n"
    "                     (default 127.0.0.1:9002); the driver knows the controller by the\n"
    "                     address it connects from, so configure IP=127.0.0.1\n"
    "  --serial DEVICE    use a serial device (Linux: /dev/ttyUSB0; Windows: COM3)\n"
    "  --pty              (Linux) open a pseudo-terminal and print \"pty PATH\" first (with\n"
    "                     --json: {\"event\":\"pty\",\"path\":PATH}); point DEVICEDRIVER_COM<n>\n"
    "                     at PATH for the group's ComPort n\n"
    "  --baud N           (serial, pty) write like a real line at N baud, 10 bits a byte: a\n"
    "                     frame leaves over its transmission time (15 bytes at 38400: 4 ms),\n"
    "                     not at once as a pseudo-terminal takes it; with --pty, set\n"
    "                     DEVICEDRIVER_PACE_COM<n>=N for the driver to pace its side too\n"
    "  --address 0xNN     the controller's address in byte 1 of its polls (default 0x80)\n"
    "  --interval MS      pause between two frames (default 200)\n"
    "  --ack              acknowledge every packet a screen receives (0x61 from the screen)\n"
    "  --silent           never acknowledge or answer (the driver's calls then time out)\n"
    "  --status-reply     answer a status query with a status reply (0x68) from the screen\n"
    "  --open             begin with an open request (0x14) instead of a poll\n"
    "  --count N          stop after N frames\n"
    "  --seconds S        stop after S seconds (default 30 when neither --count nor --web\n"
    "                     is given; with --web the simulator runs until Ctrl+C)\n"
    "  --width W          the TWP screens' Width: show their text rows apart (2 x W bytes)\n"
    "  --height H         the TWP screens' Height: the rows --web draws\n"
    "  --web [PORT]       serve a live picture of the screens on http://127.0.0.1:PORT/\n"
    "                     (default: a free port, printed as \"web URL\"): the controller, its\n"
    "                     link, whether a driver answers on it, the packets and the screens\n"
    "  --json             one JSON object per line: packets, sent answers, screen changes\n"
    "  --hex              show the bytes of every packet\n";

namespace {

// The flags that take no value.
bool ParseSimFlag(const std::string& a, SimOptions* o) {
  // The last parser ParseSimArgs tries: false here becomes its "unknown argument" error.
  if (a == "--ack")
    o->ack = true;
  else if (a == "--silent")
    o->silent = true;
  else if (a == "--status-reply")
    o->status_reply = true;
  else if (a == "--open")
    o->open = true;
  else if (a == "--json")
    o->json = true;
  else if (a == "--hex")
    o->hex = true;
  else
    return false;
  return true;
}

// A number option's value within [low, high]; `what` names it in the error.
bool NumberIn(const std::string& a, const std::string& v, long low, long high, const char* what,
              long* n, std::string* error) {
  // The range is tested only after a successful parse. On a range error *n already holds the
  // refused value, so callers copy it into the options only after true.
  if (ParseLong(v, n) && *n >= low && *n <= high) return true;
  *error = a + " wants " + what + ", not " + v;
  return false;
}

// The options that take a value. 0 good, 1 not such an option, 2 a bad value.
int ParseSimValue(const std::string& a, const std::string& v, SimOptions* o, std::string* error) {
  long n = 0;
  if (a == "--tcp") {
    o->transport = SimOptions::kTcp;
    if (ParseHostPort(v, &o->host, &o->port)) return 0;
    *error = "--tcp wants [HOST:]PORT with a dotted IPv4 host and a port 1-65535, not " + v;
    return 2;
  }
  if (a == "--serial") {
    o->transport = SimOptions::kSerial;
    o->device = v;
    return 0;
  }
  if (a == "--baud") {
    if (!NumberIn(a, v, 50, 4000000, "a baud rate 50-4000000", &n, error)) return 2;
    o->baud = static_cast<unsigned>(n);
  } else if (a == "--address") {
    if (!NumberIn(a, v, 0, 0xFE, "a byte value 0x00-0xFE", &n, error)) return 2;
    o->address = static_cast<uint8_t>(n);
  } else if (a == "--interval") {
    if (!NumberIn(a, v, 0, kMaxIntervalMs, "milliseconds 0-60000", &n, error)) return 2;
    o->interval_ms = static_cast<unsigned>(n);
  } else if (a == "--width") {
    if (!NumberIn(a, v, 1, 255, "the screens' Width 1-255", &n, error)) return 2;
    o->width = static_cast<unsigned>(n);
  } else if (a == "--height") {
    if (!NumberIn(a, v, 1, 255, "the screens' Height 1-255", &n, error)) return 2;
    o->height = static_cast<unsigned>(n);
  } else if (a == "--count") {
    // The upper limit is the largest value a 32-bit long holds, as on Windows. Starting at 1 keeps
    // a given count apart from -1, which means no bound.
    if (!NumberIn(a, v, 1, 0x7FFFFFFF, "a positive number", &n, error)) return 2;
    o->count = n;
  } else if (a == "--seconds") {
    if (ParseSeconds(v, &o->seconds)) return 0;
    *error = "--seconds wants a positive number, not " + v;
    return 2;
  } else {
    return 1;
  }
  return 0;
}

// Must name the same options as the branches of ParseSimValue. A name listed only here would end
// in that function's return 1, which the caller treats as a bad value although no error text was
// set.
bool IsValueOption(const std::string& a) {
  for (const char* name : {"--tcp", "--serial", "--baud", "--address", "--interval", "--width", "--height",
                           "--count", "--seconds"})
    if (a == name) return true;
  return false;
}

// --web takes its port only when the next argument is a number.
void ParseWeb(const std::vector<std::string>& args, size_t* i, SimOptions* o) {
  o->web = true;
  long n = 0;
  // "--web 8080" takes the port, while "--web --json" leaves --json for the caller. A number out
  // of range, such as 70000, is not taken either and then fails as an unknown argument.
  if (*i + 1 < args.size() && ParseLong(args[*i + 1], &n) && n >= 0 && n <= 65535) {
    o->web_port = static_cast<uint16_t>(n);
    // Moves the caller's index onto the port, so that its loop does not read it again as an
    // argument.
    ++*i;
  }
}

// Runs after all arguments are read, so the order in which conflicting options were given does not
// matter. The count is of occurrences: --tcp given twice is refused too.
int CheckSimOptions(int transports, SimOptions* o, std::string* error) {
  if (transports > 1) {
    *error = "give only one of --tcp, --serial and --pty";
    return 2;
  }
  // TCP is the default transport, so --baud without any transport option also ends here.
  if (o->baud > 0 && o->transport == SimOptions::kTcp) {
    *error = "--baud paces a serial line: give --serial or --pty with it";
    return 2;
  }
  if (o->silent && (o->ack || o->status_reply)) {
    *error = "--silent cannot be combined with --ack or --status-reply";
    return 2;
  }
  // A picture for a technician to watch stays up until Ctrl+C; a run without one is bounded.
  if (o->count < 0 && o->seconds < 0 && !o->web) o->seconds = kDefaultSimSeconds;
  return 0;
}

}  // namespace

// Returns at the first error, with the options before it already stored in *o; use *o only after
// 0.
int ParseSimArgs(const std::vector<std::string>& args, SimOptions* o, std::string* error) {
  int transports = 0;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--tcp" || a == "--serial" || a == "--pty") ++transports;
    if (a == "--pty") {
      o->transport = SimOptions::kPty;
    } else if (a == "--web") {
      ParseWeb(args, &i, o);
    } else if (IsValueOption(a)) {
      if (i + 1 >= args.size()) {
        *error = a + " needs a value";
        return 2;
      }
      // The next argument is taken as the value whatever it looks like, even if it begins with
      // "--". The reference a still names the option after i has moved on.
      if (ParseSimValue(a, args[++i], o, error) != 0) return 2;
    } else if (!ParseSimFlag(a, o)) {
      *error = "unknown argument for sim: " + a;
      return 2;
    }
  }
  return CheckSimOptions(transports, o, error);
}

bool ScreenBoard::Apply(const Packet& p) {
  // A damaged packet is ignored, so the screen keeps its last good text.
  if (!p.displays() || !p.ok()) return false;
  screens_[p.destination] = ScreenText(p, row_bytes_);
  return true;
}

std::vector<std::string> ScreenBoard::Rows(const Packet& p) const {
  if (p.command != kTwpText || row_bytes_ == 0) return {ScreenText(p, row_bytes_)};
  // Rows are written whole by the driver, so a cut at the row width never splits a character.
  std::vector<std::string> rows;
  // Each text starts a new row. With 32 bytes to a row, a text of 70 bytes gives rows of 32, 32
  // and 6. The cut comes before the conversion because the width counts GBK bytes, and a Chinese
  // character of two bytes there takes three in UTF-8.
  for (const auto& t : p.texts)
    for (size_t at = 0; at < t.size(); at += row_bytes_)
      rows.push_back(TrimRight(GbkToUtf8(t.substr(at, row_bytes_))));
  return rows;
}

std::vector<uint8_t> AnswerFor(const Packet& p, const SimOptions& o) {
  // A damaged packet gets no answer, whatever the options say.
  if (o.silent || !p.ok()) return {};
  // Tested before the acknowledgement: with both --status-reply and --ack, a status query gets the
  // status reply alone. Either answer carries the packet's destination as its source, so it comes
  // from the screen, not the controller.
  if (p.command == kStatusQuery && o.status_reply)
    return BuildFrame(kDriverBusAddress, p.destination, kStatusReply, kStatusReplyPayload);
  // An acknowledgement also settles a status query sent to that screen.
  if (o.ack && (p.displays() || p.command == kStatusQuery))
    return BuildFrame(kDriverBusAddress, p.destination, kAck);
  return {};
}

namespace {

bool IsScreenAddress(uint8_t a) { return a >= 0xC0 && a <= 0xFE; }

// One run of the simulator, by its steps: open the link, then frame after frame send what is
// due, take what the driver answers, update the screens and pause, until the bound.
class SimRun {
 public:
  // Keeps references to both arguments, so they must outlive the run. Width 16 gives rows of 32
  // bytes, and Width 40 gives 63, not 80. Width 0 gives 0, which turns the cutting into rows off.
  SimRun(const SimOptions& o, std::ostream& out)
      : o_(o),
        out_(out),
        // A row holds at most 63 text bytes, whatever the Width.
        board_(o.width ? std::min<size_t>(2 * o.width, 63) : 0) {}

  // Must return true before any other step, since PrintStart and Loop use link_ without a check.
  bool Open(std::ostream& err);
  void PrintStart() const;
  void Loop();
  void PrintEnd() const;

 private:
  std::vector<uint8_t> NextFrame();
  void Exchange(const std::vector<uint8_t>& frame, std::vector<std::vector<uint8_t>>* received);
  void ReportSent(const Packet& sent);
  void Receive(const std::vector<uint8_t>& wire);
  void ShowOnWeb(const Packet& p);
  void ShowReached();
  void Pause(Clock::time_point deadline) const;

  const SimOptions& o_;
  std::ostream& out_;
  // Null until Open succeeds, and null again if the web server then fails to start.
  std::unique_ptr<SimLink> link_;
  SimWeb web_;
  // Sent oldest first. An answer whose exchange failed returns to the front, so the order holds.
  std::deque<std::vector<uint8_t>> answers_;
  ScreenBoard board_;
  std::map<uint8_t, std::vector<std::string>> web_rows_;  // what --web draws, by address
  // Counts attempts, failed ones included, so --count also bounds a run that never connects.
  long frames_ = 0;
  // Counts damaged packets too.
  long packets_ = 0;
  // Lets an outage be reported once, not on every retry.
  bool link_down_ = false;
  // Stays true until an exchange succeeds, so with --open the open request is repeated until it
  // gets through.
  bool first_ = true;
};

bool SimRun::Open(std::ostream& err) {
  std::string error;
  switch (o_.transport) {
    case SimOptions::kTcp:
      // Only creates the link; the connection is made anew in each exchange. A driver that is not
      // running is therefore no failure here, and Loop keeps retrying.
      link_ = OpenTcpLink(o_.host, o_.port);
      break;
    case SimOptions::kSerial:
      link_ = OpenSerialLink(o_.device, &error);
      break;
    case SimOptions::kPty: {
      std::string path;
      link_ = OpenPtyLink(&path, &error);
      if (link_)
        Line(out_,
             o_.json ? "{\"event\":\"pty\",\"path\":" + JsonString(path) + "}" : "pty " + path);
      break;
    }
  }
  if (link_) link_->Pace(o_.baud);
  // Dropping the link lets the check below handle both failures, with the error text already set.
  if (link_ && o_.web && !web_.Start(o_.web_port, &error)) link_.reset();
  if (!link_) {
    err << "ddtool sim: " << error << '\n';
    return false;
  }
  if (o_.web) {
    // Two bytes a column make 62 bytes for 31 columns, the most that fits in a row of 63; Width 40
    // is passed on as 31.
    web_.SetTwpSize(o_.width ? std::min(o_.width, 31u) : 0, o_.height);
    web_.SetController(o_.address, link_->Describe());
    // Asks the server for its port, since the option may be 0 for one the system chooses.
    const std::string url = "http://127.0.0.1:" + std::to_string(web_.port()) + "/";
    Line(out_, o_.json ? "{\"event\":\"web\",\"url\":" + JsonString(url) + "}" : "web " + url);
  }
  return true;
}

void SimRun::PrintStart() const {
  if (o_.json) return;
  std::string how = o_.silent ? "silent" : o_.ack ? "acknowledging" : "not acknowledging";
  if (o_.status_reply) how += ", answering status queries";
  std::string bound;
  if (o_.count > 0) bound += ", " + std::to_string(o_.count) + " frames";
  if (o_.seconds > 0) bound += ", " + FormatSeconds(o_.seconds) + " s";
  if (bound.empty()) bound = ", until Ctrl+C";
  Line(out_, "sim: controller " + HexByte(o_.address) + " on " + link_->Describe() + ", every " +
                 std::to_string(o_.interval_ms) + " ms, " + how + bound);
}

void SimRun::Loop() {
  // 1.5 seconds become 1500 ms. Without a time bound the deadline is the largest time point, so
  // the comparisons need no special case. It is tested between exchanges, so one that is under way
  // can run past it.
  const auto deadline =
      o_.seconds > 0
          ? Clock::now() + std::chrono::milliseconds(static_cast<long long>(o_.seconds * 1000))
          : Clock::time_point::max();
  while (!StopRequested()) {
    if (o_.count > 0 && frames_ >= o_.count) break;
    if (Clock::now() >= deadline) break;
    std::vector<std::vector<uint8_t>> received;
    Exchange(NextFrame(), &received);
    for (const auto& wire : received) Receive(wire);
    Pause(deadline);
  }
}

// An answer that is due goes first; otherwise a poll (or the open request, once).
std::vector<uint8_t> SimRun::NextFrame() {
  if (answers_.empty())
    return BuildFrame(kDriverBusAddress, o_.address, first_ && o_.open ? kOpenRequest : kPoll);
  std::vector<uint8_t> frame = answers_.front();
  // The answer leaves the queue before it is sent, so Exchange has to put it back when the link
  // fails.
  answers_.pop_front();
  return frame;
}

void SimRun::Exchange(const std::vector<uint8_t>& frame,
                      std::vector<std::vector<uint8_t>>* received) {
  // --interval 20 waits up to 100 ms for an answer, --interval 500 up to 500 ms.
  const unsigned wait_ms = o_.interval_ms > kMinSerialWaitMs ? o_.interval_ms : kMinSerialWaitMs;
  const Packet sent = DecodePacket(frame);
  std::string error;
  ++frames_;
  if (link_->Exchange(frame, wait_ms, received, &error)) {
    if (link_down_ && !o_.json) Line(out_, "sim: connected");
    link_down_ = false;
    if (o_.web) ShowReached();
    first_ = false;
    ReportSent(sent);
    return;
  }
  if (!link_down_) {
    if (o_.json)
      Line(out_, "{\"event\":\"error\",\"message\":" + JsonString(error) + "}");
    else
      Line(out_, "sim: " + error + " (is a driver serving controllers?); retrying");
  }
  link_down_ = true;
  if (o_.web) web_.SetReached(false, "not connected: " + error);
  // The frame was not delivered: an answer due is sent again next time.
  if (sent.command == kAck || sent.command == kStatusReply) answers_.push_front(frame);
}

void SimRun::ReportSent(const Packet& sent) {
  // Polls are not listed, though the frame count at the end includes them.
  if (sent.command == kPoll) return;
  if (o_.json)
    Line(out_, SentJson(sent));
  else
    Line(out_, "-> " + std::string(sent.command == kAck ? "ack" : sent.kind) + " from " +
                   AddressName(sent.source) + " (" + HexByte(sent.source) + ")");
}

void SimRun::Receive(const std::vector<uint8_t>& wire) {
  const Packet p = DecodePacket(wire);
  // Has to come before ShowReached, which on a serial line reads this count to tell whether a
  // driver is there.
  ++packets_;
  if (o_.web) {
    web_.CountPacket(DescribePacket(p));
    ShowReached();
  }
  if (o_.json) {
    Line(out_, PacketJson(p));
  } else {
    Line(out_, "<- " + DescribePacket(p));
    if (o_.hex) Line(out_, "   " + HexText(p.wire.data(), p.wire.size()));
  }
  if (board_.Apply(p)) {
    // at() finds the entry because Apply has just stored it.
    const std::string& text = board_.screens().at(p.destination);
    if (o_.json)
      Line(out_, ScreenJson(p.destination, text));
    else
      Line(out_, "   screen " + HexByte(p.destination) + " (" + AddressName(p.destination) +
                     ") shows: " + text);
  }
  if (o_.web) ShowOnWeb(p);
  // Only queued here: the exchange that brought the packet is over, so the answer needs a turn of
  // its own.
  std::vector<uint8_t> answer = AnswerFor(p, o_);
  if (!answer.empty()) answers_.push_back(answer);
}

// Every packet to a screen updates its decoding on the page; those that show something also
// its rows. Packets to the controller itself (open replies) are not a screen.
void SimRun::ShowOnWeb(const Packet& p) {
  if (!IsScreenAddress(p.destination)) return;
  if (p.displays() && p.ok()) web_rows_[p.destination] = board_.Rows(p);
  WebScreen s;
  s.address = p.destination;
  s.last = DescribePacket(p);
  // A packet that shows nothing keeps the rows of an earlier one; a screen that has shown nothing
  // yet gets an empty list.
  s.rows = web_rows_[p.destination];
  web_.Update(s);
}

// Over TCP the driver's accepting the connection shows that it is there; on a serial line or a
// pseudo-terminal a write goes out whether or not anyone reads it, so only a packet from the
// driver shows that one is on the other end.
void SimRun::ShowReached() {
  const std::string link = link_->Describe();
  if (o_.transport == SimOptions::kTcp)
    web_.SetReached(true, "connected: a driver accepts on " + link);
  else if (packets_ > 0)
    web_.SetReached(true, "a driver answers on " + link);
  else
    web_.SetReached(false, "no packet from a driver yet on " + link);
}

// The pause, cut short by the time bound.
void SimRun::Pause(Clock::time_point deadline) const {
  // Counted from the end of the exchange, so a turn lasts the exchange plus the interval.
  const auto wake = Clock::now() + std::chrono::milliseconds(o_.interval_ms);
  // Short sleeps let Ctrl+C or the deadline end even a 60-second pause within about 10 ms.
  while (!StopRequested() && Clock::now() < wake && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

void SimRun::PrintEnd() const {
  if (o_.json) {
    Line(out_, "{\"event\":\"end\",\"frames\":" + std::to_string(frames_) +
                   ",\"packets\":" + std::to_string(packets_) + "}");
    return;
  }
  Line(out_, "sim: ended after " + std::to_string(frames_) + " frames, " +
                 std::to_string(packets_) + " packets received");
  // The map is sorted, so the screens are listed by rising address. In JSON mode their texts have
  // already gone out as screen events.
  for (const auto& [address, text] : board_.screens())
    Line(out_, "   screen " + HexByte(address) + " (" + AddressName(address) + "): " + text);
}

}  // namespace

// A run that never reached a driver over TCP still returns 0, because only Open can fail it.
int RunSim(const SimOptions& o, std::ostream& out, std::ostream& err) {
  SimRun run(o, out);
  if (!run.Open(err)) return 1;
  run.PrintStart();
  run.Loop();
  run.PrintEnd();
  return 0;
}

}  // namespace ddtool
