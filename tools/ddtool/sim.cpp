/*
 * Plays the controller side of the driver's bus from the command line. Parsing turns the arguments
 * into options and checks that they go together; the run then opens one link and loops until a
 * stop request, the frame count or the deadline. Each turn sends a single frame, either a queued
 * answer or a poll, and takes back whatever packets the driver sent meanwhile. Those packets are
 * decoded, printed and put on the board that remembers the last text of each screen. The answer a
 * packet calls for is queued and goes out on a later turn, so the queue and the board are the
 * state that links one turn to the next.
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

namespace ddtool {

namespace {

using Clock = std::chrono::steady_clock;

// A status reply carries at least 8 data bytes, or the driver drops it.
const std::vector<uint8_t> kStatusReplyPayload = {0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00};
// Lower bound of the wait handed to Exchange, so that even --interval 0 leaves the driver 100 ms.
constexpr unsigned kMinSerialWaitMs = 100;
// The error text for --interval spells this limit out as 60000, so the two must change together.
constexpr unsigned kMaxIntervalMs = 60000;

bool ParseHostPort(const std::string& text, std::string* host, uint16_t* port) {
  std::string h = *host;
  std::string p = text;
  const size_t colon = text.rfind(':');
  if (colon != std::string::npos) {
    h = text.substr(0, colon);
    p = text.substr(colon + 1);
  }
  // The check below takes only numbers, so this one name is translated first; no other name is
  // looked up.
  if (h == "localhost") h = "127.0.0.1";
  long value = 0;
  if (!ParseLong(p, &value) || value < 1 || value > 65535 || h.empty()) return false;
  // Dotted IPv4 only: four numbers 0-255.
  int parts = 0;
  size_t start = 0;
  for (;;) {
    size_t dot = h.find('.', start);
    long v = 0;
    if (!ParseLong(h.substr(start, dot == std::string::npos ? std::string::npos : dot - start), &v) ||
        v < 0 || v > 255)
      return false;
    ++parts;
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  if (parts != 4) return false;
  *host = h;
  *port = static_cast<uint16_t>(value);
  return true;
}

std::string SentJson(const Packet& p) {
  return "{\"event\":\"sent\",\"command\":" + JsonString(HexByte(p.command)) +
         ",\"kind\":" + JsonString(p.kind) + ",\"source\":" + JsonString(HexByte(p.source)) +
         ",\"hex\":" + JsonString(HexText(p.wire.data(), p.wire.size())) + "}";
}

std::string ScreenJson(uint8_t address, const std::string& text) {
  return "{\"event\":\"screen\",\"address\":" + JsonString(HexByte(address)) +
         ",\"name\":" + JsonString(AddressName(address)) + ",\"text\":" + JsonString(text) + "}";
}

// Flushes after every line, so a program reading through a pipe gets each event, and the pty path,
// as it happens.
void Line(std::ostream& out, const std::string& text) { out << text << '\n' << std::flush; }

}  // namespace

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
    "  --address 0xNN     the controller's address in byte 1 of its polls (default 0x80)\n"
    "  --interval MS      pause between two frames (default 200)\n"
    "  --ack              acknowledge every packet a screen receives (0x61 from the screen)\n"
    "  --silent           never acknowledge or answer (the driver's calls then time out)\n"
    "  --status-reply     answer a status query with a status reply (0x68) from the screen\n"
    "  --open             begin with an open request (0x14) instead of a poll\n"
    "  --count N          stop after N frames\n"
    "  --seconds S        stop after S seconds (default 30 when --count is not given)\n"
    "  --width W          the TWP screens' Width: show their text rows apart (2 x W bytes)\n"
    "  --json             one JSON object per line: packets, sent answers, screen changes\n"
    "  --hex              show the bytes of every packet\n";

// Writes into `*o` as it goes, so after a return of 2 the options may be half filled. The rules
// between options are checked after the loop, which makes their order on the command line
// irrelevant.
int ParseSimArgs(const std::vector<std::string>& args, SimOptions* o, std::string* error) {
  int transports = 0;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Takes the argument after the option and moves `i` past it, so the loop does not read the
    // value as an option of its own.
    auto value = [&](std::string* v) {
      if (i + 1 >= args.size()) {
        *error = a + " needs a value";
        return false;
      }
      *v = args[++i];
      return true;
    };
    std::string v;
    long n = 0;
    if (a == "--tcp") {
      ++transports;
      o->transport = SimOptions::kTcp;
      if (!value(&v)) return 2;
      if (!ParseHostPort(v, &o->host, &o->port)) {
        *error = "--tcp wants [HOST:]PORT with a dotted IPv4 host and a port 1-65535, not " + v;
        return 2;
      }
    } else if (a == "--serial") {
      ++transports;
      o->transport = SimOptions::kSerial;
      if (!value(&o->device)) return 2;
    } else if (a == "--pty") {
      ++transports;
      o->transport = SimOptions::kPty;
    } else if (a == "--address") {
      if (!value(&v)) return 2;
      if (!ParseLong(v, &n) || n < 0 || n > 0xFE) {
        *error = "--address wants a byte value 0x00-0xFE, not " + v;
        return 2;
      }
      o->address = static_cast<uint8_t>(n);
    } else if (a == "--interval") {
      if (!value(&v)) return 2;
      if (!ParseLong(v, &n) || n < 0 || n > static_cast<long>(kMaxIntervalMs)) {
        *error = "--interval wants milliseconds 0-60000, not " + v;
        return 2;
      }
      o->interval_ms = static_cast<unsigned>(n);
    } else if (a == "--width") {
      if (!value(&v)) return 2;
      if (!ParseLong(v, &n) || n < 1 || n > 255) {
        *error = "--width wants the screens' Width 1-255, not " + v;
        return 2;
      }
      o->width = static_cast<unsigned>(n);
    } else if (a == "--count") {
      if (!value(&v)) return 2;
      if (!ParseLong(v, &n) || n < 1) {
        *error = "--count wants a positive number, not " + v;
        return 2;
      }
      o->count = n;
    } else if (a == "--seconds") {
      if (!value(&v)) return 2;
      if (!ParseSeconds(v, &o->seconds)) {
        *error = "--seconds wants a positive number, not " + v;
        return 2;
      }
    } else if (a == "--ack") {
      o->ack = true;
    } else if (a == "--silent") {
      o->silent = true;
    } else if (a == "--status-reply") {
      o->status_reply = true;
    } else if (a == "--open") {
      o->open = true;
    } else if (a == "--json") {
      o->json = true;
    } else if (a == "--hex") {
      o->hex = true;
    } else {
      *error = "unknown argument for sim: " + a;
      return 2;
    }
  }
  // Counts occurrences, not kinds, so giving --tcp twice is refused too.
  if (transports > 1) {
    *error = "give only one of --tcp, --serial and --pty";
    return 2;
  }
  if (o->silent && (o->ack || o->status_reply)) {
    *error = "--silent cannot be combined with --ack or --status-reply";
    return 2;
  }
  // A negative value means the option was not given. With --count alone there is no time limit;
  // with neither, the default keeps the run from going on forever.
  if (o->count < 0 && o->seconds < 0) o->seconds = kDefaultSimSeconds;
  return 0;
}

// True when the packet put a text on the board, even one equal to the text before. A later packet
// for the same address replaces the earlier text.
bool ScreenBoard::Apply(const Packet& p) {
  if (!p.displays() || !p.ok()) return false;
  screens_[p.destination] = ScreenText(p, row_bytes_);
  return true;
}

// An empty result means no answer. The status reply is tested first, so with both --ack and
// --status-reply a status query gets the reply and no acknowledgement. The answer's source is the
// packet's destination: it speaks for the screen, not for the controller.
std::vector<uint8_t> AnswerFor(const Packet& p, const SimOptions& o) {
  if (o.silent || !p.ok()) return {};
  if (p.command == kStatusQuery && o.status_reply)
    return BuildFrame(kDriverBusAddress, p.destination, kStatusReply, kStatusReplyPayload);
  // An acknowledgement also settles a status query sent to that screen.
  if (o.ack && (p.displays() || p.command == kStatusQuery))
    return BuildFrame(kDriverBusAddress, p.destination, kAck);
  return {};
}

// Returns 1 only when the link cannot be opened. Failed exchanges later on are retried, so a run
// that never reached a driver still ends with 0.
int RunSim(const SimOptions& o, std::ostream& out, std::ostream& err) {
  std::string error;
  std::unique_ptr<SimLink> link;
  switch (o.transport) {
    case SimOptions::kTcp:
      // Takes no error text: a driver that is not listening shows up in Exchange, where the loop
      // reports it and tries again.
      link = OpenTcpLink(o.host, o.port);
      break;
    case SimOptions::kSerial:
      link = OpenSerialLink(o.device, &error);
      break;
    case SimOptions::kPty: {
      std::string path;
      link = OpenPtyLink(&path, &error);
      if (link) Line(out, o.json ? "{\"event\":\"pty\",\"path\":" + JsonString(path) + "}" : "pty " + path);
      break;
    }
  }
  if (!link) {
    err << "ddtool sim: " << error << '\n';
    return 1;
  }

  if (!o.json) {
    std::string how = o.silent ? "silent" : o.ack ? "acknowledging" : "not acknowledging";
    if (o.status_reply) how += ", answering status queries";
    std::string bound;
    if (o.count > 0) bound += ", " + std::to_string(o.count) + " frames";
    if (o.seconds > 0) bound += ", " + FormatSeconds(o.seconds) + " s";
    Line(out, "sim: controller " + HexByte(o.address) + " on " + link->Describe() + ", every " +
                  std::to_string(o.interval_ms) + " ms, " + how + bound);
  }

  const auto start = Clock::now();
  // Without a time bound the deadline is the clock's maximum, so the comparisons below need no
  // special case. 1.5 seconds become 1500 ms.
  const auto deadline =
      o.seconds > 0 ? start + std::chrono::milliseconds(static_cast<long long>(o.seconds * 1000))
                    : Clock::time_point::max();
  // An interval of 200 gives a wait of 200 ms, one of 20 gives 100 ms.
  const unsigned wait_ms = o.interval_ms > kMinSerialWaitMs ? o.interval_ms : kMinSerialWaitMs;
  std::deque<std::vector<uint8_t>> answers;
  // A row holds at most 63 text bytes, whatever the Width.
  ScreenBoard board(o.width ? std::min<size_t>(2 * o.width, 63) : 0);
  long frames = 0;
  long packets = 0;
  bool link_down = false;
  // Stays true until an exchange succeeds, so with --open the open request is repeated until it
  // has been delivered once.
  bool first = true;

  while (!StopRequested()) {
    // Failed tries count as well: --count 3 without a driver ends after three attempts. Answers
    // still queued at that point are not sent.
    if (o.count > 0 && frames >= o.count) break;
    if (Clock::now() >= deadline) break;

    std::vector<uint8_t> frame;
    // An answer takes the place of a poll. If one exchange brings three packets that need answers,
    // the next three turns carry them, oldest first.
    if (!answers.empty()) {
      frame = answers.front();
      answers.pop_front();
    } else {
      frame = BuildFrame(kDriverBusAddress, o.address, first && o.open ? kOpenRequest : kPoll);
    }
    // Decoding the frame just built gives its command and source, whether it came from the queue
    // or is new; the output and the resend below depend on them.
    const Packet sent = DecodePacket(frame);
    std::vector<std::vector<uint8_t>> received;
    ++frames;
    if (!link->Exchange(frame, wait_ms, &received, &error)) {
      // Only the first failure of an outage is reported; the flag silences the following ones
      // until an exchange succeeds.
      if (!link_down) {
        if (o.json)
          Line(out, "{\"event\":\"error\",\"message\":" + JsonString(error) + "}");
        else
          Line(out, "sim: " + error + " (is a driver serving controllers?); retrying");
      }
      link_down = true;
      // The frame was not delivered: an answer due is sent again next time.
      if (sent.command == kAck || sent.command == kStatusReply) answers.push_front(frame);
    } else {
      if (link_down && !o.json) Line(out, "sim: connected");
      link_down = false;
      first = false;
      // Polls are left out of the output, as they would bury the answers and open requests.
      if (sent.command != kPoll) {
        if (o.json)
          Line(out, SentJson(sent));
        else
          Line(out, "-> " + std::string(sent.command == kAck ? "ack" : sent.kind) + " from " +
                        AddressName(sent.source) + " (" + HexByte(sent.source) + ")");
      }
    }

    // Also runs after a failed exchange, so packets that Exchange had already stored are still
    // shown and answered.
    for (const auto& wire : received) {
      const Packet p = DecodePacket(wire);
      ++packets;
      if (o.json) {
        Line(out, PacketJson(p));
      } else {
        Line(out, "<- " + DescribePacket(p));
        if (o.hex) Line(out, "   " + HexText(p.wire.data(), p.wire.size()));
      }
      if (board.Apply(p)) {
        // Apply has just stored this address, so at() finds it.
        const std::string& text = board.screens().at(p.destination);
        if (o.json)
          Line(out, ScreenJson(p.destination, text));
        else
          Line(out, "   screen " + HexByte(p.destination) + " (" + AddressName(p.destination) +
                        ") shows: " + text);
      }
      std::vector<uint8_t> answer = AnswerFor(p, o);
      if (!answer.empty()) answers.push_back(answer);
    }

    // The pause, cut short by the time bound.
    const auto wake = Clock::now() + std::chrono::milliseconds(o.interval_ms);
    // Sleeps in steps of 10 ms so that a stop request or the deadline ends a pause of up to a
    // minute promptly.
    while (!StopRequested() && Clock::now() < wake && Clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  // The JSON end event carries only the totals, since each screen change was already an event; the
  // text form lists the last text of every screen again.
  if (o.json) {
    Line(out, "{\"event\":\"end\",\"frames\":" + std::to_string(frames) +
                  ",\"packets\":" + std::to_string(packets) + "}");
  } else {
    Line(out, "sim: ended after " + std::to_string(frames) + " frames, " +
                  std::to_string(packets) + " packets received");
    for (const auto& [address, text] : board.screens())
      Line(out, "   screen " + HexByte(address) + " (" + AddressName(address) + "): " + text);
  }
  return 0;
}

}  // namespace ddtool
