// What `ddtool log` and `ddtool watch` (and its metrics) share to read the driver's log: the
// matchers that take values out of a message, the one reading of its time stamps and day
// dates (over the driver's calendar, core/calendar.h), and the checks of the Log folder and
// its day files. The message texts the tool recognises are in driver_texts.h; the following of
// the day files, from one day to the next, is DayFollower (log_stream.h).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace ddtool {

bool Starts(const std::string& text, const char* prefix);
bool Has(const std::string& text, const char* part);

// The number right after `marker` (an opening bracket after it is skipped): the digits the
// driver's "%d" wrote. False when there are none, or when they stand for more than a 32-bit
// int holds, which the driver never writes: such a number is not taken, never cut.
bool NumberAfter(const std::string& text, const char* marker, long* n);
// The text in "[...]" right after `marker`; empty when absent or unclosed.
std::string BracketAfter(const std::string& text, const char* marker);
// The group a line names: "组号[g]" or "第[g]组"; 0 when none.
long GroupNamed(const std::string& text);

// "2024-03-05 07:07:02.045" to milliseconds since 1970 at the same offset; false when
// malformed, a day past its month's end included.
bool ParseStamp(std::string_view stamp, long long* ms);
// The "yyyy-mm-dd" of milliseconds as ParseStamp gives them.
std::string DateOfMs(long long ms);
// Milliseconds of the driver's log clock now (UTC+8), as ParseStamp gives them.
long long NowUtc8Ms();
// Today's date at UTC+8, "yyyy-mm-dd".
std::string TodayUtc8();
// The day after a "yyyy-mm-dd" date; empty when malformed.
std::string NextDate(const std::string& date);

// The two day files of a date, TWP first.
extern const char* const kDayFileKinds[2];
std::filesystem::path DayFilePath(const std::filesystem::path& folder, const char* kind,
                                  const std::string& date);
// Whether a file of the day after `date` is there: the driver has moved on to it.
bool NextDayBegun(const std::filesystem::path& folder, const std::string& date);

// The Log folder a user named: `given` itself, or the Log folder in it. False, with what is
// wrong in `problem` (the path shown as the log's text is), when `given` is missing or no
// folder.
bool FindLogFolder(const std::string& given, std::filesystem::path* folder, std::string* problem);

// The text of a path for a message: control bytes escaped like the log's own text.
std::string ShownPath(const std::filesystem::path& path);

}  // namespace ddtool
