#include "wireless/frame.h"

namespace dd {

namespace {

// Stuffing: 0xFF and 0xFD never travel bare inside a frame, so 0xFF 0xFF can end it.
constexpr uint8_t kEscape = 0xFD;
constexpr uint8_t kEscapedFF = 0xFB;  // 0xFF ^ kEscapeXor
constexpr uint8_t kEscapedFD = 0xF9;  // 0xFD ^ kEscapeXor
constexpr uint8_t kEscapeXor = 0x04;

}  // namespace

uint32_t EscapeFrame(uint32_t n, const uint8_t* in, uint8_t* out) {
  if (in == nullptr || out == nullptr) return 0;
  uint32_t written = 0;
  for (uint32_t i = 0; i < n; ++i) {
    const uint8_t b = in[i];
    if (b == 0xFF) {
      out[written++] = kEscape;
      out[written++] = kEscapedFF;
    } else if (b == kEscape) {
      out[written++] = kEscape;
      out[written++] = kEscapedFD;
    } else {
      out[written++] = b;
    }
  }
  return written;
}

uint32_t UnescapeFrame(uint8_t* buffer, uint32_t first, uint32_t n) {
  if (buffer == nullptr || n < kTerminatorBytes || first >= n - kTerminatorBytes) return n;
  // One pass with a read and a write position. It gives the same bytes as removing each 0xFD
  // and XORing its successor in place: the examined range is the original bytes before the
  // last two, and the byte after an 0xFD is consumed with it and never examined itself. An 0xFD
  // right before the terminator therefore takes the terminator's first byte (which becomes
  // 0xFB), and the links reject such a frame for its missing terminator.
  const uint32_t examined_end = n - kTerminatorBytes;
  uint32_t read = first;
  uint32_t write = first;
  while (read < examined_end) {
    uint8_t b = buffer[read++];
    if (b == kEscape) b = static_cast<uint8_t>(buffer[read++] ^ kEscapeXor);  // read < n here
    buffer[write++] = b;
  }
  while (read < n) buffer[write++] = buffer[read++];
  return write;
}

uint8_t FrameChecksum(const uint8_t* bytes, size_t count) {
  uint8_t sum = 0;
  if (bytes == nullptr) return sum;
  for (size_t i = 0; i < count; ++i) sum ^= bytes[i];
  return sum;
}

}  // namespace dd
