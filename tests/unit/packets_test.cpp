// The seven packet builders, checked byte for byte against literal frames.
#include "wireless/packets.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/device_tables.h"
#include "tables_fixture.h"
#include "test_support.h"

using namespace dd;  // the driver's own names, as its code uses them

namespace {

using testing_support::Hex;
using testing_support::HexOf;

constexpr uint8_t kUntouched = 0xEE;
constexpr uint16_t kLengthUntouched = 0xBEEF;

// The output area the handler gives a builder: kPacketBytes, as an exact-size heap block so
// that a write past it shows under the address sanitizer.
struct Packet {
  std::vector<uint8_t> area = std::vector<uint8_t>(kPacketBytes, kUntouched);
  uint16_t length = kLengthUntouched;
  std::string hex() const { return HexOf(area.data(), length); }
  // The frame as the screen sees it after unstuffing, terminator included.
  std::vector<uint8_t> unstuffed() const {
    std::vector<uint8_t> b(area.begin(), area.begin() + length);
    b.resize(UnescapeFrame(b.data(), 0, static_cast<uint32_t>(b.size())));
    return b;
  }
  bool untouched() const {
    for (uint8_t b : area)
      if (b != kUntouched) return false;
    return length == kLengthUntouched;
  }
};

std::string Repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(PackFixedFrames, LiteralExamples) {
  Packet p;
  ASSERT_EQ(PackStatusQuery(0xE1, p.area.data(), &p.length), 0);
  EXPECT_EQ(p.hex(), "E1 21 01 01 1A 00 05 02 00 00 00 00 DD FF FF");

  Packet open;
  ASSERT_EQ(PackOpenReply(0x80, open.area.data(), &open.length), 0);
  EXPECT_EQ(open.length, 15);
  EXPECT_EQ(open.hex(), "80 21 01 01 15 00 05 01 61 00 00 00 D1 FF FF");
}

TEST(PackFixedFrames, ChecksumFFOrFDIsStuffed) {
  // The status query's checksum is the address XOR 3C.
  struct Case {
    uint8_t address;
    const char* packet;
  } cases[] = {
      {0xC3, "C3 21 01 01 1A 00 05 02 00 00 00 00 FD FB FF FF"},
      {0xC1, "C1 21 01 01 1A 00 05 02 00 00 00 00 FD F9 FF FF"},
  };
  for (const Case& c : cases) {
    Packet p;
    ASSERT_EQ(PackStatusQuery(c.address, p.area.data(), &p.length), 0);
    EXPECT_EQ(p.length, 16);
    EXPECT_EQ(p.hex(), c.packet);
  }
  // An address that needs stuffing itself.
  Packet p;
  ASSERT_EQ(PackOpenReply(0xFF, p.area.data(), &p.length), 0);
  EXPECT_EQ(p.hex().substr(0, 6), "FD FB ");
  EXPECT_EQ(HexOf(p.unstuffed()).substr(0, 3), "FF ");
}

// ---------------------------------------------------------------------------------------------
// Queue numbers

TEST(PackQueueNumber, LiteralExamples) {
  struct Case {
    bool twp;
    const char* ticket;
    const char* window;
    uint8_t address;
    const char* packet;
  } cases[] = {
      {false, "A001", "5", 0xC3, "C3 21 01 01 05 00 05 05 01 41 00 01 A6 FF FF"},
      // Lower-case letter sent upper-case; the blank before the window number is skipped.
      {true, "b123", " 12", 0xE2, "E2 21 01 01 07 00 05 0C 02 42 00 7B F6 FF FF"},
      // A digit alone: letter code 0x22, character '7', number 0.
      {true, "7", "3", 0xE2, "E2 21 01 01 07 00 05 03 22 37 00 00 D7 FF FF"},
  };
  for (const Case& c : cases) {
    Packet p;
    const int result = c.twp ? PackTwpNumber(c.ticket, c.window, c.address, p.area.data(), &p.length)
                             : PackLineScreenNumber(c.ticket, c.window, c.address, p.area.data(),
                                                 &p.length);
    ASSERT_EQ(result, 0) << c.ticket;
    EXPECT_EQ(p.hex(), c.packet) << c.ticket;
  }
}

TEST(PackQueueNumber, PayloadFields) {
  // Bytes 7 to 11 after unstuffing: window, letter code, character, number (big-endian).
  struct Case {
    const char* ticket;
    const char* window;
    const char* payload;
  } cases[] = {
      {"Z9", "1", "01 1A 5A 00 09"},
      {"z", "1", "01 1A 5A 00 00"},
      {"0", "1", "01 1B 30 00 00"},
      {"9", "1", "01 24 39 00 00"},
      {"A65535", "1", "01 01 41 FF FF"},   // stuffed on the wire, 0xFFFF in the frame
      {"A65537", "1", "01 01 41 00 01"},   // low 16 bits
      {"A-1", "1", "01 01 41 FF FF"},      // a sign is read
      {"A 42x", "1", "01 01 41 00 2A"},    // blanks skipped, digits up to the first other byte
      {"Axyz", "1", "01 01 41 00 00"},     // no digits: 0
      {"A1", "300", "2C 01 41 00 01"},     // low 8 bits of the window
      {"A1", "\t 7abc", "07 01 41 00 01"},
      {"A1", "", "00 01 41 00 01"},
      {"A1", nullptr, "00 01 41 00 01"},
  };
  for (const Case& c : cases) {
    Packet p;
    ASSERT_EQ(PackLineScreenNumber(c.ticket, c.window, 0xC1, p.area.data(), &p.length), 0)
        << c.ticket;
    const std::vector<uint8_t> frame = p.unstuffed();
    ASSERT_EQ(frame.size(), 15u) << c.ticket;
    EXPECT_EQ(HexOf(frame.data() + 7, 5), c.payload) << c.ticket << " / " << c.window;
  }
}

class PackQueueNumberLog : public testing_support::TablesFixture {
 protected:
  // Every line of the PDJ log files, without their time stamps.
  std::vector<std::string> PdjMessages() const { return testing_support::PdjMessages(dir_.path()); }
};

TEST_F(PackQueueNumberLog, MalformedTicketIsRefusedAndLoggedByBothBuilders) {
  const char* tickets[] = {"-1", " A001", "\xB0\xA1" "1", "", "#5"};
  std::vector<std::string> expected;
  for (const char* ticket : tickets) {
    for (bool twp : {false, true}) {
      Packet p;
      const int result = twp ? PackTwpNumber(ticket, "3", 0xE1, p.area.data(), &p.length)
                             : PackLineScreenNumber(ticket, "3", 0xC1, p.area.data(), &p.length);
      EXPECT_EQ(result, -1) << ticket;
      EXPECT_TRUE(p.untouched()) << ticket;
      expected.push_back(std::string("[PackLineScreenNum]排队号码格式不合法[") + ticket + "]");
    }
  }
  Packet p;
  EXPECT_EQ(PackTwpNumber(nullptr, "3", 0xE1, p.area.data(), &p.length), -1);
  EXPECT_TRUE(p.untouched());
  expected.push_back("[PackLineScreenNum]排队号码格式不合法[]");
  // Written at log level 0: the message is not level-gated.
  EXPECT_EQ(PdjMessages(), expected);
}

TEST_F(PackQueueNumberLog, TooLongTwpTextIsRefused) {
  const std::string too_long(kMaxPacketText + 1, 'x');
  const std::string longest(kMaxPacketText, 'x');
  Packet p;
  EXPECT_EQ(PackTwpText(0xE1, 1, 0, too_long.c_str(), "", 5, p.area.data(), &p.length), -1);
  EXPECT_TRUE(p.untouched());
  EXPECT_EQ(PackTwpText(0xE1, 2, 5, "AB", too_long.c_str(), 5, p.area.data(), &p.length), -1);
  EXPECT_TRUE(p.untouched());
  EXPECT_EQ(PdjMessages().size(), 2u);
  // With one text the second is not looked at, and 255 bytes are still sent.
  EXPECT_EQ(PackTwpText(0xE1, 1, 0, longest.c_str(), too_long.c_str(), 5, p.area.data(),
                        &p.length),
            0);
  EXPECT_EQ(p.unstuffed().size(), kMaxPacketText + 12 + 10);
}

// ---------------------------------------------------------------------------------------------
// Texts

TEST(PackText, LiteralFrames) {
  struct Case {
    const char* name;
    int kind;  // 0 line screen, 1 TWP, 2 sub-command
    uint8_t address, count, mode;
    const char* first;
    const char* second;
    uint16_t time;
    const char* packet;
  } cases[] = {
      {"line_one_text_time_stuffed", 0, 0xC1, 1, 0, "AB", nullptr, 0xFFFF,
       "C1 21 01 01 A1 00 0D 03 01 00 00 01 FD FB FD FB 00 00 00 02 41 42 4E FF FF"},
      {"line_two_texts", 0, 0xC1, 2, 3, "AB", "C", 5,
       "C1 21 01 01 A1 00 0F 03 02 03 00 01 00 05 00 00 00 02 41 42 01 43 0B FF FF"},
      {"twp_one_text", 1, 0xE1, 1, 0, "AB", nullptr, 5,
       "E1 21 01 01 A2 00 0E 00 01 00 00 01 00 05 02 00 00 00 02 41 42 6A FF FF"},
      {"twp_two_texts", 1, 0xE1, 2, 5, "AB", "C", 5,
       "E1 21 01 01 A2 00 11 00 02 05 00 01 00 05 02 00 00 00 02 41 42 00 01 43 31 FF FF"},
      {"sub_command", 2, 0xE1, 0, 7, "AB", nullptr, 0,
       "E1 21 01 01 1B 00 10 22 00 00 07 03 14 00 00 00 00 00 00 02 02 41 42 FA FF FF"},
  };
  for (const auto& c : cases) {
    Packet p;
    int result = -9;
    if (c.kind == 0)
      result = PackLineScreenText(c.address, c.count, c.mode, c.first, c.second, c.time,
                                  p.area.data(), &p.length);
    else if (c.kind == 1)
      result = PackTwpText(c.address, c.count, c.mode, c.first, c.second, c.time, p.area.data(),
                           &p.length);
    else
      result = PackSubCommandText(c.address, c.mode, c.first, p.area.data(), &p.length);
    ASSERT_EQ(result, 0) << c.name;
    EXPECT_EQ(p.hex(), c.packet) << c.name;
  }
}

TEST(PackText, TwoHundredBytesCutTo180ExceptTwp) {
  const std::string text(200, 'x');
  Packet line;
  ASSERT_EQ(PackLineScreenText(0xC1, 1, 0, text.c_str(), nullptr, 5, line.area.data(),
                               &line.length), 0);
  std::vector<uint8_t> f = line.unstuffed();
  EXPECT_EQ(f[17], 180);
  EXPECT_EQ((f[5] << 8) | f[6], 180 + 11);
  EXPECT_EQ(f.size(), 180u + 11 + 10);

  Packet sub;
  ASSERT_EQ(PackSubCommandText(0xE1, 7, text.c_str(), sub.area.data(), &sub.length), 0);
  f = sub.unstuffed();
  EXPECT_EQ((f[18] << 8) | f[19], 180);
  EXPECT_EQ(f.size(), 180u + 14 + 10);

  Packet twp;
  ASSERT_EQ(PackTwpText(0xE1, 1, 0, text.c_str(), nullptr, 5, twp.area.data(), &twp.length), 0);
  f = twp.unstuffed();
  EXPECT_EQ((f[17] << 8) | f[18], 200);
  EXPECT_EQ(f.size(), 200u + 12 + 10);
  EXPECT_EQ(std::string(f.begin() + 19, f.begin() + 219), text);
}

TEST(PackText, CutKeepsDoubleByteCharactersWhole) {
  // A letter and 100 double-byte characters: 179 bytes fit, never half a character.
  const std::string text = "A" + Repeat("\xB0\xA1", 100);
  Packet line;
  ASSERT_EQ(PackLineScreenText(0xC1, 2, 3, text.c_str(), text.c_str(), 5, line.area.data(),
                               &line.length), 0);
  const std::vector<uint8_t> f = line.unstuffed();
  EXPECT_EQ(f[17], 179);
  EXPECT_EQ(f[18 + 179], 179);
  EXPECT_EQ((f[5] << 8) | f[6], 179 + 179 + 12);
  EXPECT_EQ(std::string(f.begin() + 18, f.begin() + 18 + 179), text.substr(0, 179));
}

TEST(PackText, CountOtherThanTwoIgnoresSecondText) {
  for (uint8_t count : {0, 1, 3}) {
    Packet with, without;
    ASSERT_EQ(PackLineScreenText(0xC1, count, 0, "AB", "SECOND", 5, with.area.data(),
                                 &with.length), 0);
    ASSERT_EQ(PackLineScreenText(0xC1, count, 0, "AB", nullptr, 5, without.area.data(),
                                 &without.length), 0);
    EXPECT_EQ(with.hex(), without.hex());
    EXPECT_EQ(with.unstuffed()[8], count);  // the count byte is sent as given

    Packet twp_with, twp_without;
    ASSERT_EQ(PackTwpText(0xE1, count, 0, "AB", "SECOND", 5, twp_with.area.data(),
                          &twp_with.length), 0);
    ASSERT_EQ(PackTwpText(0xE1, count, 0, "AB", nullptr, 5, twp_without.area.data(),
                          &twp_without.length), 0);
    EXPECT_EQ(twp_with.hex(), twp_without.hex());
  }
}

TEST(PackText, EmptyAndNullTexts) {
  Packet p;
  ASSERT_EQ(PackLineScreenText(0xC1, 2, 3, "", nullptr, 5, p.area.data(), &p.length), 0);
  std::vector<uint8_t> f = p.unstuffed();
  EXPECT_EQ(HexOf(f.data() + 5, 2), "00 0C");  // two empty texts: L = 12
  EXPECT_EQ(f[17], 0);
  EXPECT_EQ(f[18], 0);

  ASSERT_EQ(PackSubCommandText(0xC1, 2, nullptr, p.area.data(), &p.length), 0);
  f = p.unstuffed();
  EXPECT_EQ(f.size(), 14u + 10);
}

TEST(PackText, LargestPacketFitsItsArea) {
  // Two texts of the largest size, every byte that can be needing stuffing: the packet must
  // stay within kPacketBytes (the exact-size area) and within an entry's Data.
  const std::string worst(kMaxPacketText, '\xFF');
  Packet p;
  ASSERT_EQ(PackTwpText(0xFF, 2, 0xFF, worst.c_str(), worst.c_str(), 0xFFFF, p.area.data(),
                        &p.length), 0);
  EXPECT_LE(p.length, kPacketBytes);
  EXPECT_LE(p.length, static_cast<size_t>(kOperDataBytes));
  const std::vector<uint8_t> f = p.unstuffed();
  EXPECT_EQ(f.size(), kMaxFrameUnstuffed + 2);
  EXPECT_EQ((f[5] << 8) | f[6], 2 * kMaxPacketText + 14);
  EXPECT_EQ(std::string(f.begin() + 19, f.begin() + 19 + kMaxPacketText), worst);

  const std::string cut_worst(kMaxPacketText, '\xFD');
  Packet line;
  ASSERT_EQ(PackLineScreenText(0xFD, 2, 0xFD, cut_worst.c_str(), cut_worst.c_str(), 0xFDFD,
                               line.area.data(), &line.length), 0);
  EXPECT_LE(line.length, kPacketBytes);
}

}  // namespace
