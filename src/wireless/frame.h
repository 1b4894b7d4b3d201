// The wireless frame: header, payload, XOR checksum, byte stuffing and the FF FF terminator.
#pragma once

#include <cstddef>
#include <cstdint>

namespace dd {

// Command bytes (byte 4).
constexpr uint8_t kCmdPoll = 0x01;
constexpr uint8_t kCmdOpenRequest = 0x14;
constexpr uint8_t kCmdOpenReply = 0x15;
constexpr uint8_t kCmdAck = 0x61;
constexpr uint8_t kCmdStatusReply = 0x68;
constexpr uint8_t kCmdStatusQuery = 0x1A;
constexpr uint8_t kCmdLineNumber = 0x05;
constexpr uint8_t kCmdTwpNumber = 0x07;
constexpr uint8_t kCmdLineText = 0xA1;
constexpr uint8_t kCmdTwpText = 0xA2;
constexpr uint8_t kCmdSubCommandText = 0x1B;
constexpr uint8_t kSubCommandText = 0x22;

constexpr uint8_t kDriverAddress = 0x21;  // byte 1 of every frame the driver builds
constexpr size_t kFrameOverhead = 10;     // 7 header bytes, checksum, terminator

// Every frame ends with FF FF; stuffing keeps the pair out of the rest of the frame.
constexpr uint8_t kTerminator = 0xFF;
constexpr size_t kTerminatorBytes = 2;
constexpr size_t kChecksumFromEnd = 3;  // the checksum byte, then FF FF

// True when the `count` bytes at `bytes` end with the terminator.
inline bool EndsWithTerminator(const uint8_t* bytes, size_t count) {
  return count >= kTerminatorBytes && bytes[count - 1] == kTerminator &&
         bytes[count - 2] == kTerminator;
}

// Stuffs n bytes (byte 0 through the checksum) into `out`, which holds 2 * n bytes; returns the
// count written. The caller appends FF FF.
uint32_t EscapeFrame(uint32_t n, const uint8_t* in, uint8_t* out);
// Unstuffs in place from `first` (0 serial, 4 network) up to the last two bytes (the
// terminator) of the n bytes in `buffer`; returns the new count, terminator included.
uint32_t UnescapeFrame(uint8_t* buffer, uint32_t first, uint32_t n);
// XOR of `count` bytes.
uint8_t FrameChecksum(const uint8_t* bytes, size_t count);

}  // namespace dd
