// Template filling and GBK line packing.
#include "core/text_utils.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using namespace dd;  // the driver's own names, as its code uses them

namespace {

// A double-byte GBK character (lead 0xB0, trail 0xA1).
const std::string kDb = "\xB0\xA1";

std::string Repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// ---------------------------------------------------------------------------------------------
// ReplaceAll

struct ReplaceCase {
  const char* name;
  std::string target;
  const char* placeholder;
  const char* replacement;
  std::string expected;
};
void PrintTo(const ReplaceCase& c, std::ostream* os) { *os << c.name; }

class ReplaceAllTest : public ::testing::TestWithParam<ReplaceCase> {};

TEST_P(ReplaceAllTest, Fills) {
  const ReplaceCase& c = GetParam();
  char buffer[128] = {};
  std::memcpy(buffer, c.target.c_str(), c.target.size() + 1);
  EXPECT_EQ(ReplaceAll(buffer, sizeof buffer, c.placeholder, c.replacement), 0);
  EXPECT_EQ(std::string(buffer), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReplaceAllTest,
    ::testing::Values(
        ReplaceCase{"ticket", "请*到#号窗口", "*", "A001", "请A001到#号窗口"},
        ReplaceCase{"no_placeholder", "请到号窗口", "*", "A001", "请到号窗口"},
        ReplaceCase{"empty_template", "", "*", "A001", ""},
        ReplaceCase{"two_in_a_row", "**", "*", "x", "xx"},
        ReplaceCase{"at_both_ends", "*a*", "*", "12", "12a12"},
        // The replacement is not searched again, so this ends.
        ReplaceCase{"replacement_holds_placeholder", "a*b*", "*", "**", "a**b**"},
        ReplaceCase{"empty_replacement", "A*B", "*", "", "AB"},
        ReplaceCase{"null_replacement", "A*B", "*", nullptr, "AB"},
        ReplaceCase{"longer_placeholder", "xx{n}yy{n}", "{n}", "7", "xx7yy7"},
        // Matches do not overlap: after "aa" the search goes on behind it.
        ReplaceCase{"overlapping", "aaa", "aa", "b", "ba"},
        ReplaceCase{"case_sensitive", "Aa", "a", "x", "Ax"},
        ReplaceCase{"empty_placeholder_replaces_nothing", "abc", "", "x", "abc"}),
    [](const ::testing::TestParamInfo<ReplaceCase>& case_info) { return case_info.param.name; });

TEST(ReplaceAll, FillsTicketThenWindow) {
  char buffer[64] = "请*到#号窗口";
  ASSERT_EQ(ReplaceAll(buffer, sizeof buffer, "*", "A001"), 0);
  ASSERT_EQ(ReplaceAll(buffer, sizeof buffer, "#", "5"), 0);
  EXPECT_STREQ(buffer, "请A001到5号窗口");
}

TEST(ReplaceAll, ResultThatJustFitsIsWritten) {
  // "a*" -> "a1234": 5 bytes and the 0 byte in a 6-byte buffer.
  char buffer[6] = "a*";
  EXPECT_EQ(ReplaceAll(buffer, sizeof buffer, "*", "1234"), 0);
  EXPECT_STREQ(buffer, "a1234");
}

TEST(ReplaceAll, OverflowIsReportedAndTargetKept) {
  struct Case {
    size_t capacity;
    const char* replacement;
  } cases[] = {
      {6, "12345"},               // one byte too long for the 0 byte
      {8, "123456789012345678"},  // far too long
  };
  for (const Case& c : cases) {
    std::vector<char> buffer(c.capacity, '\0');
    std::memcpy(buffer.data(), "a*", 3);
    EXPECT_EQ(ReplaceAll(buffer.data(), buffer.size(), "*", c.replacement), -1) << c.replacement;
    EXPECT_STREQ(buffer.data(), "a*");
  }
}

TEST(ReplaceAll, ManyOccurrencesOverflowWithoutWritingPastCapacity) {
  // 30 placeholders, each growing by 9 bytes: the result would be far past 40 bytes.
  std::vector<char> buffer(40, '\0');
  std::string t(30, '*');
  std::memcpy(buffer.data(), t.c_str(), t.size() + 1);
  EXPECT_EQ(ReplaceAll(buffer.data(), buffer.size(), "*", "0123456789"), -1);
  EXPECT_EQ(std::string(buffer.data()), t);
}

TEST(ReplaceAll, UnterminatedOrMissingTargetIsRefused) {
  char unterminated[4] = {'a', '*', 'b', 'c'};
  EXPECT_EQ(ReplaceAll(unterminated, sizeof unterminated, "*", "x"), -1);
  EXPECT_EQ(std::memcmp(unterminated, "a*bc", 4), 0);
  EXPECT_EQ(ReplaceAll(nullptr, 10, "*", "x"), -1);
  char one[1] = {'\0'};
  EXPECT_EQ(ReplaceAll(one, 0, "*", "x"), -1);
}

// ---------------------------------------------------------------------------------------------
// The GBK double-byte rule

TEST(GbkRule, LeadAndTrailRanges) {
  struct Case {
    const char* bytes;
    bool double_byte;
  } cases[] = {
      {"\x81\x40", true},  {"\xFE\xFE", true},  {"\xB0\x7E", true},  {"\xB0\x80", true},
      {"\xB0\x7F", false},  // 0x7F is no trail byte
      {"\xB0\xFF", false},  {"\xB0\x3F", false}, {"\xB0\x01", false},
      {"\x80\x40", false},  // 0x80 is no lead byte
      {"\xFF\x40", false},  {"A\x40", false},
      {"\xB0", false},  // a lead byte before the end is a character by itself
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsGbkDoubleByte(c.bytes), c.double_byte)
        << std::hex << +static_cast<uint8_t>(c.bytes[0]) << " "
        << +static_cast<uint8_t>(c.bytes[1]);
  }
}

// ---------------------------------------------------------------------------------------------
// PackTextLines

struct PackCase {
  const char* name;
  std::string source;
  uint32_t limit;
  uint32_t width;
  uint8_t pad;
  std::string written;  // exact bytes written from dest[0]; the rest stays untouched
  uint32_t result;
};
void PrintTo(const PackCase& c, std::ostream* os) { *os << c.name; }

class PackTextLinesTest : public ::testing::TestWithParam<PackCase> {};

TEST_P(PackTextLinesTest, Packs) {
  const PackCase& c = GetParam();
  constexpr uint8_t kUntouched = 0xEE;
  std::vector<uint8_t> dest(512, kUntouched);
  EXPECT_EQ(PackTextLines(dest.data(), c.source.c_str(), c.limit, c.width, c.pad), c.result);
  EXPECT_EQ(std::string(dest.begin(), dest.begin() + static_cast<long>(c.written.size())),
            c.written);
  for (size_t i = c.written.size(); i < dest.size(); ++i) {
    ASSERT_EQ(dest[i], kUntouched) << "byte " << i << " written";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PackTextLinesTest,
    ::testing::Values(
        PackCase{"twelve_letters_two_padded_lines", "ABCDEFGHIJKL", 20, 8, 1,
                 "ABCDEFGHIJKL    ", 12},
        PackCase{"ninety_double_bytes_fill_180", Repeat(kDb, 90), 180, 180, 0, Repeat(kDb, 90),
                 180},
        PackCase{"letter_plus_ninety_double_bytes_gives_179", "A" + Repeat(kDb, 90), 180, 180, 0,
                 "A" + Repeat(kDb, 89), 179},
        PackCase{"odd_limit_leaves_a_blank", Repeat(kDb, 4), 7, 7, 1, Repeat(kDb, 3) + " ", 6},
        PackCase{"empty_source", "", 20, 8, 0, "", 0},
        PackCase{"empty_source_padded", "", 20, 8, 1, "", 0},
        PackCase{"short_text_one_padded_row", "AB", 8, 8, 1, "AB      ", 2},
        // A double-byte character that would straddle the width begins the next line.
        PackCase{"double_byte_moves_to_next_line", "A" + kDb + kDb, 20, 4, 1,
                 "A" + kDb + " " + kDb + "  ", 5},
        PackCase{"unpadded_lines_run_together", "ABCDEFGHIJKL", 10, 4, 0, "ABCDEFGHIJ", 10},
        // The last line is padded to the width even past the limit.
        PackCase{"last_line_padded_past_limit", "ABCDEFGHIJ", 5, 4, 1, "ABCDE   ", 5},
        PackCase{"only_flag_1_pads", "ABCDEFGHIJKL", 20, 8, 2, "ABCDEFGHIJKL", 12},
        PackCase{"b0_7f_is_two_characters", "\xB0\x7F", 1, 2, 0, "\xB0", 1},
        PackCase{"81_40_is_one_character", "\x81\x40", 1, 2, 0, "", 0},
        PackCase{"80_40_is_two_characters", "\x80\x40", 1, 2, 0, "\x80", 1},
        PackCase{"lead_byte_at_end_is_one_character", "A\xB0", 2, 2, 0, "A\xB0", 2},
        PackCase{"width_below_two_places_nothing", "\xB0\xA1", 10, 1, 0, "", 0},
        PackCase{"limit_zero_places_nothing", "AB", 0, 8, 1, "", 0}),
    [](const ::testing::TestParamInfo<PackCase>& case_info) { return case_info.param.name; });

TEST(PackTextLines, NeverReadsPastTheSource) {
  // Exact-size heap copies, so an over-read shows under the address sanitizer.
  const std::string sources[] = {"\xB0", "A\xB0", std::string("\xB0\xA1\xB0", 3), "\xFE"};
  for (const std::string& s : sources) {
    std::vector<char> exact(s.begin(), s.end());
    exact.push_back('\0');
    uint8_t dest[16];
    EXPECT_EQ(PackTextLines(dest, exact.data(), 16, 16, 0), s.size());
  }
}

}  // namespace
