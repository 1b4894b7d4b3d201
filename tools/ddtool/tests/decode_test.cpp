// The tool's frame codec against literal wire bytes: every packet kind the driver sends, the
// frames the simulated controller and its screens send, and the faults a decoder must report.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "frame_decode.h"
#include "gbk_text.h"
#include "sim.h"
#include "test_support.h"
#include "wireless/packets.h"

using namespace dd;  // the driver's own names, as its code uses them

using testing_support::Hex;
using testing_support::HexOf;

namespace ddtool {
namespace {

// "请A001到 3号窗口" in GBK.
const char* const kCallGbkHex = "C7 EB 41 30 30 31 B5 BD 20 33 BA C5 B4 B0 BF DA";
// Five Chinese characters of two bytes and six single-byte characters make 16 bytes, the hex
// length 10 that stands before this text in the frames below.
const char* const kCallUtf8 = "请A001到 3号窗口";

// Turns hex text into a byte string, the form in which the driver's builders and GbkToUtf8 are
// given their texts.
std::string GbkBytes(const char* hex) {
  std::vector<uint8_t> b = Hex(hex);
  return std::string(b.begin(), b.end());
}

struct NumberCase {
  const char* wire;
  uint8_t command;
  const char* kind;
  uint8_t address;
  int window;
  int letter_code;
  char character;
  unsigned number;
  const char* ticket;
};

// In the second row 07 is the command and 00 05 the payload length; then 0C is window 12, 02 the
// code of the letter B, 42 the letter itself and 00 7B the number 123. The ticket pads its number
// to three digits, so 1 after A reads A001. The byte before the closing FF FF is the XOR of all
// bytes ahead of it, here F6.
TEST(DecodeNumbers, QueueNumberPacketsGiveWindowLetterCharacterAndNumber) {
  const NumberCase cases[] = {
      {"C3 21 01 01 05 00 05 05 01 41 00 01 A6 FF FF", 0x05, "line-number", 0xC3, 5, 1, 'A', 1,
       "A001"},
      {"E2 21 01 01 07 00 05 0C 02 42 00 7B F6 FF FF", 0x07, "twp-number", 0xE2, 12, 2, 'B', 123,
       "B123"},
      // A ticket made of one digit: letter code 0x22, the digit itself, number 0.
      {"E2 21 01 01 07 00 05 03 22 37 00 00 D7 FF FF", 0x07, "twp-number", 0xE2, 3, 0x22, '7', 0,
       "7000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wire);
    Packet p = DecodePacket(Hex(c.wire));
    EXPECT_TRUE(p.ok()) << p.error;
    EXPECT_TRUE(p.checksum_ok);
    EXPECT_EQ(p.command, c.command);
    EXPECT_EQ(p.kind, c.kind);
    EXPECT_EQ(p.destination, c.address);
    EXPECT_EQ(p.source, 0x21);
    EXPECT_EQ(p.window, c.window);
    EXPECT_EQ(p.letter_code, c.letter_code);
    EXPECT_EQ(p.character, c.character);
    EXPECT_EQ(p.number, c.number);
    EXPECT_EQ(p.ticket, c.ticket);
    EXPECT_TRUE(p.displays());
  }
}

// A status query shows nothing, so displays() has to be false for it. The open reply goes to a
// controller, whose address is 0x80, and not to a screen.
TEST(DecodeFixed, StatusQueryAndOpenReply) {
  Packet q = DecodePacket(Hex("E1 21 01 01 1A 00 05 02 00 00 00 00 DD FF FF"));
  EXPECT_TRUE(q.ok()) << q.error;
  EXPECT_EQ(q.kind, "status-query");
  EXPECT_EQ(q.destination, 0xE1);
  EXPECT_FALSE(q.displays());

  Packet o = DecodePacket(Hex("80 21 01 01 15 00 05 01 61 00 00 00 D1 FF FF"));
  EXPECT_TRUE(o.ok()) << o.error;
  EXPECT_EQ(o.kind, "open-reply");
  EXPECT_EQ(o.destination, 0x80);
  EXPECT_EQ(DescribePacket(o), "open reply to controller (0x80)");
}

// One text frame with the fields expected from it. The wire is a std::string because most rows
// splice the hex of the call text into it.
struct TextCase {
  const char* name;
  std::string wire;
  uint8_t command;
  uint8_t address;
  int count;
  int mode;
  unsigned display_time;
  int kind_byte;
  std::vector<std::string> texts;  // UTF-8
  std::string screen;
};

// The length field counts bytes before stuffing: the first frame says 0D, 13, though 15 bytes
// stand between it and the checksum, because each FF of the display time travels as FD FB. A line
// text has one length byte before it (10, then 06), a TWP text two (00 10, then 00 06).
TEST(DecodeTexts, TheThreeTextPacketsWithCountsModesTimesAndTexts) {
  const std::string call = kCallGbkHex;
  const TextCase cases[] = {
      // Display time 0xFFFF goes stuffed (FD FB FD FB).
      {"line text AB", "C1 21 01 01 A1 00 0D 03 01 00 00 01 FD FB FD FB 00 00 00 02 41 42 4E FF FF",
       0xA1, 0xC1, 1, 0, 0xFFFF, 0, {"AB"}, "AB"},
      {"line text, two texts", "C2 21 01 01 A1 00 22 03 02 03 00 01 00 64 00 00 00 10 " + call +
                                   " 06 41 30 30 31 20 33 2B FF FF",
       0xA1, 0xC2, 2, 3, 100, 0, {kCallUtf8, "A001 3"}, std::string(kCallUtf8) + " / A001 3"},
      {"TWP text, one text",
       "E1 21 01 01 A2 00 1C 00 01 00 00 01 FD FB FD FB 02 00 00 00 10 " + call + " 35 FF FF",
       0xA2, 0xE1, 1, 0, 0xFFFF, 0, {kCallUtf8}, kCallUtf8},
      {"TWP text, two texts",
       "E1 21 01 01 A2 00 24 00 02 05 00 01 00 0A 02 00 00 00 10 " + call +
           " 00 06 41 30 30 31 20 33 64 FF FF",
       0xA2, 0xE1, 2, 5, 10, 0, {kCallUtf8, "A001 3"}, std::string(kCallUtf8) + " / A001 3"},
      {"sub-command text",
       "E2 21 01 01 1B 00 1E 22 00 00 07 03 14 00 00 00 00 00 00 10 02 " + call + " BF FF FF",
       0x1B, 0xE2, 1, 0, 0, 7, {kCallUtf8}, kCallUtf8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Packet p = DecodePacket(Hex(c.wire));
    EXPECT_TRUE(p.ok()) << p.error;
    EXPECT_EQ(p.command, c.command);
    EXPECT_EQ(p.destination, c.address);
    EXPECT_EQ(p.text_count, c.count);
    EXPECT_EQ(p.mode, c.mode);
    EXPECT_EQ(p.display_time, c.display_time);
    EXPECT_EQ(p.kind_byte, c.kind_byte);
    // The loop below indexes both lists, so a differing size has to end the test here. The packet
    // keeps its texts as GBK bytes, which are converted only for the comparison.
    ASSERT_EQ(p.texts.size(), c.texts.size());
    for (size_t i = 0; i < c.texts.size(); ++i) EXPECT_EQ(GbkToUtf8(p.texts[i]), c.texts[i]);
    EXPECT_EQ(ScreenText(p), c.screen);
  }
}

// The decoder reads back what the driver's own builders make, including texts whose bytes
// need stuffing and the longest texts.
TEST(DecodeTexts, ReadsWhatTheDriversBuildersMake) {
  const std::string call = GbkBytes(kCallGbkHex);
  const std::string stuffed = "\xFF\xFD\xFE" + call;  // bytes that stuffing doubles
  const std::string long_text(255, 'x');
  // All builders write to this one buffer and set n to the length of their frame.
  uint8_t out[kPacketBytes];
  uint16_t n = 0;
  struct Built {
    const char* name;
    int result;
    uint8_t command;
    std::vector<std::string> texts;
  };
  std::vector<std::pair<Built, std::vector<uint8_t>>> built;
  // The builder runs while the argument of take is being made, so out and n already hold its frame
  // when the body copies them. The copy is needed because the next builder overwrites the buffer.
  auto take = [&](Built b) { built.push_back({b, std::vector<uint8_t>(out, out + n)}); };

  // Both bytes of the display time 0xFDFF need stuffing too, so the escape also occurs outside the
  // text.
  take({"twp text two", PackTwpText(0xE3, 2, 5, stuffed.c_str(), "EN", 0xFDFF, out, &n), 0xA2,
        {stuffed, "EN"}});
  // A text of 255 bytes has the length byte FF, which itself has to be stuffed.
  take({"twp text long", PackTwpText(0xE3, 1, 0, long_text.c_str(), "", 1, out, &n), 0xA2,
        {long_text}});
  take({"line text", PackLineScreenText(0xC4, 2, 3, call.c_str(), stuffed.c_str(), 7, out, &n),
        0xA1, {call, stuffed}});
  take({"sub-command", PackSubCommandText(0xE4, 7, stuffed.c_str(), out, &n), 0x1B, {stuffed}});
  for (const auto& [b, wire] : built) {
    SCOPED_TRACE(b.name);
    // 0 means that the builder succeeded; after any other result there is no frame worth decoding.
    ASSERT_EQ(b.result, 0);
    Packet p = DecodePacket(wire);
    EXPECT_TRUE(p.ok()) << p.error << " " << HexOf(wire);
    EXPECT_EQ(p.command, b.command);
    EXPECT_EQ(p.texts, b.texts);
  }
}

// Each row has to give exactly one error text. The second row's bytes XOR to DE, not DC, so it
// also settles that a wrong length is reported ahead of the checksum. The shortest frame is ten
// bytes: seven of header, the checksum and FF FF. The last two rows have correct checksums, so
// only their payload can be at fault.
TEST(DecodeFaults, MalformedFramesAreReportedNotTrusted) {
  struct Case {
    const char* wire;
    const char* error;
  } cases[] = {
      {"E1 21 01 01 1A 00 05 02 00 00 00 00 DE FF FF", "checksum mismatch"},
      {"E1 21 01 01 1A 00 06 02 00 00 00 00 DC FF FF", "length field 6 but 5 payload bytes"},
      {"E1 21 01 01 1A 00 05 02 00 00 00 00 DD FF", "no FF FF terminator"},
      {"E1 21 01 01 1A FF FF", "shorter than 10 bytes"},
      {"E1 21 01 01 1A 00 05 02 FD 10 00 00 DD FF FF", "bad byte stuffing"},
      // A text length that runs past the frame.
      {"C1 21 01 01 A1 00 0B 03 01 00 00 01 00 01 00 00 00 05 4D FF FF", "payload too short"},
      // A letter code that does not match its character.
      {"C3 21 01 01 05 00 05 05 02 41 00 01 A5 FF FF", "letter code does not match the character"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wire);
    Packet p = DecodePacket(Hex(c.wire));
    EXPECT_EQ(p.error, c.error);
    // A packet with an error must not change what a screen shows, so a fresh board refuses it.
    EXPECT_FALSE(ScreenBoard().Apply(p));
  }
}

TEST(Gbk, TextsAreShownInUtf8AndBadBytesStayVisible) {
  EXPECT_EQ(GbkToUtf8(GbkBytes(kCallGbkHex)), kCallUtf8);
  EXPECT_EQ(GbkToUtf8(GbkBytes("C7 EB 2A B5 BD 23 BA C5 B4 B0 BF DA")), "请*到#号窗口");
  EXPECT_EQ(GbkToUtf8("plain"), "plain");
  // A lead byte without its trail, and a byte that leads nothing.
  EXPECT_EQ(GbkToUtf8(GbkBytes("41 C7")), "A\\xC7");
  // Decoding goes on after a byte it cannot use: 80 is written out as an escape and the 41 behind
  // it still becomes A.
  EXPECT_EQ(GbkToUtf8(GbkBytes("80 41")), "\\x80A");
}

// BuildFrame takes the destination first. These frames go to 0x21, the address that the driver's
// packets name as their source. Without a payload the length is 00 00 and the frame has the
// minimum of ten bytes.
TEST(ControllerFrames, PollsAcksAndStatusRepliesAsTheScreensSendThem) {
  EXPECT_EQ(HexOf(BuildFrame(0x21, 0x80, kPoll)), "21 80 01 01 01 00 00 A0 FF FF");
  EXPECT_EQ(HexOf(BuildFrame(0x21, 0x80, kOpenRequest)), "21 80 01 01 14 00 00 B5 FF FF");
  EXPECT_EQ(HexOf(BuildFrame(0x21, 0xE1, kAck)), "21 E1 01 01 61 00 00 A1 FF FF");
  // Payload bytes FF and FD are stuffed; the checksum covers the unstuffed bytes.
  EXPECT_EQ(HexOf(BuildFrame(0x21, 0xE1, 0x68, {0xFF, 0xFD})),
            "21 E1 01 01 68 00 02 FD FB FD F9 A8 FF FF");
}

// The splitter keeps an unfinished tail from one Feed to the next and appends finished frames to
// the list without clearing it. The first Feed brings one whole frame and five bytes of the
// second; the other Feed brings the rest.
TEST(ControllerFrames, SplitterCutsAStreamAtEveryTerminator) {
  FrameSplitter s;
  std::vector<std::vector<uint8_t>> frames;
  std::vector<uint8_t> a = Hex("E1 21 01 01 1A 00 05 02 00 00 00 00 DD FF FF");
  std::vector<uint8_t> b = Hex("80 21 01 01 15 00 05 01 61 00 00 00 D1 FF FF");
  std::vector<uint8_t> stream = a;
  stream.insert(stream.end(), b.begin(), b.begin() + 5);
  s.Feed(stream.data(), stream.size(), &frames);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0], a);
  s.Feed(b.data() + 5, b.size() - 5, &frames);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[1], b);

