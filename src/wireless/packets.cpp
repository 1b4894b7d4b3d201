#include "wireless/packets.h"

#include <cstring>

#include "core/call_causes.h"
#include "core/decimal.h"
#include "core/log.h"
#include "core/text_utils.h"

namespace dd {

bool TicketFormValid(const char* ticket) {
  const uint8_t first = static_cast<uint8_t>(ticket == nullptr ? 0 : ticket[0]);
  return (first >= 'A' && first <= 'Z') || (first >= 'a' && first <= 'z') ||
         (first >= '0' && first <= '9');
}

void LogBadTicketForm(const char* ticket) {
  LogF(kLogPdj, kCauseTicketForm.Format, ticket == nullptr ? "" : ticket);
}

namespace {

// Frame positions of the header (before stuffing).
constexpr size_t kPosAddress = 0;
constexpr size_t kPosSource = 1;
constexpr size_t kPosFixed2 = 2;
constexpr size_t kPosFixed3 = 3;
constexpr size_t kPosCommand = 4;
constexpr size_t kPosLengthHigh = 5;
constexpr size_t kPosLengthLow = 6;
constexpr size_t kPosPayload = 7;
constexpr uint8_t kFixedHeaderByte = 0x01;  // bytes 2 and 3 of every frame the driver builds

// The fixed-size frames (open reply, status query, queue numbers) carry five payload bytes.
constexpr uint16_t kShortPayload = 5;

// A cleared work area for the frame before stuffing, with the common header set.
struct Frame {
  uint8_t Bytes[kMaxFrameUnstuffed];
};

void StartFrame(Frame& frame, uint8_t address, uint8_t command) {
  std::memset(frame.Bytes, 0, sizeof frame.Bytes);
  frame.Bytes[kPosAddress] = address;
  frame.Bytes[kPosSource] = kDriverAddress;
  frame.Bytes[kPosFixed2] = kFixedHeaderByte;
  frame.Bytes[kPosFixed3] = kFixedHeaderByte;
  frame.Bytes[kPosCommand] = command;
}

void PutBigEndian16(uint8_t* at, uint16_t value) {
  at[0] = static_cast<uint8_t>(value >> 8);
  at[1] = static_cast<uint8_t>(value & 0xFF);
}

// The one place where a frame is finished: length field, checksum over everything before it,
// stuffing, terminator. `payload_length` is L; the payload already stands from byte 7.
void FinishFrame(Frame& frame, uint16_t payload_length, uint8_t* out, uint16_t* out_length) {
  PutBigEndian16(frame.Bytes + kPosLengthHigh, payload_length);
  const size_t checksum_at = kPosPayload + payload_length;
  frame.Bytes[checksum_at] = FrameChecksum(frame.Bytes, checksum_at);
  uint32_t n = EscapeFrame(static_cast<uint32_t>(checksum_at + 1), frame.Bytes, out);
  out[n++] = kTerminator;
  out[n++] = kTerminator;
  *out_length = static_cast<uint16_t>(n);
}

// Numbers inside a packet keep the low bits of what the caller wrote (atoi rules, wrapping).
uint32_t PacketNumber(const char* text) {
  if (text == nullptr) return 0;
  return static_cast<uint32_t>(
      ParseDecimal(text, DecimalForm::kLeadingNumber, DecimalOverflow::kWrap).Value);
}

// The queue-number packets of both screen kinds; they differ only in the command byte.
int PackQueueNumber(uint8_t command, const char* ticket, const char* window, uint8_t address,
                    uint8_t* out, uint16_t* out_length) {
  if (ticket == nullptr) ticket = "";
  const uint8_t first = static_cast<uint8_t>(ticket[0]);
  uint8_t letter_code = 0;
  uint8_t sent = 0;
  if (first >= 'A' && first <= 'Z') {
    letter_code = static_cast<uint8_t>(first - 0x40);
    sent = first;
  } else if (first >= 'a' && first <= 'z') {
    letter_code = static_cast<uint8_t>(first - 0x60);
    sent = static_cast<uint8_t>(first - 0x20);
  } else if (first >= '0' && first <= '9') {
    letter_code = static_cast<uint8_t>(first - 0x15);
    sent = first;
  } else {
    LogBadTicketForm(ticket);
    return -1;
  }
  const uint16_t number = static_cast<uint16_t>(PacketNumber(ticket + 1));
  const uint8_t window_number = static_cast<uint8_t>(PacketNumber(window));

  Frame frame;
  StartFrame(frame, address, command);
  frame.Bytes[7] = window_number;
  frame.Bytes[8] = letter_code;
  frame.Bytes[9] = sent;
  PutBigEndian16(frame.Bytes + 10, number);
  FinishFrame(frame, kShortPayload, out, out_length);
  return 0;
}

// Cuts a text to at most kTextCut bytes at a character boundary, straight into the frame.
uint8_t PutCutText(uint8_t* at, const char* text) {
  return static_cast<uint8_t>(PackTextLines(at, text ? text : "", kTextCut, kTextCut, 0));
}

const char* OrEmpty(const char* text) { return text ? text : ""; }

}  // namespace

int PackOpenReply(uint8_t address, uint8_t* out, uint16_t* out_length) {
  Frame frame;
  StartFrame(frame, address, kCmdOpenReply);
  frame.Bytes[7] = 0x01;
  frame.Bytes[8] = kCmdAck;
  FinishFrame(frame, kShortPayload, out, out_length);
  return 0;
}

int PackStatusQuery(uint8_t address, uint8_t* out, uint16_t* out_length) {
  Frame frame;
  StartFrame(frame, address, kCmdStatusQuery);
  frame.Bytes[7] = 0x02;
  FinishFrame(frame, kShortPayload, out, out_length);
  return 0;
}

int PackLineScreenNumber(const char* ticket, const char* window, uint8_t address, uint8_t* out,
                         uint16_t* out_length) {
  return PackQueueNumber(kCmdLineNumber, ticket, window, address, out, out_length);
}

int PackTwpNumber(const char* ticket, const char* window, uint8_t address, uint8_t* out,
                  uint16_t* out_length) {
  return PackQueueNumber(kCmdTwpNumber, ticket, window, address, out, out_length);
}

int PackLineScreenText(uint8_t address, uint8_t count, uint8_t mode, const char* first,
                       const char* second, uint16_t display_time, uint8_t* out,
                       uint16_t* out_length) {
  Frame frame;
  StartFrame(frame, address, kCmdLineText);
  uint8_t* p = frame.Bytes;
  p[7] = 0x03;
  p[8] = count;
  p[9] = mode;
  p[11] = 0x01;
  PutBigEndian16(p + 12, display_time);
  const uint8_t first_length = PutCutText(p + 18, first);
  p[17] = first_length;
  uint16_t payload = static_cast<uint16_t>(first_length + 11);
  if (count == 2) {
    const size_t second_at = 18 + first_length;
    const uint8_t second_length = PutCutText(p + second_at + 1, second);
    p[second_at] = second_length;
    payload = static_cast<uint16_t>(first_length + second_length + 12);
  }
  FinishFrame(frame, payload, out, out_length);
  return 0;
}

int PackTwpText(uint8_t address, uint8_t count, uint8_t mode, const char* first, const char* second,
                uint16_t display_time, uint8_t* out, uint16_t* out_length) {
  // Texts go whole, so their length bounds the frame; the work area and the caller's output
  // area are sized for two texts of kMaxPacketText.
  first = OrEmpty(first);
  const size_t first_length = strnlen(first, kMaxPacketText + 1);
  size_t second_length = 0;
  if (count == 2) {
    second = OrEmpty(second);
    second_length = strnlen(second, kMaxPacketText + 1);
  }
  if (first_length > kMaxPacketText || second_length > kMaxPacketText) {
    LogF(kLogPdj, "[PackTwpText]显示文本超过[%d]字节，不生成数据包",
         static_cast<int>(kMaxPacketText));
    return -1;
  }

  Frame frame;
  StartFrame(frame, address, kCmdTwpText);
  uint8_t* p = frame.Bytes;
  p[8] = count;
  p[9] = mode;
  p[11] = 0x01;
  PutBigEndian16(p + 12, display_time);
  p[14] = 0x02;
  PutBigEndian16(p + 17, static_cast<uint16_t>(first_length));
  std::memcpy(p + 19, first, first_length);
  uint16_t payload = static_cast<uint16_t>(first_length + 12);
  if (count == 2) {
    const size_t second_at = 19 + first_length;
    PutBigEndian16(p + second_at, static_cast<uint16_t>(second_length));
    std::memcpy(p + second_at + 2, second, second_length);
    payload = static_cast<uint16_t>(first_length + second_length + 14);
  }
  FinishFrame(frame, payload, out, out_length);
  return 0;
}

int PackSubCommandText(uint8_t address, uint8_t kind, const char* text, uint8_t* out,
                       uint16_t* out_length) {
  Frame frame;
  StartFrame(frame, address, kCmdSubCommandText);
  uint8_t* p = frame.Bytes;
  p[7] = kSubCommandText;
  p[10] = kind;
  p[11] = 0x03;
  p[12] = 0x14;
  const uint8_t length = PutCutText(p + 21, text);
  PutBigEndian16(p + 18, length);
  p[20] = 0x02;
  FinishFrame(frame, static_cast<uint16_t>(length + 14), out, out_length);
  return 0;
}

}  // namespace dd
