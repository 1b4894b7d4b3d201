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
// folder is known (LibraryFolder()); lines of concurrent callers never interleave.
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

}  // namespace dd
