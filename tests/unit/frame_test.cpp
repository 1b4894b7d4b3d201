// Byte stuffing, unstuffing and the checksum of the wireless frame.
#include "wireless/frame.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "test_support.h"

using namespace dd;  // the driver's own names, as its code uses them

namespace {

using testing_support::Hex;
using testing_support::HexOf;

std::vector<uint8_t> Escape(const std::vector<uint8_t>& in) {
  std::vector<uint8_t> out(2 * in.size() + 2, 0xEE);
  const uint32_t n = EscapeFrame(static_cast<uint32_t>(in.size()), in.data(), out.data());
  out.resize(n);
  return out;
}

// Unstuffs an exact-size heap copy, so that any read or write past the input shows.
std::vector<uint8_t> Unescape(const std::vector<uint8_t>& in, uint32_t first) {
  std::vector<uint8_t> buffer(in);
  const uint32_t n = UnescapeFrame(buffer.data(), first, static_cast<uint32_t>(buffer.size()));
  EXPECT_LE(n, in.size());
  buffer.resize(n);
  return buffer;
}

TEST(EscapeFrame, StuffsFFAndFD) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"01 FF FD FE", "01 FD FB FD F9 FE"},
      {"FF", "FD FB"},
      {"FD", "FD F9"},
      {"FF FF", "FD FB FD FB"},
      {"FB F9 FC FE 00", "FB F9 FC FE 00"},
  };
  for (const Case& c : cases) EXPECT_EQ(HexOf(Escape(Hex(c.in))), c.out) << c.in;
  EXPECT_TRUE(Escape({}).empty());
}

TEST(UnescapeFrame, LiteralExamples) {
  struct Case {
    const char* in;
    uint32_t first;
    const char* out;
  } cases[] = {
      {"05 FD FB 07 FF FF", 0, "05 FF 07 FF FF"},
      {"FD 10 FF FF", 0, "14 FF FF"},  // any byte after FD is XORed with 04
      {"01 FD F9 FF FF", 0, "01 FD FF FF"},
      {"01 02 FF FF", 0, "01 02 FF FF"},
      // Network link: the 4-digit ASCII prefix is left alone, even a byte that looks like FD.
      {"30 30 30 35 05 FD FB FF FF", 4, "30 30 30 35 05 FF FF FF"},
      {"FD 30 30 35 FD F9 FF FF", 4, "FD 30 30 35 FD FF FF"},
      // The terminator is not examined.
      {"01 FF FD", 0, "01 FF FD"},
      // Two escapes in a row; the rewritten byte is not examined again.
      {"FD FD FD F9 FF FF", 0, "F9 FD FF FF"},
  };
  for (const Case& c : cases) EXPECT_EQ(HexOf(Unescape(Hex(c.in), c.first)), c.out) << c.in;
}

TEST(UnescapeFrame, EscapeRightBeforeTerminatorStaysInBounds) {
  // The FD takes the terminator's first byte with it; what is left no longer ends FF FF, and
  // the links reject it for that.
  EXPECT_EQ(HexOf(Unescape(Hex("01 FD FF FF"), 0)), "01 FB FF");
  EXPECT_EQ(HexOf(Unescape(Hex("FD FF FF"), 0)), "FB FF");
  EXPECT_EQ(HexOf(Unescape(Hex("30 30 30 33 FD FF FF"), 4)), "30 30 30 33 FB FF");
}

TEST(UnescapeFrame, ShortBuffersAndOffsetsPastTheEnd) {
  struct Case {
    const char* in;
    uint32_t first;
  } cases[] = {
      {"", 0}, {"FD", 0}, {"FD FD", 0}, {"FD FD", 1}, {"30 30 30 30 FF FF", 4},
      {"FD FD FD", 2}, {"FD FD FD", 100},
  };
  for (const Case& c : cases) {
    const std::vector<uint8_t> in = Hex(c.in);
    EXPECT_EQ(Unescape(in, c.first), in) << c.in << " from " << c.first;
  }
  EXPECT_EQ(UnescapeFrame(nullptr, 0, 10), 10u);
}

TEST(UnescapeFrame, UndoesEscapeFrame) {
  // Deterministic random frames: stuffed, terminated, then unstuffed give the original back.
  std::mt19937 random(20110);
  std::uniform_int_distribution<int> length(0, 300);
  std::uniform_int_distribution<int> pick(0, 7);
  for (int round = 0; round < 300; ++round) {
    std::vector<uint8_t> frame(static_cast<size_t>(length(random)));
    // Heavy on FF and FD so that stuffing is exercised everywhere.
    for (auto& b : frame) {
      const int p = pick(random);
      b = p == 0 ? 0xFF : p == 1 ? 0xFD : static_cast<uint8_t>(random());
    }
    std::vector<uint8_t> wire = Escape(frame);
    wire.push_back(0xFF);
    wire.push_back(0xFF);
    std::vector<uint8_t> expected = frame;
    expected.push_back(0xFF);
    expected.push_back(0xFF);
    ASSERT_EQ(Unescape(wire, 0), expected) << "round " << round;
  }
}

TEST(UnescapeFrame, AnyInputStaysInBounds) {
  std::mt19937 random(9002);
  std::uniform_int_distribution<int> length(0, 64);
  for (int round = 0; round < 2000; ++round) {
    std::vector<uint8_t> in(static_cast<size_t>(length(random)));
    for (auto& b : in) b = (random() & 1) ? 0xFD : static_cast<uint8_t>(random());
    const uint32_t first = static_cast<uint32_t>(random() % 8);
    Unescape(in, first);
  }
}

TEST(FrameChecksum, XorOfAllBytes) {
  // The status query to E1: the checksum of bytes 0 to 11 is DD.
  const std::vector<uint8_t> query = Hex("E1 21 01 01 1A 00 05 02 00 00 00 00");
  EXPECT_EQ(FrameChecksum(query.data(), query.size()), 0xDD);
  const std::vector<uint8_t> open = Hex("80 21 01 01 15 00 05 01 61 00 00 00");
  EXPECT_EQ(FrameChecksum(open.data(), open.size()), 0xD1);
  EXPECT_EQ(FrameChecksum(query.data(), 0), 0);
}

}  // namespace
