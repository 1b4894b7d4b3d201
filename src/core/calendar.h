// The one calendar of the driver and its tool: proleptic Gregorian dates as day numbers counted
// from 1970-01-01, for the log's clock and file dates, the retention of old day files and the
// tool's reading of log stamps.
#pragma once

#include <cstdint>

namespace dd {

bool IsLeapYear(int year);
// Days of `month` (1-12) in `year`; 31 for a month outside 1-12.
int DaysInMonth(int year, int month);
// Days since 1970-01-01 (negative before it) of a calendar date, and back.
int64_t DayNumber(int year, int month, int day);
void DateOfDayNumber(int64_t days, int* year, int* month, int* day);

}  // namespace dd