  // Noise without a terminator is dropped at the limit instead of growing.
  std::vector<uint8_t> noise(FrameSplitter::kMaxPending + 10, 0x55);
  // The noise is ten bytes longer than the limit, so some of it has to be dropped for pending() to
  // stay below the limit. It must not come out as a frame either.
  s.Feed(noise.data(), noise.size(), &frames);
  EXPECT_LT(s.pending(), FrameSplitter::kMaxPending);
  EXPECT_EQ(frames.size(), 2u);
}

// An answer swaps the two addresses: a text sent to C1 from 21 is acknowledged to 21 from C1. With
// no option set nothing is answered, and an open reply gets no answer even when acknowledging is
// on.
TEST(SimAnswers, AcknowledgeAnswerOrStaySilentAsTold) {
  const Packet text = DecodePacket(
      Hex("C1 21 01 01 A1 00 0D 03 01 00 00 01 FD FB FD FB 00 00 00 02 41 42 4E FF FF"));
  const Packet query = DecodePacket(Hex("E1 21 01 01 1A 00 05 02 00 00 00 00 DD FF FF"));
  const Packet open = DecodePacket(Hex("80 21 01 01 15 00 05 01 61 00 00 00 D1 FF FF"));
  SimOptions ack, status, silent, quiet;
  ack.ack = true;
  status.status_reply = true;
  silent.silent = true;
  struct Case {
    const char* name;
    const Packet& p;
    const SimOptions& o;
    std::string answer;
  } cases[] = {
      {"ack a text", text, ack, "21 C1 01 01 61 00 00 81 FF FF"},
      {"ack a status query", query, ack, "21 E1 01 01 61 00 00 A1 FF FF"},
      {"status reply", query, status, "21 E1 01 01 68 00 08 02 00 00 00 00 00 01 00 A3 FF FF"},
      {"no ack asked", text, quiet, ""},
      {"silent", query, silent, ""},
      {"open reply needs no answer", open, ack, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(HexOf(AnswerFor(c.p, c.o)), c.answer);
  }
  // The status reply is one the driver accepts: a data length of at least 8.
  Packet reply = DecodePacket(AnswerFor(query, status));
  EXPECT_EQ(reply.kind, "status-reply");
  EXPECT_GE(reply.length, 8);
  EXPECT_TRUE(reply.ok()) << reply.error;
}

// The board keeps one text per address. A number packet is shown as its ticket and window, a text
// packet as its text. The status query to E1 returns false and leaves the call shown there in
// place.
TEST(SimScreens, EachScreenShowsItsLatestPacket) {
  ScreenBoard board;
  const std::string call = kCallGbkHex;
  EXPECT_TRUE(board.Apply(DecodePacket(Hex("C3 21 01 01 05 00 05 05 01 41 00 01 A6 FF FF"))));
  EXPECT_TRUE(board.Apply(DecodePacket(
      Hex("E1 21 01 01 A2 00 1C 00 01 00 00 01 FD FB FD FB 02 00 00 00 10 " + call + " 35 FF FF"))));
  EXPECT_FALSE(board.Apply(DecodePacket(Hex("E1 21 01 01 1A 00 05 02 00 00 00 00 DD FF FF"))));
  ASSERT_EQ(board.screens().size(), 2u);
  EXPECT_EQ(board.screens().at(0xC3), "A001 -> window 5");
  EXPECT_EQ(board.screens().at(0xE1), kCallUtf8);

  // With the screens' Width, a TWP text of two rows shows them apart; blank rows are left out.
  ScreenBoard rows(16);
  // Sixteen spaces fill the second row, so the text length grows from 10 to 20 hex and the payload
  // from 1C to 2C. The even number of spaces cancels out in the XOR, and so do the two length
  // changes, which leaves the checksum at 35 as in the shorter frame.
  const Packet two = DecodePacket(Hex(
      "E1 21 01 01 A2 00 2C 00 01 00 00 01 FD FB FD FB 02 00 00 00 20 " + call +
      " 20 20 20 20 20 20 20 20 20 20 20 20 20 20 20 20 35 FF FF"));
  ASSERT_TRUE(two.ok()) << two.error;
  EXPECT_TRUE(rows.Apply(two));
  EXPECT_EQ(rows.screens().at(0xE1), kCallUtf8);
  // Here both rows of 16 bytes hold the call, so both are kept and joined with a bar.
  const Packet history = DecodePacket(Hex(
      "E1 21 01 01 A2 00 2C 00 01 00 00 01 FD FB FD FB 02 00 00 00 20 " + call + " " + call +
      " 6C FF FF"));
  ASSERT_TRUE(history.ok()) << history.error;
  EXPECT_TRUE(rows.Apply(history));
  EXPECT_EQ(rows.screens().at(0xE1), std::string(kCallUtf8) + " | " + kCallUtf8);
}

// Only the event and the command are tied to the start of the line; the other fields may follow in
// any order.
TEST(Json, PacketLinesCarryTheDecodedFields) {
  const std::string j =
      PacketJson(DecodePacket(Hex("E2 21 01 01 07 00 05 0C 02 42 00 7B F6 FF FF")));
  EXPECT_EQ(j.rfind("{\"event\":\"packet\",\"command\":\"0x07\"", 0), 0u) << j;
  for (const char* field : {"\"address\":\"0xE2\"", "\"window\":12", "\"letter_code\":2",
                            "\"char\":\"B\"", "\"number\":123", "\"ticket\":\"B123\"",
                            "\"hex\":\"E2 21 01 01 07 00 05 0C 02 42 00 7B F6 FF FF\""})
    EXPECT_NE(j.find(field), std::string::npos) << field << " in " << j;
  // The quote, the backslash and the newline have short escapes, while the control byte 01 is
  // written as a four-digit code.
  EXPECT_EQ(JsonString("a\"b\\c\n\x01"), "\"a\\\"b\\\\c\\n\\u0001\"");
}

}  // namespace
}  // namespace ddtool
