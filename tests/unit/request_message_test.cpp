// The request and reply texts of port 2011: what the exports send, what the handler reads and
// the reply both sides share, against literal texts.
#include "core/request_message.h"

#include <gtest/gtest.h>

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

}  // namespace
