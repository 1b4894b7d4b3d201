// The request and reply texts of port 2011: what the exports send, what the handler reads and
// the reply both sides share, against literal texts.
#include "core/request_message.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

using namespace dd;  // the driver's own names, as its code uses them

namespace {

TEST(RequestMessageTest, RequestsAreTheFieldsRunTogether) {
  // The status query for screen 5: 0007, 3, 9, 0001 and 5, 11 bytes.
  EXPECT_EQ(EncodeStatusRequest('3', "5"), "00073900015");
  EXPECT_EQ(EncodeShowCallRequest('3', "5", "A001", "3", "1"), "002538000150004A0010001300011");
  EXPECT_EQ(EncodeShowCallRequest('3', "12", "", "", ""), "002038000212000000000000");
  EXPECT_EQ(EncodeShowCallRequest('3', "1", nullptr, nullptr, nullptr),
            "00193800011000000000000");
  // Lengths past four digits take as many as they need, the field's and the message's alike.
  const std::string ticket(9999, '7');
  EXPECT_EQ(EncodeShowCallRequest('3', "1", ticket.c_str(), "2", "3"),
            "10020" "3" "8" "0001" "1" "9999" + ticket + "0001" "2" "0001" "3");
  const std::string window(10000, '6');
  EXPECT_EQ(EncodeShowCallRequest('3', "1", "", window.c_str(), ""),
            "10020" "3" "8" "0001" "1" "0000" "10000" + window + "0000");
}

TEST(RequestMessageTest, AHeadAndItsFieldsAreReadFromReceivedCharactersOnly) {
  const std::string r = "002538000150004A0010001300011";
  RequestHead head{};
  ASSERT_TRUE(ReadRequestHead(r.data(), static_cast<int>(r.size()), &head));
  EXPECT_EQ(head.Type, '3');
  EXPECT_EQ(head.Command, '8');
  EXPECT_EQ(std::string(head.Address.Text, head.Address.Length), "5");
  int pos = head.FieldsAt;
  RequestField f{};
  ASSERT_TRUE(ReadRequestField(r.data(), static_cast<int>(r.size()), &pos, &f));
  EXPECT_EQ(std::string(f.Text, f.Length), "A001");
  // The ticket field cut one character short of its text runs past the received ones.
  pos = head.FieldsAt;
  EXPECT_FALSE(ReadRequestField(r.data(), head.FieldsAt + 7, &pos, &f));
  // A head shorter than type, command and the address length; an address past the end.
  EXPECT_FALSE(ReadRequestHead(r.data(), 9, &head));
  EXPECT_FALSE(ReadRequestHead("0006390002", 10, &head));
  EXPECT_FALSE(ReadRequestHead(nullptr, 0, &head));
}

// A field or a whole request: the text after its 4-digit length.
std::string Prefixed(const std::string& text) {
  char length[8];
  std::snprintf(length, sizeof length, "%04d", static_cast<int>(text.size()));
  return length + text;
}

// A request decoded once: its named result, and what it holds.
TEST(RequestMessageTest, DecodingNamesWhatIsWrongInTheOrderChecked) {
  const struct {
    const char* name;
    std::string record;
    int result;
    char type;
    int screen;
    const char* ticket;
    const char* window;
  } cases[] = {
      {"show call", "002538000150004A0010001300011", kRequestDecoded, '3', 5, "A001", "3"},
      {"line screen 31, no style", "00192800023100011000212", kRequestDecoded, '2', 31, "1", "12"},
      {"status", "00073900015", kRequestDecoded, '3', 5, "", ""},
      {"empty", "", kRequestFieldsPastEnd, 0, 0, "", ""},
      {"address past the end", "0010390009", kRequestFieldsPastEnd, 0, 0, "", ""},
      {"address of 512", "0518390512" + std::string(512, '1'), kRequestAddressTooLong, 0, 0, "", ""},
      {"type 4 before a bad address", "00074900010", kRequestUnknownType, '4', 0, "", ""},
      {"command 7", "00073700011", kRequestUnknownCommand, '3', 1, "", ""},
      {"TWP screen 13", "0008390002" "13", kRequestScreenOutOfRange, '3', 13, "", ""},
      {"line screen 32 before a long ticket",
       Prefixed("28" + Prefixed("32") + Prefixed("A000000001") + Prefixed("5") + Prefixed("1")),
       kRequestScreenOutOfRange, '2', 32, "", ""},
      {"screen 0", "00073900010", kRequestScreenOutOfRange, '3', 0, "", ""},
      {"window missing", "0015380001100004A001", kRequestFieldsPastEnd, '3', 1, "", ""},
      {"ticket of 10 before a window of 10",
       Prefixed("38" + Prefixed("1") + Prefixed("A000000001") + Prefixed("1234567890")),
       kRequestTicketTooLong, '3', 1, "", ""},
      {"window of 10", Prefixed("38" + Prefixed("1") + Prefixed("A001") + Prefixed("1234567890")),
       kRequestWindowTooLong, '3', 1, "A001",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Request r;
    EXPECT_EQ(DecodeRequest(c.record.data(), static_cast<int>(c.record.size()), &r), c.result);
    EXPECT_EQ(r.Type, c.type);
    EXPECT_EQ(r.Screen, c.screen);
    EXPECT_STREQ(r.Ticket, c.ticket);
    EXPECT_STREQ(r.Window, c.window);
  }
  // The lengths of what was too long, for the refusal's line.
  Request r;
  const std::string long_window =
      Prefixed("38" + Prefixed("1") + Prefixed("A001") + Prefixed("1234567890"));
  DecodeRequest(long_window.data(), static_cast<int>(long_window.size()), &r);
  EXPECT_EQ(r.WindowLength, 10);
  const std::string long_address = "0518390512" + std::string(512, '1');
  DecodeRequest(long_address.data(), static_cast<int>(long_address.size()), &r);
  EXPECT_EQ(r.AddressLength, 512);
  // Nothing past the received characters is read: the window cut one short.
  const std::string cut = "002538000150004A0010001300011";
  EXPECT_EQ(DecodeRequest(cut.data(), 22, &r), kRequestFieldsPastEnd);
}

struct ReplyCase {
  const char* reply;
  int received;
  bool shown;
};

TEST(RequestMessageTest, OnlyAZeroResultWithAZeroStatusIsShown) {
  char formatted[kReplyChars + 1];
  FormatReply(0, formatted);
  EXPECT_STREQ(formatted, "0009000000010");
  FormatReply(-1, formatted);
  EXPECT_STREQ(formatted, "0009000000011");
  const ReplyCase cases[] = {
      {"0009000000010", 13, true},
      {"0009000000011", 13, false},
      {"0009000100010", 13, false},   // a status other than 0000
      {"00100000000200", 14, false},  // a result text of two characters
      {"0009000000010", 12, false},   // the result character was not received
      {"0009000000000", 13, false},   // no result text at all
  };
  for (const ReplyCase& c : cases) EXPECT_EQ(ReplySaysShown(c.reply, c.received), c.shown) << c.reply;
}

// What the client keeps of a reply and what the exports read of it: the prefix and the body it
// announces, never more than the reply buffer holds, and no body for a length that is none.
TEST(RequestMessageTest, AReplyIsItsPrefixAndTheBodyItAnnouncesWithinTheBuffer) {
  const struct {
    const char* prefix;
    int length;
  } cases[] = {
      {"0009", 13},
      {"0001", 5},
      {"0508", kReplyBufferBytes},
      {"0509", kReplyBufferBytes},
      {"9999", kReplyBufferBytes},
      {"0000", kLengthPrefixDigits},
      {"-001", kLengthPrefixDigits},
      {"00x9", kLengthPrefixDigits},
  };
  for (const auto& c : cases) EXPECT_EQ(ReplyLength(c.prefix), c.length) << c.prefix;
}

}  // namespace
