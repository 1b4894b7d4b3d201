// The one decimal parser: its two forms and its two overflow rules, and the field reading of
// the request protocol built on it.
#include "core/decimal.h"

#include <gtest/gtest.h>

#include <climits>
#include <ostream>
#include <string>

using namespace dd;  // the driver's own names, as its code uses them

namespace {

// One text with its result under both overflow rules. The two results differ only where the number
// leaves the 32-bit range.
struct LeadingCase {
  // Also becomes part of the test's name, so it must be unique and made of letters and digits.
  const char* name;
  std::string text;
  int32_t saturated;  // DecimalOverflow::kSaturate (request fields, configuration digits)
  int32_t wrapped;    // DecimalOverflow::kWrap (numbers inside packets, list pieces)
};

// Case names in test listings instead of raw bytes.
void PrintTo(const LeadingCase& c, std::ostream* os) { *os << c.name; }

// Has no state of its own; it only ties the tests to their parameter type.
class LeadingNumberTest : public ::testing::TestWithParam<LeadingCase> {};

// A leading number is valid for any text, even an empty one, and reads as 0 when no digit follows
// the blanks and sign. Callers of this form therefore cannot tell "abcd" from "0" by the Valid
// flag.
TEST_P(LeadingNumberTest, ReadsLikeAtoiUnderEitherOverflowRule) {
  const LeadingCase& c = GetParam();
  const DecimalResult s =
      ParseDecimal(c.text, DecimalForm::kLeadingNumber, DecimalOverflow::kSaturate);
  const DecimalResult w = ParseDecimal(c.text, DecimalForm::kLeadingNumber, DecimalOverflow::kWrap);
  EXPECT_TRUE(s.Valid);
  EXPECT_TRUE(w.Valid);
  EXPECT_EQ(s.Value, c.saturated);
  EXPECT_EQ(w.Value, c.wrapped);
}

// Wrapping keeps the low 32 bits as a signed number: 99999999999 less 23 * 2^32 is 1215752191, and
// 2147483648 becomes INT32_MIN. The text with the zero byte needs its length of 3, or the string
// would end at that byte, and its literal is split so that the 7 does not join the \0 as an octal
// escape.
INSTANTIATE_TEST_SUITE_P(
    Texts, LeadingNumberTest,
    ::testing::Values(LeadingCase{"ZeroPadded", "0007", 7, 7},
                      LeadingCase{"Blanks", "  12", 12, 12},
                      LeadingCase{"TabAndMinus", "\t-1x", -1, -1}, LeadingCase{"Plus", "+5", 5, 5},
                      LeadingCase{"Letters", "abcd", 0, 0},
                      LeadingCase{"DigitsThenLetters", "12ab", 12, 12},
                      LeadingCase{"Empty", "", 0, 0}, LeadingCase{"SignAlone", "-", 0, 0},
                      LeadingCase{"BlankAfterSign", "- 5", 0, 0},
                      LeadingCase{"StopsAtZeroByte",
                                  std::string("5\0"
                                              "7",
                                              3),
                                  5, 5},
                      LeadingCase{"Int32Max", "2147483647", INT32_MAX, INT32_MAX},
                      LeadingCase{"OnePastInt32Max", "2147483648", INT32_MAX, INT32_MIN},
                      LeadingCase{"Int32Min", "-2147483648", INT32_MIN, INT32_MIN},
                      // 2^32 + 1 and 99999999999 modulo 2^32: the low bits a packet keeps.
                      LeadingCase{"TwoToThe32PlusOne", "4294967297", INT32_MAX, 1},
                      LeadingCase{"ElevenNines", "99999999999", INT32_MAX, 1215752191},
                      LeadingCase{"LongNegative", "-99999999999999", INT32_MIN, -276447231},
                      // 10^300 - 1 is -1 modulo 2^32.
                      LeadingCase{"HundredsOfDigits", std::string(300, '9'), INT32_MAX, -1}),
    [](const ::testing::TestParamInfo<LeadingCase>& p) { return std::string(p.param.name); });

// Here the whole text must be digits: blanks, signs, letters or no text at all make it invalid,
// with a value of 0. Too large a number is still valid and is held at INT32_MAX, so a range check
// by the caller has to refuse it.
TEST(DigitsOnlyTest, AcceptsDigitsAloneAndSaturates) {
  const struct {
    const char* text;
    bool valid;
    int32_t value;
  } cases[] = {
      {"0", true, 0},     {"02", true, 2},
      {"365", true, 365}, {"", false, 0},
      {" 2", false, 0},   {"2 ", false, 0},
      {"+2", false, 0},   {"-1", false, 0},
      {"1a", false, 0},   {"99999999999999", true, INT32_MAX},
  };
  for (const auto& c : cases) {
    const DecimalResult r =
        ParseDecimal(c.text, DecimalForm::kDigitsOnly, DecimalOverflow::kSaturate);
    EXPECT_EQ(r.Valid, c.valid) << '"' << c.text << '"';
    EXPECT_EQ(r.Value, c.value) << '"' << c.text << '"';
  }
}

// The count bounds the reading, so a field can be taken from the middle of a longer request: 4
// characters of "12345" give 1234. A null pointer or a count of 0 gives 0, and a number too large
// for 32 bits saturates.
TEST(FieldNumberTest, LooksAtNoMoreThanTheCount) {
  EXPECT_EQ(FieldNumber("12345", 4), 1234);
  EXPECT_EQ(FieldNumber("0025", 4), 25);
  EXPECT_EQ(FieldNumber("0025", 0), 0);
  EXPECT_EQ(FieldNumber(nullptr, 4), 0);
  EXPECT_EQ(FieldNumber("99999999999999", 14), INT32_MAX);
}

}  // namespace
