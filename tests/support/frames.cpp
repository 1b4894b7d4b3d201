/*
 * Builds controller frames for tests: MakeFrame lays out the plain bytes and Stuff turns them into
 * wire form.
 */
#include "frames.h"

#include "wireless/frame.h"

namespace testing_support {

using dd::EscapeFrame;
using dd::FrameChecksum;

std::vector<uint8_t> MakeFrame(uint8_t destination, uint8_t source, uint8_t command,
                               const std::vector<uint8_t>& payload) {
  std::vector<uint8_t> f;
  // Ten bytes surround the payload: seven of header, one checksum and two closing FF.
  f.reserve(payload.size() + 10);
  for (const uint8_t b : {destination, source, uint8_t{0x01}, uint8_t{0x01}, command,
                          static_cast<uint8_t>(payload.size() >> 8),
                          static_cast<uint8_t>(payload.size() & 0xFF)})
    f.push_back(b);
  f.insert(f.end(), payload.begin(), payload.end());
  f.push_back(FrameChecksum(f.data(), f.size()));
  f.push_back(0xFF);
  f.push_back(0xFF);
  return f;
}

std::vector<uint8_t> Stuff(const std::vector<uint8_t>& frame) {
  std::vector<uint8_t> out(2 * frame.size() + 2);
  // The closing FF FF stays out of the escaping and is put back afterwards, so the frame must hold
  // at least two bytes.
  const uint32_t n = EscapeFrame(static_cast<uint32_t>(frame.size() - 2), frame.data(), out.data());
  out.resize(n);
  out.push_back(0xFF);
  out.push_back(0xFF);
  return out;
}

}  // namespace testing_support
