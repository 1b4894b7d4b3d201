// The log writer: one time-stamped line per call, appended to the day's file of a device kind
// in the Log folder beside the library. Dates are local time at the fixed offset UTC+8.
#pragma once

#include <cstdarg>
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

// Appends one line. Safe from any thread once the library folder is known (LibraryFolder());
// lines of concurrent callers never interleave or tear, also across the processes that loaded
// the library. The line is in the file when the call returns. Each kind keeps its day file open
// between lines and checks at every line that the file is still under its name: a deleted or
// moved day file or Log folder is made again by the very next line, and a moved file gets no
// line after the move. A kept file is closed once its date has ended and once it had no line
// for a few seconds, by a tick of its own, whether or not a line comes, so that a quiet driver
// holds no file and an archive job can move or delete the files and the Log folder. A line
// that finds no file to go to (its name held by a pending delete, say) waits for the next open
// of that file, in order; lines beyond what can wait are counted, and the count is logged. A
// line that fits 1 KiB is written without allocating. While the process ends (ProcessEnding)
// it is written as WriteLogAtProcessEnd writes it.
void WriteLog(uint32_t kind, const char* text);

// Two lines of one kind, appended together: each line as WriteLog writes it, with its own stamp
// (the same instant), the first before the second, in one write to the kept day file, so the
// pair costs one look at the path and one append. For two lines that nothing that takes time
// separates (an export's call line and its next line). Everything WriteLog promises holds for
// the pair: whole, in order, never interleaved with other lines, and a deleted or moved file is
// noticed by the pair's write. While the process ends the two are written one after the other.
void WriteLogPair(uint32_t kind, const char* first, const char* second);

// printf-style composition of any length, then WriteLog. Arguments are only ever values: a
// caller's text goes in through "%s", never as the format.
void LogF(uint32_t kind, const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 2, 3)))
#endif
    ;

// printf-style composition of `format` into the `room` bytes at `out`, exactly as std::vsnprintf
// composes it: at most `room` - 1 characters and a 0 byte, and the length of the whole text
// returned (negative on a failure). The conversions the driver's lines use most ("%d", "%s",
// "%.*s", "%%") are composed here, since every line has some and the general formatter costs
// more than the rest of the line; a text with any other conversion, or a null text, goes to
// std::vsnprintf whole. `args` is consumed.
int ComposeText(char* out, size_t room, const char* format, va_list args);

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
// remove a log folder at once, without waiting for the idle close.
void CloseLogFiles();

// Test aids of the closing of kept files: a file without a line for `idle_close_ms` is closed
// (0: never for idleness; negative: the usual few seconds), and the tick looks every `tick_ms`
// (0 or less: the usual half second). The tick looks at once after the call.
void SetLogFileTiming(int idle_close_ms, int tick_ms);
// Starts the tick's thread now; the first kept file starts it otherwise (in the driver, the
// library's load line). For tests that count a process's threads: from then on it is one of
// the threads the process always has.
void StartLogTick();
// True while the day file of `kind` is held open.
bool LogFileOpen(uint32_t kind);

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

// The process end's lines (the unload line): WriteLog's own line, stamp and day file, composed
// in place and appended by opening, writing and closing the day's file, the Log folder made
// again when it is gone, with no lock taken, nothing allocated and nothing waited for, since a
// thread that the process end stopped may hold any lock. Dropped when the file's name does not
// fit or the file cannot be opened.
void WriteLogAtProcessEnd(uint32_t kind, const char* text);

}  // namespace dd
