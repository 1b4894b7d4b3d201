// The calendar of the log's dates and the tool's stamps: day numbers of known dates, the leap
// rules, and every day of four centuries there and back.
#include "core/calendar.h"

#include <gtest/gtest.h>

using namespace dd;  // the driver's own names, as its code uses them

namespace {

struct KnownDay {
  int year, month, day;
  int64_t number;  // days since 1970-01-01
};

TEST(CalendarTest, KnownDatesHaveTheirDayNumbers) {
  const KnownDay days[] = {
      {1970, 1, 1, 0},        {1969, 12, 31, -1},     {2000, 2, 29, 11016},
      {2000, 3, 1, 11017},    {2026, 12, 25, 20812},  {2100, 3, 1, 47541},
      {1, 1, 1, -719162},     {9999, 12, 31, 2932896},
  };
  for (const KnownDay& k : days) {
    EXPECT_EQ(DayNumber(k.year, k.month, k.day), k.number) << k.year << "-" << k.month << "-" << k.day;
    int y = 0, m = 0, d = 0;
    DateOfDayNumber(k.number, &y, &m, &d);
    EXPECT_EQ(y * 10000 + m * 100 + d, k.year * 10000 + k.month * 100 + k.day) << k.number;
  }
}

TEST(CalendarTest, LeapYearsAndMonthLengths) {
  EXPECT_EQ(DaysInMonth(2024, 2), 29);
  EXPECT_EQ(DaysInMonth(2026, 2), 28);
  EXPECT_EQ(DaysInMonth(1900, 2), 28);  // a century
  EXPECT_EQ(DaysInMonth(2000, 2), 29);  // every fourth century
  EXPECT_EQ(DaysInMonth(2026, 4), 30);
  EXPECT_EQ(DaysInMonth(2026, 12), 31);
  EXPECT_EQ(DaysInMonth(2026, 13), 31);  // outside 1-12
}

// Every day from 1900 to 2300 follows the one before it, through month and year ends.
TEST(CalendarTest, EveryDayOfFourCenturiesFollowsTheOneBefore) {
  int y = 1900, m = 1, d = 1;
  for (int64_t n = DayNumber(1900, 1, 1); n <= DayNumber(2300, 1, 1); ++n) {
    int yy = 0, mm = 0, dd = 0;
    DateOfDayNumber(n, &yy, &mm, &dd);
    ASSERT_EQ(yy * 10000 + mm * 100 + dd, y * 10000 + m * 100 + d) << n;
    ASSERT_EQ(DayNumber(y, m, d), n);
    if (++d > DaysInMonth(y, m)) {
      d = 1;
      if (++m > 12) {
        m = 1;
        ++y;
      }
    }
  }
}

}  // namespace
