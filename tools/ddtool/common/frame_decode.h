// Reading and writing wireless frames from the controller's side: building the frames a
// controller sends, cutting a byte stream into frames, unstuffing and checking them, and
// decoding every packet the driver sends into its fields. The tool's own codec, written apart
// from the driver's, so that a fault in one is caught by the other.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ddtool {

// Command bytes of the frames (byte 4).
constexpr uint8_t kPoll = 0x01;
constexpr uint8_t kOpenRequest = 0x14;
constexpr uint8_t kOpenReply = 0x15;
constexpr uint8_t kAck = 0x61;
constexpr uint8_t kStatusReply = 0x68;
constexpr uint8_t kStatusQuery = 0x1A;
constexpr uint8_t kLineNumber = 0x05;
constexpr uint8_t kTwpNumber = 0x07;
constexpr uint8_t kLineText = 0xA1;
constexpr uint8_t kTwpText = 0xA2;
constexpr uint8_t kSubCommandText = 0x1B;

constexpr uint8_t kDriverBusAddress = 0x21;  // byte 1 of the driver's frames, byte 0 of ours
constexpr size_t kHeaderBytes = 7;
constexpr size_t kFrameExtra = 10;  // header, checksum, FF FF

// A frame as a controller or screen sends it: header, payload, XOR checksum, stuffed, FF FF.
std::vector<uint8_t> BuildFrame(uint8_t destination, uint8_t source, uint8_t command,
                                const std::vector<uint8_t>& payload = {});

// Removes the stuffing of a wire frame (terminator included); the FF FF stays at the end.
// False when a 0xFD is followed by anything but 0xFB or 0xF9 or stands last.
bool Unstuff(const std::vector<uint8_t>& wire, std::vector<uint8_t>* frame);

// Collects bytes of a serial line and hands out whole frames, cut at the first FF FF.
class FrameSplitter {
 public:
  // Appends bytes; complete frames go to `frames`. A run of kMaxPending bytes without a
  // terminator is dropped, so noise cannot grow the buffer without bound.
  void Feed(const uint8_t* data, size_t count, std::vector<std::vector<uint8_t>>* frames);
  size_t pending() const { return buffer_.size(); }
  static constexpr size_t kMaxPending = 4096;

 private:
  std::vector<uint8_t> buffer_;
};

struct Packet {
  std::vector<uint8_t> wire;   // as received, stuffed, FF FF included
  std::vector<uint8_t> frame;  // unstuffed, FF FF included
  std::string error;           // empty when the frame is well formed
  uint8_t destination = 0;     // byte 0: the screen's (or controller's) bus address
  uint8_t source = 0;          // byte 1
  uint8_t command = 0;
  uint16_t length = 0;  // the length field
  bool checksum_ok = false;
  std::string kind;  // "open-reply", "status-query", "line-number", ... "unknown"

  // Queue-number packets (0x05, 0x07).
  int window = 0;
  int letter_code = 0;
  char character = 0;
  unsigned number = 0;
  std::string ticket;  // character and number as the caller wrote them: "A001"

  // Text packets (0xA1, 0xA2, 0x1B): count, mode and display time, or the kind byte of 0x1B.
  int text_count = 0;
  int mode = 0;
  unsigned display_time = 0;
  int kind_byte = 0;
  std::vector<std::string> texts;  // GBK bytes, as sent

  bool ok() const { return error.empty(); }
  // True for the packets that show something on a screen.
  bool displays() const;
};

// Decodes one wire frame (stuffed, ending FF FF).
Packet DecodePacket(const std::vector<uint8_t>& wire);

// What the packet is, in one line of UTF-8 text.
std::string DescribePacket(const Packet& p);
// What the screen shows after the packet (texts in UTF-8, trailing blanks removed); empty for
// packets that show nothing. With `row_bytes` (a TWP screen's 2 x Width) the texts of a text
// packet are cut into the screen's rows, shown joined by " | ".
std::string ScreenText(const Packet& p, size_t row_bytes = 0);
// One JSON object (no line end): {"event":"packet","command":"0x07","address":"0xE1",...}.
std::string PacketJson(const Packet& p);

// "TWP screen 1" for 0xE1, "line screen 3" for 0xC3, "controller" otherwise.
std::string AddressName(uint8_t address);

}  // namespace ddtool
