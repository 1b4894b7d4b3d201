// The log writer: one time-stamped line per call, appended to the day's file of a device kind
// in the Log folder beside the library. Dates are local time at the fixed offset UTC+8.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/platform.h"

namespace dd {

// The day's file a line goes to: TWP.yyyy-mm-dd.txt or PDJ.yyyy-mm-dd.txt. Every other kind
// value is written to the PDJ file.
enum LogKind : uint32_t {
  kLogTwp = 5,   // library entry and the exported functions' trace lines
  kLogPdj = 99,  // everything else
};
constexpr size_t kMaxLogPath = 260;

// Appends one line; a line that cannot be written is dropped. Safe from any thread once the library
// folder is known (LibraryFolder()); lines of concurrent callers never interleave or tear, also
// across the processes that loaded the library. The line is in the file when the call returns.
// A deleted day file or Log folder is made again by the very next line, and a moved file gets
// no line after the move: each kind keeps its day file open and checks at every line that the
// file is still under its name. On Windows the system refuses to delete or move the open day
// file (it is in use), so no line is lost to a file on its way out; what the system does not see
// (a Unix program under Wine) is noticed as on POSIX. A line that fits 1 KiB is written without
// allocating.
void WriteLog(uint32_t kind, const char* text);

// printf-style composition of any length, then WriteLog. Arguments are only ever values: a
// caller's text goes in through "%s", never as the format.
void LogF(uint32_t kind, const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 2, 3)))
#endif
    ;

// True when the configured LogLevel lets a message of `level` through.
bool LogAt(int level);

// "%02X " for every byte, appended to `out`.
void AppendHexDump(std::string& out, const uint8_t* data, size_t count);

// The pieces of WriteLog, exposed for tests.
plat::DateTime ToUtc8(const plat::DateTime& utc);
// Full file name for `kind` on the local date, or empty when it would exceed kMaxLogPath.
std::string LogFileName(const std::string& log_folder, uint32_t kind, const plat::DateTime& local);
std::string FormatLogLine(const plat::DateTime& local, const char* text);
// The Log folder of the library, without a trailing separator.
std::string LogFolder();

// Closes the open log files; the next line of each kind opens its file again. For tests that
// remove a log folder: Windows removes no folder while a file in it is open here.
void CloseLogFiles();

// The clock of the log's dates and stamps: the system's UTC clock plus an offset in seconds,
// then UTC+8. The offset is a test aid that lets a long-running test reach a date change
// within minutes: it is read once, at the first line, from the environment variable
// DEVICEDRIVER_CLOCK_OFFSET_SECONDS (a whole number of seconds, may be negative; anything
// else counts as 0), and unit tests set it directly. 0 in normal use.
void SetLogClockOffset(int64_t seconds);
int64_t LogClockOffset();
plat::DateTime LogLocalNow();
// `t` moved by `seconds`, with every carry of the calendar.
plat::DateTime AddSeconds(const plat::DateTime& t, int64_t seconds);

// Log retention, when DeviceTables.DeleteOldLogs is not 0: the driver's own day files
// (TWP.yyyy-mm-dd.txt, PDJ.yyyy-mm-dd.txt, a real date) whose date lies more than that many
// days before the local date are deleted, each deletion logged. Runs at load and at the first
// line of every new local date, once per Log folder and date.
void DeleteExpiredLogs();
// One sweep of `log_folder` for the local date `today`, keeping `days` days before it. Returns
// the number of files deleted. Only plain files of the folder under their own names are deleted;
// a link is never followed. A file that cannot be (or must not be) deleted is logged the first
// time only.
int DeleteLogsOlderThan(const std::string& log_folder, const plat::DateTime& today, int days);
// True when `name` is exactly "TWP." or "PDJ.", a real date as yyyy-mm-dd, and ".txt"; the date
// goes to `date`.
bool ParseLogFileName(const std::string& name, plat::DateTime* date);

// The process end's one line (the unload line): composed in place, appended by opening,
// writing and closing the day's file, with no lock taken, nothing allocated and nothing waited
// for, since a thread that the process end stopped may hold any lock. Dropped when the line or
// the file's name does not fit, or the file cannot be opened.
void WriteLogAtProcessEnd(uint32_t kind, const char* text);

}  // namespace dd
