// The TWP screens' row history: blank rows of the screen's width until its first call, the
// newest call at rows 22 and 23, rows never full, and a reset.
#include "handling/row_history.h"

#include <gtest/gtest.h>

#include <string>

#include "core/device_tables.h"
#include "tables_fixture.h"

using namespace dd;  // the driver's own names, as its code uses them

namespace {

class RowHistoryTest : public testing_support::TablesFixture {};

TEST_F(RowHistoryTest, RowsAreBlankAtTheScreenWidthAndNeverFull) {
  const struct {
    int width;
    size_t spaces;
  } cases[] = {{8, 16}, {0, 0}, {1, 2}, {31, 62}, {32, 63}, {40, 63}, {255, 63}};
  for (size_t i = 0; i < std::size(cases); ++i)
    TwpOf(static_cast<int>(i + 1))->Width = static_cast<uint8_t>(cases[i].width);
  RowHistoryTurn turn;
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].width);
    for (int r = 0; r < kTwpRows; ++r) {
      const char* row = turn.Row(static_cast<int>(i + 1), r);
      EXPECT_EQ(std::string(row, kRowBytes),
                std::string(cases[i].spaces, ' ') + std::string(kRowBytes - cases[i].spaces, '\0'))
          << r;
    }
  }
}

TEST_F(RowHistoryTest, ACallMovesTheHistoryUpAndFillsTheNewestPair) {
  TwpOf(2)->Width = 4;  // rows of 8 bytes
  TwpOf(3)->Width = 8;
  {
    RowHistoryTurn turn;
    turn.AddCall(2, "A001", "B001");
    turn.AddCall(2, "A002 too long", "");  // cut at 8 bytes; an empty text leaves its row
  }
  EXPECT_EQ(RowHistoryRow(2, kNewestChineseRow), "A002 too");
  EXPECT_EQ(RowHistoryRow(2, kNewestEnglishRow), "B001    ");
  EXPECT_EQ(RowHistoryRow(2, kNewestChineseRow - 2), "A001    ");
  EXPECT_EQ(RowHistoryRow(2, kNewestEnglishRow - 2), "B001    ");
  EXPECT_EQ(RowHistoryRow(2, 0), std::string(8, ' '));
  // Another screen's history is its own.
  EXPECT_EQ(RowHistoryRow(3, kNewestChineseRow), std::string(16, ' '));
  // Outside the table: nothing, and nothing written.
  {
    RowHistoryTurn turn;
    turn.AddCall(13, "x", "y");
    EXPECT_STREQ(turn.Row(0, 0), "");
    EXPECT_STREQ(turn.Row(2, kTwpRows), "");
  }
}

TEST_F(RowHistoryTest, AResetStartsEveryScreenFromBlankRowsOfItsWidthAgain) {
  TwpOf(1)->Width = 2;
  {
    RowHistoryTurn turn;
    turn.AddCall(1, "ab", "cd");
  }
  EXPECT_EQ(RowHistoryRow(1, kNewestChineseRow), "ab  ");
  TwpOf(1)->Width = 3;
  ResetRowHistory();
  EXPECT_EQ(RowHistoryRow(1, kNewestChineseRow), "      ");
}

}  // namespace
