/*
 * Extracts numbers, groups and time stamps from the driver's log lines and finds the day files
 * that hold such lines. ParseStamp, DateOfMs and NowUtc8Ms share one scale, milliseconds built on
 * dd::DayNumber, so stamps can be compared directly and a date is stepped by adding kDayMs. Text
 * that does not match yields false, 0 or an empty string.
 */
#include "log_reading.h"

#include <cstdint>
#include <cstdio>

#include "core/calendar.h"
#include "core/log.h"
#include "driver_texts.h"
#include "log_view.h"
#include "path_text.h"

namespace ddtool {

namespace fs = std::filesystem;

namespace {

bool Digit(char c) { return c >= '0' && c <= '9'; }

constexpr long long kDayMs = 24LL * 3600 * 1000;

}  // namespace

// Searching backwards from position 0 can match only at the start, so the rest of the line is not
// scanned.
bool Starts(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }
bool Has(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

// Reads the digits after the first occurrence of the marker, with or without a bracket:
// "iAddr=[3]" and "iAddr=3" both give 3. `n` is left untouched on false.
bool NumberAfter(const std::string& text, const char* marker, long* n) {
  const size_t at = text.find(marker);
  if (at == std::string::npos) return false;
  size_t i = at + std::string_view(marker).size();
  if (i < text.size() && text[i] == '[') ++i;
  const size_t start = i;
  int64_t v = 0;
  for (; i < text.size() && Digit(text[i]); ++i) {
    v = v * 10 + (text[i] - '0');
    // Testing after each digit stops long before the 64-bit sum could overflow, and keeps the
    // result within a 32-bit long.
    if (v > INT32_MAX) return false;
  }
  if (i == start) return false;
  *n = static_cast<long>(v);
  return true;
}

std::string BracketAfter(const std::string& text, const char* marker) {
  const size_t at = text.find(marker);
  if (at == std::string::npos) return {};
  const size_t from = at + std::string_view(marker).size();
  const size_t close = text.find(']', from);
  return close == std::string::npos ? std::string() : text.substr(from, close - from);
}

// "组号[2]" takes precedence over "第[2]组". Without either form the result is 0.
long GroupNamed(const std::string& t) {
  long g = 0;
  using namespace driver_text;
  if (NumberAfter(t, kGroupMark, &g)) return g;
  const size_t at = t.find(kOrdinalOpen);
  // The search text is cut at "第[" so that an earlier 第 without a bracket is not read instead.
  // kOrdinal leaves the bracket out because NumberAfter skips it.
  if (at != std::string::npos && t.find(kOrdinalClose, at) != std::string::npos &&
      NumberAfter(t.substr(at), kOrdinal, &g))
    return g;
  return 0;
}

bool ParseStamp(std::string_view s, long long* ms) {
  // yyyy-mm-dd hh:mm:ss.mmm
  static const char kShape[] = "dddd-dd-dd dd:dd:dd.ddd";
  if (s.size() != sizeof kShape - 1) return false;
  for (size_t i = 0; i < s.size(); ++i)
    if (kShape[i] == 'd' ? !Digit(s[i]) : s[i] != kShape[i]) return false;
  // The shape test has already proved length and digits, so the fixed offsets below need no checks
  // of their own.
  auto num = [&](size_t at, size_t n) {
    int v = 0;
    for (size_t i = at; i < at + n; ++i) v = v * 10 + (s[i] - '0');
    return v;
  };
  const int y = num(0, 4), mo = num(5, 2), d = num(8, 2), h = num(11, 2), mi = num(14, 2),
            se = num(17, 2);
  // The month is tested first because DaysInMonth is called with it.
  if (mo < 1 || mo > 12 || d < 1 || d > dd::DaysInMonth(y, mo) || h > 23 || mi > 59 || se > 59)
    return false;
  *ms = dd::DayNumber(y, mo, d) * kDayMs + ((h * 60LL + mi) * 60 + se) * 1000 + num(20, 3);
  return true;
}

std::string DateOfMs(long long ms) {
  // Rounds down for negative times too, where plain division would round towards zero: -1 ms
  // belongs to day -1, not day 0.
  const long long days = ms >= 0 ? ms / kDayMs : -((-ms + kDayMs - 1) / kDayMs);
  int y = 0, m = 0, d = 0;
  dd::DateOfDayNumber(days, &y, &m, &d);
  char buf[40];  // room for any int, so the compiler sees no cut
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", y, m, d);
  return buf;
}

// The driver's own clock of its log dates, without its test offset.
long long NowUtc8Ms() {
  const plat::DateTime t = dd::ToUtc8(plat::UtcNow());
  return dd::DayNumber(t.year, t.month, t.day) * kDayMs +
         ((t.hour * 60LL + t.minute) * 60 + t.second) * 1000 + t.millisecond;
}

std::string TodayUtc8() { return DateOfMs(NowUtc8Ms()); }

std::string NextDate(const std::string& date) {
  long long ms = 0;
  // Adding midnight lets ParseStamp validate the date, so a malformed one gives an empty string.
  if (!ParseStamp(date + " 00:00:00.000", &ms)) return {};
  return DateOfMs(ms + kDayMs);
}

const char* const kDayFileKinds[2] = {"TWP", "PDJ"};

fs::path DayFilePath(const fs::path& folder, const char* kind, const std::string& date) {
  return folder / (std::string(kind) + "." + date + ".txt");
}

// One file of either kind is enough, so a day on which just one of the two logs has been started
// counts as begun.
bool NextDayBegun(const fs::path& folder, const std::string& date) {
  const std::string next = NextDate(date);
  // Without this an invalid date would be looked up as a file name with an empty date.
  if (next.empty()) return false;
  std::error_code ec;
  for (const char* kind : kDayFileKinds)
    if (fs::exists(DayFilePath(folder, kind, next), ec)) return true;
  return false;
}

bool FindLogFolder(const std::string& given, fs::path* folder, std::string* problem) {
  std::error_code ec;
  // The text becomes a path only through the loader's rule (wide on Windows): a narrow path
  // would be widened byte by byte there, and a Chinese folder name would not be found.
  const fs::path path = ddloader::PathOf(given);
  const fs::file_status s = fs::status(path, ec);
  if (!fs::exists(s)) {
    *problem = "the folder " + ShownPath(path) + " does not exist";
    return false;
  }
  if (!fs::is_directory(s)) {
    *problem = ShownPath(path) + " is not a folder";
    return false;
  }
  *folder = path;
  // Either the Log folder itself or the folder that holds it may be given: "/opt/dd" becomes
  // "/opt/dd/Log" when that subfolder exists, and otherwise is used as it stands.
  if (fs::is_directory(*folder / "Log", ec)) *folder /= "Log";
  return true;
}

std::string ShownPath(const fs::path& path) {
  // u8string gives UTF-8 on every platform, but in char8_t, hence the cast to view the same bytes
  // as char.
  const std::u8string u8 = path.u8string();
  return ShownText(std::string_view(reinterpret_cast<const char*>(u8.data()), u8.size()));
}

}  // namespace ddtool
