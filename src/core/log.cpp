#include "core/log.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>

#include "core/device_tables.h"

namespace dd {

namespace {

// Local time of the log files and lines: a fixed UTC+8, whatever the machine's zone says.
constexpr int kLocalOffsetHours = 8;

bool IsLeapYear(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int DaysInMonth(int year, int month) {
  static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12) return 31;
  if (month == 2 && IsLeapYear(year)) return 29;
  return kDays[month - 1];
}

const char* KindName(uint32_t kind) { return kind == kLogTwp ? "TWP" : "PDJ"; }

// One lock for every writer of the process, created on first use. A function-local static is
// initialised exactly once even when the first two callers race, and does not depend on the
// order in which the loader runs static initialisers.
plat::Lock& WriterLock() {
  static plat::Lock* lock = [] {
    static plat::Lock l;
    l.Init();
    return &l;
  }();
  return *lock;
}

void AppendLine(const std::string& folder, const std::string& name, const std::string& line) {
  if (!plat::FolderExists(folder.c_str())) plat::CreateFolder(folder.c_str());
  plat::AppendToFile(name.c_str(), line.data(), line.size());
}

}  // namespace

plat::DateTime ToUtc8(const plat::DateTime& utc) {
  plat::DateTime local = utc;
  local.hour += kLocalOffsetHours;
  if (local.hour >= 24) {
    local.hour -= 24;
    local.day += 1;
    if (local.day > DaysInMonth(local.year, local.month)) {
      local.day = 1;
      local.month += 1;
      if (local.month > 12) {
        local.month = 1;
        local.year += 1;
      }
    }
  }
  return local;
}

std::string LogFolder() {
  std::string folder(LibraryFolder());
  folder += "Log";
  return folder;
}

std::string LogFileName(const std::string& log_folder, uint32_t kind, const plat::DateTime& local) {
  char date[32];
  std::snprintf(date, sizeof date, ".%04d-%02d-%02d.txt", local.year, local.month, local.day);
  std::string name = log_folder;
  name += plat::kPathSeparator;
  name += KindName(kind);
  name += date;
  // A cut name would be a different, wrong path: such a line is dropped instead.
  if (name.size() > kMaxLogPath) return std::string();
  return name;
}

std::string FormatLogLine(const plat::DateTime& local, const char* text) {
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "[%04d-%02d-%02d %02d:%02d:%02d.%03d]", local.year,
                local.month, local.day, local.hour, local.minute, local.second, local.millisecond);
  std::string line(stamp);
  if (text) line += text;
  line += '\n';
  return line;
}

void WriteLog(uint32_t kind, const char* text) {
  const std::string folder = LogFolder();
  const plat::DateTime local = ToUtc8(plat::UtcNow());
  const std::string name = LogFileName(folder, kind, local);
  if (name.empty()) return;
  const std::string line = FormatLogLine(local, text);

  // The whole line goes out in one write under one lock, so concurrent lines never mix. When
  // the process is ending, a thread that was ended may still hold the lock: write alone.
  if (plat::ProcessEnding()) {
    AppendLine(folder, name, line);
    return;
  }
  std::lock_guard<plat::Lock> guard(WriterLock());
  AppendLine(folder, name, line);
}

void LogF(uint32_t kind, const char* format, ...) {
  char small[512];
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  const int needed = std::vsnprintf(small, sizeof small, format, args);
  va_end(args);
  if (needed < 0) {
    va_end(again);
    return;
  }
  if (static_cast<size_t>(needed) < sizeof small) {
    va_end(again);
    WriteLog(kind, small);
    return;
  }
  std::string text(static_cast<size_t>(needed) + 1, '\0');
  std::vsnprintf(text.data(), text.size(), format, again);
  va_end(again);
  text.resize(static_cast<size_t>(needed));
  WriteLog(kind, text.c_str());
}

bool LogAt(int level) { return static_cast<int>(DeviceTables.LogLevel) >= level; }

void AppendHexDump(std::string& out, const uint8_t* data, size_t count) {
  static const char kDigits[] = "0123456789ABCDEF";
  out.reserve(out.size() + count * 3);
  for (size_t i = 0; i < count; ++i) {
    out += kDigits[data[i] >> 4];
    out += kDigits[data[i] & 0x0F];
    out += ' ';
  }
}

}  // namespace dd
