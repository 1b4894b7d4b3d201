/*
 * Turns wire bytes into decoded packets and those into text. FrameSplitter cuts a byte stream at
 * FF FF; DecodePacket unstuffs one frame, checks its framing and passes the payload to the decoder
 * for its command; DescribePacket, ScreenText and PacketJson render the resulting Packet. The
 * first fault found stays in Packet::error, except that a payload field running past the end takes
 * the place of other payload faults. Texts stay GBK bytes in the Packet and become UTF-8 on
 * output. BuildFrame goes the other way, from fields to a stuffed frame.
 */
#include "frame_decode.h"

#include <cstdio>

#include "gbk_text.h"

namespace ddtool {

namespace {

constexpr uint8_t kTerminator = 0xFF;
constexpr uint8_t kEscape = 0xFD;
constexpr uint8_t kEscapedFF = 0xFB;  // FD FB stands for FF
constexpr uint8_t kEscapedFD = 0xF9;  // FD F9 stands for FD
constexpr uint8_t kSubCommand = 0x22;

uint8_t Xor(const std::vector<uint8_t>& bytes, size_t count) {
  uint8_t x = 0;
  for (size_t i = 0; i < count; ++i) x ^= bytes[i];
  return x;
}

// High byte first: 01 2C gives 300. There is no range check here, so the caller must know that at
// + 1 lies inside the frame.
unsigned Be16(const std::vector<uint8_t>& f, size_t at) {
  return (static_cast<unsigned>(f[at]) << 8) | f[at + 1];
}

// The payload fields of each command. `end` is the index of the checksum, so the payload is
// f[7 .. end-1]; every read is checked against it.
struct Reader {
  const std::vector<uint8_t>& f;
  size_t end;
  std::string* error;
  // Keeps only the first complaint, in the reader's own error text rather than in Packet::error,
  // so that DecodePacket can decide which of the two to report.
  bool Has(size_t at, size_t count) {
    if (at + count <= end) return true;
    if (error->empty()) *error = "payload too short";
    return false;
  }
  // A text that does not fit comes back empty; the decoders still push it, so the packet then
  // holds an empty entry in its place.
  std::string Text(size_t at, size_t count) {
    if (!Has(at, count)) return {};
    return std::string(reinterpret_cast<const char*>(f.data()) + at, count);
  }
};

// Payload of five bytes: window, letter code, character, two-byte number. For example 02 01 41 00
// 07 is window 2, letter code 1, 'A' and 7, which makes the ticket "A007".
void DecodeNumber(Packet& p, Reader& r) {
  if (p.length != 5 && p.error.empty()) p.error = "length field is not 5";
  if (!r.Has(7, 5)) return;
  p.window = p.frame[7];
  p.letter_code = p.frame[8];
  p.character = static_cast<char>(p.frame[9]);
  p.number = Be16(p.frame, 10);
  char buf[16];
  // Pads to at least three digits; a larger number keeps all of its digits, at most five because
  // the field has 16 bits.
  std::snprintf(buf, sizeof buf, "%03u", p.number);
  p.ticket = std::string(1, p.character) + buf;
  // The letter code repeats the character: 1 to 26 stand for 'A' to 'Z' and 27 to 36 for '0' to
  // '9', so code 28 must come with '1'.
  const bool letter = p.letter_code >= 1 && p.letter_code <= 26 &&
                      p.character == static_cast<char>('A' + p.letter_code - 1);
  const bool digit = p.letter_code >= 27 && p.letter_code <= 36 &&
                     p.character == static_cast<char>('0' + p.letter_code - 27);
  if (!letter && !digit && p.error.empty()) p.error = "letter code does not match the character";
}

void DecodeLineText(Packet& p, Reader& r) {
  if (!r.Has(7, 11)) return;
  if (p.frame[7] != 0x03 && p.error.empty()) p.error = "byte 7 is not 0x03";
  p.text_count = p.frame[8];
  p.mode = p.frame[9];
  p.display_time = Be16(p.frame, 12);
  size_t first = p.frame[17];
  p.texts.push_back(r.Text(18, first));
  // Eleven fixed bytes, 7 to 17, the last of them the length of the first text. A second text adds
  // its own length byte, hence 12 below: texts of 4 and 6 bytes need a length field of 22.
  size_t expected = first + 11;
  // The second length byte sits right behind the first text, so its place is known only once the
  // first length has been read. If it is missing, Has records the short payload.
  if (p.text_count == 2 && r.Has(18 + first, 1)) {
    size_t second = p.frame[18 + first];
    p.texts.push_back(r.Text(19 + first, second));
    expected = first + second + 12;
  }
  if (p.length != expected && p.error.empty()) p.error = "length field does not match the texts";
}

// Laid out like the line text, but each text length takes two bytes. The fixed part is therefore
// 12 bytes, 7 to 18, and 14 bytes are counted besides the texts when there are two.
void DecodeTwpText(Packet& p, Reader& r) {
  if (!r.Has(7, 12)) return;
  if ((p.frame[7] != 0x00 || p.frame[14] != 0x02) && p.error.empty())
    p.error = "bytes 7 and 14 are not 0x00 and 0x02";
  p.text_count = p.frame[8];
  p.mode = p.frame[9];
  p.display_time = Be16(p.frame, 12);
  size_t first = Be16(p.frame, 17);
  p.texts.push_back(r.Text(19, first));
  size_t expected = first + 12;
  if (p.text_count == 2 && r.Has(19 + first, 2)) {
    size_t second = Be16(p.frame, 19 + first);
    p.texts.push_back(r.Text(21 + first, second));
    expected = first + second + 14;
  }
  if (p.length != expected && p.error.empty()) p.error = "length field does not match the texts";
}

void DecodeSubCommandText(Packet& p, Reader& r) {
  if (!r.Has(7, 14)) return;
  if ((p.frame[7] != kSubCommand || p.frame[11] != 0x03 || p.frame[12] != 0x14 ||
       p.frame[20] != 0x02) &&
      p.error.empty())
    p.error = "fixed bytes of the sub-command text differ";
  p.kind_byte = p.frame[10];
  p.text_count = 1;
  // The length is in bytes 18 and 19, byte 20 is a fixed 0x02 checked above, and the text starts
  // at 21. That makes 14 payload bytes before the text, the same 14 the length check adds.
  size_t n = Be16(p.frame, 18);
  p.texts.push_back(r.Text(21, n));
  if (p.length != n + 14 && p.error.empty()) p.error = "length field does not match the text";
}

void DecodeFixed(Packet& p, Reader& r, const std::vector<uint8_t>& payload) {
  if (!r.Has(7, payload.size())) return;
  for (size_t i = 0; i < payload.size(); ++i) {
    if (p.frame[7 + i] != payload[i] && p.error.empty())
      p.error = "payload differs from the fixed form";
  }
}

// PacketJson puts these names out as "kind", so changing one changes the machine-readable output.
const char* KindOf(uint8_t command) {
  switch (command) {
    case kPoll:
      return "poll";
    case kOpenRequest:
      return "open-request";
    case kOpenReply:
      return "open-reply";
    case kAck:
      return "ack";
    case kStatusReply:
      return "status-reply";
    case kStatusQuery:
      return "status-query";
    case kLineNumber:
      return "line-number";
    case kTwpNumber:
      return "twp-number";
    case kLineText:
      return "line-text";
    case kTwpText:
      return "twp-text";
    case kSubCommandText:
      return "subcommand-text";
    default:
      return "unknown";
  }
}

}  // namespace

// The length field counts the payload before stuffing, so it does not grow when bytes are escaped.
// A payload byte FF goes out as FD FB, yet counts as one.
std::vector<uint8_t> BuildFrame(uint8_t destination, uint8_t source, uint8_t command,
                                const std::vector<uint8_t>& payload) {
  std::vector<uint8_t> raw = {destination,
                              source,
                              0x01,
                              0x01,
                              command,
                              static_cast<uint8_t>(payload.size() >> 8),
                              static_cast<uint8_t>(payload.size() & 0xFF)};
  raw.insert(raw.end(), payload.begin(), payload.end());
  // The checksum covers header and payload as they are before stuffing. It must be appended before
  // the loop below, because it can itself come out as FF or FD and then needs escaping too.
  raw.push_back(Xor(raw, raw.size()));
  std::vector<uint8_t> wire;
  for (uint8_t b : raw) {
    if (b == kTerminator) {
      wire.push_back(kEscape);
      wire.push_back(kEscapedFF);
    } else if (b == kEscape) {
      wire.push_back(kEscape);
      wire.push_back(kEscapedFD);
    } else {
      wire.push_back(b);
    }
  }
  // Only the terminator is written unescaped. With every FF in the body replaced, the first FF FF
  // on the wire can only be the end of the frame.
  wire.push_back(kTerminator);
  wire.push_back(kTerminator);
  return wire;
}

// Goes on after a bad escape and returns false at the end, so the caller still gets the bytes to
// look at. The last two bytes are copied unchecked; DecodePacket tests that they are the
// terminator.
bool Unstuff(const std::vector<uint8_t>& wire, std::vector<uint8_t>* frame) {
  frame->clear();
  if (wire.size() < 2) return false;
  bool ok = true;
  const size_t body = wire.size() - 2;
  for (size_t i = 0; i < body; ++i) {
    if (wire[i] != kEscape) {
      frame->push_back(wire[i]);
      continue;
    }
    if (i + 1 >= body) {
      ok = false;  // an escape with nothing after it
      frame->push_back(wire[i]);
      continue;
    }
    const uint8_t next = wire[++i];
    if (next != kEscapedFF && next != kEscapedFD) ok = false;
    // Flipping this one bit undoes both escapes: FB becomes FF and F9 becomes FD. Any other byte
    // is flipped as well, but has already made the result false.
    frame->push_back(static_cast<uint8_t>(next ^ 0x04));
  }
  frame->push_back(wire[body]);
  frame->push_back(wire[body + 1]);
  return ok;
}

// An unfinished frame stays in buffer_ until the next call, so a frame may arrive in pieces of any
// size. Finished frames are appended to what `frames` already holds.
void FrameSplitter::Feed(const uint8_t* data, size_t count,
                         std::vector<std::vector<uint8_t>>* frames) {
  for (size_t i = 0; i < count; ++i) {
    buffer_.push_back(data[i]);
    const size_t n = buffer_.size();
    // Tested before the size limit, so a frame whose terminator ends exactly at byte kMaxPending
    // is still handed out.
    if (n >= 2 && buffer_[n - 1] == kTerminator && buffer_[n - 2] == kTerminator) {
      frames->push_back(buffer_);
      buffer_.clear();
    } else if (n >= kMaxPending) {
      buffer_.clear();
    }
  }
}

bool Packet::displays() const {
  switch (command) {
    case kLineNumber:
    case kTwpNumber:
    case kLineText:
    case kTwpText:
    case kSubCommandText:
      return true;
    default:
      return false;
  }
}

Packet DecodePacket(const std::vector<uint8_t>& wire) {
  Packet p;
  p.wire = wire;
  const bool clean = Unstuff(wire, &p.frame);
  const std::vector<uint8_t>& f = p.frame;
  if (wire.size() < 2 || wire[wire.size() - 1] != kTerminator ||
      wire[wire.size() - 2] != kTerminator) {
    p.error = "no FF FF terminator";
    p.kind = "unknown";
    return p;
  }
  // Ten bytes are the header, the checksum and FF FF with no payload. Below that, the fixed
  // indexes that follow and f.size() - 3 would reach outside the frame.
  if (f.size() < kFrameExtra) {
    p.error = "shorter than 10 bytes";
    p.kind = "unknown";
    return p;
  }
  if (!clean) p.error = "bad byte stuffing";
  p.destination = f[0];
  p.source = f[1];
  p.command = f[4];
  p.length = static_cast<uint16_t>(Be16(f, 5));
  p.kind = KindOf(p.command);
  const size_t checksum_at = f.size() - 3;
  // The checksum is the last byte before FF FF. A frame with five payload bytes is 15 long
  // unstuffed, so bytes 0 to 11 are combined and compared with byte 12.
  p.checksum_ok = Xor(f, checksum_at) == f[checksum_at];
  if (static_cast<size_t>(p.length) + kFrameExtra != f.size() && p.error.empty())
    p.error = "length field " + std::to_string(p.length) + " but " +
              std::to_string(f.size() - kFrameExtra) + " payload bytes";
  if (!p.checksum_ok && p.error.empty()) p.error = "checksum mismatch";

  std::string payload_error;
  Reader r{f, checksum_at, &payload_error};
  // Taken before the payload decoders run, since they write to p.error too. They run even after a
  // framing fault, to fill in what can be read, but their findings then leave the framing error in
  // place.
  const bool framing_ok = p.error.empty();
  switch (p.command) {
    case kOpenReply:
      DecodeFixed(p, r, {0x01, 0x61, 0x00, 0x00, 0x00});
      break;
    case kStatusQuery:
      DecodeFixed(p, r, {0x02, 0x00, 0x00, 0x00, 0x00});
      break;
    case kLineNumber:
    case kTwpNumber:
      DecodeNumber(p, r);
      break;
    case kLineText:
      DecodeLineText(p, r);
      break;
    case kTwpText:
      DecodeTwpText(p, r);
      break;
    case kSubCommandText:
      DecodeSubCommandText(p, r);
      break;
    // Other commands, known or not, have only their framing checked; their payload is not looked
    // at.
    default:
      break;
  }
  // A field that runs past the frame says more than the mismatch it causes.
  if (framing_ok && !payload_error.empty()) p.error = payload_error;
  return p;
}

std::string AddressName(uint8_t address) {
  if (address >= 0xE0 && address <= 0xFE) return "TWP screen " + std::to_string(address - 0xE0);
  if (address >= 0xC0 && address <= 0xDF) return "line screen " + std::to_string(address - 0xC0);
  if (address == kDriverBusAddress) return "driver";
  return "controller";
}

namespace {

std::string TextsUtf8(const Packet& p, const char* separator, size_t row_bytes) {
  std::string out;
  for (size_t i = 0; i < p.texts.size(); ++i) {
    if (i) out += separator;
    const std::string& t = p.texts[i];
    if (row_bytes == 0 || t.size() <= row_bytes) {
      out += TrimRight(GbkToUtf8(t));
      continue;
    }
    // Rows are written whole by the driver, so a cut at the row width never splits a character.
    std::string rows;
    // Cuts the GBK bytes before converting them, because a row's width counts those and not UTF-8
    // bytes. With row_bytes 16, a text of 40 bytes gives rows of 16, 16 and 8; rows that are blank
    // after trimming are left out.
    for (size_t at = 0; at < t.size(); at += row_bytes) {
      std::string row = TrimRight(GbkToUtf8(t.substr(at, row_bytes)));
      if (row.empty()) continue;
      if (!rows.empty()) rows += " | ";
      rows += row;
    }
    out += rows;
  }
  return out;
}

std::string Plural(int n, const char* word) {
  return std::to_string(n) + " " + word + (n == 1 ? "" : "s");
}

}  // namespace

// Shows whatever was decoded, even when p.error is set. Only TWP texts are cut into rows; for the
// other text packets row_bytes has no effect.
std::string ScreenText(const Packet& p, size_t row_bytes) {
  switch (p.command) {
    case kLineNumber:
    case kTwpNumber:
      return p.ticket + " -> window " + std::to_string(p.window);
    case kLineText:
    case kTwpText:
    case kSubCommandText:
      return TextsUtf8(p, " / ", p.command == kTwpText ? row_bytes : 0);
    default:
      return {};
  }
}

std::string DescribePacket(const Packet& p) {
  const std::string to = AddressName(p.destination) + " (" + HexByte(p.destination) + ")";
  std::string d;
  switch (p.command) {
    case kOpenReply:
      d = "open reply to " + to;
      break;
    case kStatusQuery:
      d = "status query to " + to;
      break;
    case kLineNumber:
    case kTwpNumber:
      d = std::string(p.command == kLineNumber ? "line" : "TWP") + " number to " + to + ": " +
          p.ticket + ", window " + std::to_string(p.window) + " (letter code " +
          std::to_string(p.letter_code) + ")";
      break;
    case kLineText:
    case kTwpText: {
      d = std::string(p.command == kLineText ? "line" : "TWP") + " text to " + to + ": " +
          Plural(p.text_count, "text") + ", mode " + std::to_string(p.mode) + ", display time " +
          std::to_string(p.display_time);
      // Not trimmed, unlike in ScreenText, so the padding sent by the driver can be seen.
      for (const auto& t : p.texts) d += ", \"" + GbkToUtf8(t) + "\"";
      break;
    }
    case kSubCommandText:
      d = "sub-command text to " + to + ": kind " + std::to_string(p.kind_byte);
      for (const auto& t : p.texts) d += ", \"" + GbkToUtf8(t) + "\"";
      break;
    default:
      d = "command " + HexByte(p.command) + " (" + p.kind + ") to " + to;
  }
  if (!p.error.empty()) d += " [" + p.error + "]";
  return d;
}

std::string PacketJson(const Packet& p) {
  std::string j =
      "{\"event\":\"packet\",\"command\":" + JsonString(HexByte(p.command)) +
      ",\"kind\":" + JsonString(p.kind) + ",\"address\":" + JsonString(HexByte(p.destination)) +
      ",\"source\":" + JsonString(HexByte(p.source)) + ",\"length\":" + std::to_string(p.length) +
      ",\"checksum_ok\":" + (p.checksum_ok ? "true" : "false");
  switch (p.command) {
    case kLineNumber:
    case kTwpNumber:
      j += ",\"window\":" + std::to_string(p.window) +
           ",\"letter_code\":" + std::to_string(p.letter_code) + ",\"char\":" +
           JsonString(
               std::string(1, p.character >= 0x20 && p.character < 0x7F ? p.character : '?')) +
           ",\"number\":" + std::to_string(p.number) + ",\"ticket\":" + JsonString(p.ticket);
      break;
    case kLineText:
    case kTwpText:
      j += ",\"count\":" + std::to_string(p.text_count) + ",\"mode\":" + std::to_string(p.mode) +
           ",\"display_time\":" + std::to_string(p.display_time);
      break;
    case kSubCommandText:
      j += ",\"kind_byte\":" + std::to_string(p.kind_byte);
      break;
    default:
      break;
  }
  // The key is left out, not written as an empty list, when the packet holds no texts.
  if (!p.texts.empty()) {
    j += ",\"texts\":[";
    for (size_t i = 0; i < p.texts.size(); ++i) {
      if (i) j += ",";
      j += JsonString(GbkToUtf8(p.texts[i]));
    }
    j += "]";
  }
  if (!p.error.empty()) j += ",\"error\":" + JsonString(p.error);
  // The bytes as received, with stuffing and terminator, so the dump can be passed to DecodePacket
  // again once parsed.
  j += ",\"hex\":" + JsonString(HexText(p.wire.data(), p.wire.size())) + "}";
  return j;
}

}  // namespace ddtool
